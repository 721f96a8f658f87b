#include "plugins/zelk-plugin-logs/http/brodclient.h"

#include <zlib.h>

#include <utility>
#include <vector>

#include "pkg/value/value.h"

namespace zelk::plugins::logs::http {

namespace {

std::string StatusLine(long code) {
  static const std::map<long, std::string_view> kReasons = {{200, "OK"},
                                                            {201, "Created"},
                                                            {202, "Accepted"},
                                                            {204, "No Content"},
                                                            {400, "Bad Request"},
                                                            {401, "Unauthorized"},
                                                            {403, "Forbidden"},
                                                            {404, "Not Found"},
                                                            {413, "Request Entity Too Large"},
                                                            {429, "Too Many Requests"},
                                                            {500, "Internal Server Error"},
                                                            {502, "Bad Gateway"},
                                                            {503, "Service Unavailable"},
                                                            {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code)
                              : std::to_string(code) + " " + std::string(it->second);
}

// Takes every occurrence of `secret` out of `text`.
std::string Without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "<url>");
  }
  return text;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("gzip: cannot start compression");
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(written);
  return out;
}

BrodClient::BrodClient(std::string endpoint_, std::map<std::string, std::string> headers_,
                       std::chrono::nanoseconds timeout, bool gzip_, const pkg::log::Entry& logger)
    : endpoint(std::move(endpoint_)),
      headers(std::move(headers_)),
      timeout_(timeout),
      gzip(gzip_),
      logF(logger.With("module", pkg::value::Value(std::string("client")))) {}

std::shared_ptr<BrodClient> NewBrodClient(std::string endpoint,
                                          std::map<std::string, std::string> headers,
                                          std::chrono::nanoseconds timeout, bool gzip,
                                          const pkg::log::Entry& logger) {
  return std::make_shared<BrodClient>(std::move(endpoint), std::move(headers), timeout, gzip,
                                      logger);
}

void BrodClient::Close() {
  std::lock_guard lk(mu_);
  client.reset();  // its kept connections go with it; a later Send opens new ones
}

Result<> BrodClient::Send(const messagebuilder::BatchContent& content) {
  std::shared_ptr<pkg::httpclient::Client> c;
  {
    std::lock_guard lk(mu_);
    if (!client) {
      pkg::httpclient::Options o;
      o.timeout =
          timeout_.count() > 0 ? timeout_ : std::chrono::nanoseconds(std::chrono::milliseconds(1));
      auto made = pkg::httpclient::Client::New(o);
      if (!made) return Unexpected(made.error());
      client = std::move(*made);
    }
    c = client;
  }
  pkg::httpclient::Request req;
  req.method = "POST";
  req.url = endpoint + "/" + content.Route;
  if (gzip) {
    auto body = Gzip(content.Data);
    if (!body) return Unexpected(body.error());
    req.body = std::move(*body);
  } else {
    req.body = content.Data;
  }
  std::map<std::string, std::string> all;
  for (const auto& [k, v] : headers) all[CanonicalHeaderKey(k)] = v;
  for (const auto& [k, v] : content.Headers) all[CanonicalHeaderKey(k)] = v;
  if (gzip) all["Content-Encoding"] = "gzip";
  for (auto& [k, v] : all) req.headers.emplace_back(k, v);

  auto resp = c->Do(req);
  if (!resp) return Fail(Without(Without(resp.error().Text(), req.url), endpoint));
  if (logF.Enabled(pkg::log::Level::kDebug)) {
    logF.WithFields({{"function", pkg::value::Value(std::string("Send"))},
                     {"response-code", pkg::value::Value(static_cast<int64_t>(resp->status))},
                     {"response-status", pkg::value::Value(StatusLine(resp->status))}})
        .Debug("POST to BROD done");
  }
  if (resp->status == 200 || resp->status == 202) return {};
  return Failf("received non-OK status from POST: {}", resp->status);
}

}  // namespace zelk::plugins::logs::http
