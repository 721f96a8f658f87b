#include "plugins/zelk-plugin-collector-bridge/inputs/nginx/nginx.h"

#include <charconv>

#include "pkg/httpclient/httpclient.h"
#include "pkg/netutil/url.h"

namespace zelk::plugins::bridge::inputs::nginx {

const toml::Type& TomlType(toml::Tag<Settings>) {
  static const toml::Type& t =
      toml::Record<Settings>("nginx.Nginx")
          .Field("Urls", &Settings::urls, {.toml = "urls"})
          .Field("ResponseTimeout", &Settings::response_timeout, {.toml = "response_timeout"})
          .Embed(&Settings::tls)
          .Done();
  return t;
}

namespace {

// The whitespace-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ToInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<StubStatus> ParseStubStatus(std::string_view text) {
  // Active connections: N
  // server accepts handled requests
  //  A H R
  // Reading: r Writing: w Waiting: x
  const auto w = Words(text);
  StubStatus s;
  auto value_after = [&](std::string_view key, int64_t& out) {
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == key) return ToInt(w[i + 1], out);
    }
    return false;
  };
  bool ok = value_after("connections:", s.active) && value_after("Reading:", s.reading) &&
            value_after("Writing:", s.writing) && value_after("Waiting:", s.waiting);
  bool counters = false;
  for (size_t i = 0; i + 6 < w.size(); ++i) {
    if (w[i] == "server" && w[i + 1] == "accepts" && w[i + 2] == "handled" &&
        w[i + 3] == "requests") {
      counters =
          ToInt(w[i + 4], s.accepts) && ToInt(w[i + 5], s.handled) && ToInt(w[i + 6], s.requests);
      break;
    }
  }
  if (!ok || !counters) return Fail("unexpected stub status page");
  return s;
}

Result<void> Nginx::Gather(Accumulator& acc) {
  {
    std::lock_guard lock(mu_);
    if (!client_) {
      pkg::httpclient::Options o;
      o.timeout = settings_.response_timeout.value.count() > 0 ? settings_.response_timeout.value
                                                               : std::chrono::seconds(5);
      settings_.tls.Apply(o);
      if (settings_.tls.insecure_skip_verify && log_) {
        log_->Warn("insecure_skip_verify is on: the servers' certificates are not verified");
      }
      auto c = pkg::httpclient::Client::New(std::move(o));
      if (!c) return std::unexpected(c.error());
      client_ = std::move(*c);
    }
  }
  for (const auto& url : settings_.urls) {
    if (auto r = GatherURL(url, acc); !r) acc.AddError(r.error());
  }
  return {};
}

Result<void> Nginx::GatherURL(const std::string& url, Accumulator& acc) {
  const std::string shown = pkg::httpclient::WithoutUserInfo(url);
  auto u = pkg::netutil::Parse(url);
  if (!u || u->host.empty()) {
    return Fail(fmt::format("unable to parse address '{}'", shown));
  }
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  std::optional<pkg::httpclient::BasicAuth> auth;
  if (u->user) auth = pkg::httpclient::BasicAuth{u->user->username, u->user->password};
  auto r = client_->Do({.url = shown, .basic_auth = auth});
  if (!r) return Fail(fmt::format("error making HTTP request to {}: {}", shown, r.error().Text()));
  if (r->status != 200) {
    return Fail(fmt::format("{} returned HTTP status {}", shown, r->status));
  }
  auto s = ParseStubStatus(r->body);
  if (!s) return Fail(fmt::format("{}: {}", shown, s.error().Text()));
  acc.AddFields("nginx",
                {{"active", s->active},
                 {"accepts", s->accepts},
                 {"handled", s->handled},
                 {"requests", s->requests},
                 {"reading", s->reading},
                 {"writing", s->writing},
                 {"waiting", s->waiting}},
                {{"server", u->Hostname()}, {"port", port}});
  return {};
}

}  // namespace zelk::plugins::bridge::inputs::nginx
