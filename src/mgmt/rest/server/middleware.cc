#include "mgmt/rest/server/middleware.h"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "mgmt/rest/server/v2/write.h"
#include "pkg/netutil/url.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::mgmt::rest::server {
namespace {

constexpr std::string_view kAllowMethods = "GET, POST, DELETE, PUT, OPTIONS";
constexpr std::string_view kAllowHeaders = "Origin, X-Requested-With, Content-Type, Accept";
constexpr std::string_view kMaxAge = "3600";
constexpr std::string_view kUnauthorized =
    "Not authorized. Please specify the same password that used to start service. E.g: [tolzelk "
    "-p plugin list] or [curl http://localhost:21413/v2/plugins -u zelk]";

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

void Sha256(std::string_view data, unsigned char out[32]) {
  unsigned int len = 32;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

// An answer of plain text, as the router gives it.
void PlainError(Response& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(fmt::format("{}\n", text));
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool MethodAllowed(std::string_view m) {
  for (std::string_view a : {"GET", "POST", "DELETE", "PUT", "OPTIONS"}) {
    if (m == a) return true;
  }
  return false;
}

// Every name of an "Access-Control-Request-Headers" list is one the filter allows.
bool HeadersAllowed(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty()) continue;
    bool ok = false;
    for (std::string_view a : {"Origin", "X-Requested-With", "Content-Type", "Accept"}) {
      if (EqualFold(name, a)) ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> getAllowedOrigins(std::string_view text,
                                                   const pkg::log::Entry& lg) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  try {
    for (;;) {
      const size_t comma = text.find(',');
      const std::string piece(pkg::stringutils::TrimSpace(text.substr(0, comma)));
      auto url = pkg::netutil::Parse(piece);
      if (!url || url->scheme.empty() || url->host.empty()) {
        lg.Errorf("Invalid origin found {}", piece);
        return Failf("Invalid origin found: {}.", piece);
      }
      out.push_back(piece);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    lg.Warn(pkg::recovery::StackTrace());
    return std::vector<std::string>{};
  }
  return out;
}

Chain::Chain(ChainConfig config, std::shared_ptr<const Router> router, pkg::log::Entry lg)
    : config_(std::move(config)), router_(std::move(router)), lg_(std::move(lg)) {
  origin_set_.insert(config_.origins.begin(), config_.origins.end());
  Sha256(config_.password, password_digest_);
  // The text itself is no longer needed: only its digest is compared.
  if (!config_.password.empty()) OPENSSL_cleanse(config_.password.data(), config_.password.size());
  config_.password.clear();
}

Chain::~Chain() { OPENSSL_cleanse(password_digest_, sizeof password_digest_); }

bool Chain::PasswordMatches(std::string_view given) const {
  unsigned char digest[32];
  Sha256(given, digest);
  const bool same = CRYPTO_memcmp(digest, password_digest_, sizeof digest) == 0;
  OPENSSL_cleanse(digest, sizeof digest);
  return same;
}

void Chain::Serve(Response& w, ServerRequest& r) {
  // Request log.
  const uint64_t index = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool debug = lg_.Enabled(pkg::log::Level::kDebug);
  std::string url;
  if (debug) {
    url = WithoutLineBreaks(r.Path());
    lg_.With("index", index)
        .With("method", std::string(r.Method()))
        .With("url", url)
        .Debug("API request");
  }
  // Fault recovery.
  try {
    Auth(w, r);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    const std::string fault = pkg::recovery::CrashText(std::current_exception());
    lg_.With("_block", "recovery").With("error", fault).Errorf("PANIC: {}", fault);
    lg_.With("_block", "recovery").Error(pkg::recovery::StackTrace());
    // What the handler buffered is dropped when nothing went out yet, so the client sees the
    // fault and not a half answer with the handler's status.
    w.Reset();
    if (!w.Headers().Has("Content-Type")) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    }
    w.WriteHeader(500);
    (void)w.Write(fmt::format("PANIC: {}\n", fault));
    // The connection may hold a half-read body or a half-sent answer.
    w.CloseAfter();
  }
  if (debug) {
    const int status = w.Status();
    lg_.With("index", index)
        .With("method", std::string(r.Method()))
        .With("url", url)
        .With("status-code", status)
        .With("status", std::string(StatusText(status)))
        .Debug("API response");
  }
}

void Chain::Auth(Response& w, ServerRequest& r) {
  if (!origin_set_.empty()) {
    const std::string_view origin = r.Headers().Get("Origin");
    if (origin_set_.contains(origin)) {
      const bool local = origin.find("127.0.0.1") != std::string_view::npos ||
                         origin.find("localhost") != std::string_view::npos;
      w.Headers().Set("Access-Control-Allow-Origin", local ? std::string_view("*") : origin);
      w.Headers().Set("Access-Control-Allow-Methods", kAllowMethods);
      w.Headers().Set("Access-Control-Allow-Headers", kAllowHeaders);
      w.Headers().Set("Access-Control-Max-Age", kMaxAge);
    }
  }
  if (config_.auth) {
    auto cred = r.BasicAuth();
    const bool ok = cred.has_value() && PasswordMatches(cred->second);
    if (cred) OPENSSL_cleanse(cred->second.data(), cred->second.size());
    if (!ok) {
      v2::Write(401, v2::UnauthError{.Code = 401, .Message = std::string(kUnauthorized)}, w);
      return;
    }
  }
  if (origin_set_.empty()) {
    Route(w, r);
  } else {
    Cors(w, r);
  }
}

void Chain::Cors(Response& w, ServerRequest& r) {
  const std::string_view origin = r.Headers().Get("Origin");
  const bool has_origin = r.Headers().Has("Origin");
  const bool allowed = has_origin && origin_set_.contains(origin);
  if (r.Method() == "OPTIONS" && has_origin && r.Headers().Has("Access-Control-Request-Method")) {
    // A preflight request is the filter's own to answer.
    api::Header& h = w.Headers();
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    const std::string_view method = r.Headers().Get("Access-Control-Request-Method");
    const std::string requested_headers =
        fmt::format("{}", fmt::join(r.Headers().Values("Access-Control-Request-Headers"), ","));
    if (allowed && MethodAllowed(method) && HeadersAllowed(requested_headers)) {
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Methods", method);
      if (!Trim(requested_headers).empty()) {
        h.Set("Access-Control-Allow-Headers", requested_headers);
      } else {
        h.Del("Access-Control-Allow-Headers");
      }
      h.Set("Access-Control-Max-Age", kMaxAge);
    }
    w.WriteHeader(204);
    return;
  }
  w.Headers().Add("Vary", "Origin");
  if (allowed && MethodAllowed(r.Method())) {
    w.Headers().Set("Access-Control-Allow-Origin", origin);
  }
  Route(w, r);
}

void Chain::Route(Response& w, ServerRequest& r) {
  Router::Lookup l = router_->Find(r.Method(), r.EscapedPath());
  switch (l.outcome) {
    case Router::Outcome::kFound: {
      const int64_t limit =
          l.route->MaxBodyBytes == 0 ? kDefaultMaxBodyBytes : l.route->MaxBodyBytes;
      r.SetBodyLimit(limit);
      if (limit >= 0 && r.ContentLength() > limit) {
        PlainError(w, 413, api::BodyTooLarge().Text());
        w.CloseAfter();
        return;
      }
      l.route->Handle(w, r, l.params);
      return;
    }
    case Router::Outcome::kRedirect: {
      std::string location = l.location;
      if (!r.RawQuery().empty()) location.append("?").append(r.RawQuery());
      w.Headers().Set("Location", location);
      if (r.Method() == "GET" || r.Method() == "HEAD") {
        w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      }
      w.WriteHeader(l.status);
      if (r.Method() == "GET") {
        (void)w.Write(
            fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(location), StatusText(l.status)));
      }
      return;
    }
    case Router::Outcome::kOptions:
      w.Headers().Set("Allow", l.allow);
      w.WriteHeader(200);
      return;
    case Router::Outcome::kMethodNotAllowed:
      w.Headers().Set("Allow", l.allow);
      PlainError(w, 405, "Method Not Allowed");
      return;
    case Router::Outcome::kNotFound:
      PlainError(w, 404, "404 page not found");
      return;
  }
}

}  // namespace zelk::mgmt::rest::server
