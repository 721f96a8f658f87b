#include "pkg/instancemeta/instancemeta.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/httpclient/httpclient.h"

namespace zelk::pkg::instancemeta {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTokenPath = "/latest/api/token";
constexpr const char* kItemPrefix = "/latest/meta-data/";
constexpr const char* kTokenHeader = "X-aws-ec2-metadata-token";
constexpr const char* kTTLHeader = "X-aws-ec2-metadata-token-ttl-seconds";
// Six hours, the longest a token may live; a session is far shorter.
constexpr const char* kTokenTTL = "21600";
constexpr auto kMaxPause = std::chrono::nanoseconds(1s);

std::string WithoutSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool Retryable(long status) { return status >= 500 || status == 429; }

class MetadataSession : public Session {
 public:
  MetadataSession(Options o, std::unique_ptr<httpclient::Client> http)
      : base_(WithoutSlash(o.base_url.empty() ? BaseURL() : o.base_url)),
        retries_(std::max(0, o.max_retries)),
        backoff_(o.backoff),
        stop_(std::move(o.stop)),
        http_(std::move(http)) {}

  Result<std::string> GetMetadata(std::string_view item) override {
    for (int round = 0;; ++round) {
      if (!token_) {
        if (auto t = FetchToken(); !t) return Fail(t.error());
      }
      httpclient::Request req{.method = "GET",
                              .url = base_ + kItemPrefix + std::string(item),
                              .headers = {},
                              .body = {},
                              .basic_auth = std::nullopt};
      if (!token_->empty()) req.headers.emplace_back(kTokenHeader, *token_);
      auto r = Send(req);
      if (!r) return Fail(r.error());
      if (r->status == 200) return std::move(r->body);
      // A token that ran out: one new token, then the same read again.
      if (r->status == 401 && round == 0 && !token_->empty()) {
        token_.reset();
        continue;
      }
      return Failf("metadata item {}: status {}", item, r->status);
    }
  }

 private:
  Result<void> FetchToken() {
    auto r = Send({.method = "PUT",
                   .url = base_ + kTokenPath,
                   .headers = {{kTTLHeader, kTokenTTL}},
                   .body = {},
                   .basic_auth = std::nullopt});
    if (!r) return Fail(r.error());
    if (r->status == 200) {
      token_ = std::move(r->body);
      return {};
    }
    // A service without tokens is read without one.
    if (r->status == 403 || r->status == 404 || r->status == 405) {
      token_ = std::string();
      return {};
    }
    return Failf("metadata token: status {}", r->status);
  }

  // One request with its tries again; an answer other than 5xx and 429 ends it.
  Result<httpclient::Response> Send(const httpclient::Request& req) {
    auto pause = backoff_;
    for (int attempt = 0;; ++attempt) {
      if (stop_.stop_requested()) return Failf("{} {}: stopped", req.method, req.url);
      auto r = http_->Do(req);
      if (r && !Retryable(r->status)) return r;
      if (attempt >= retries_) {
        if (r) return r;
        return Fail(Wrapf(r.error(), "{} {}: {}", req.method, req.url));
      }
      if (!Pause(pause)) return Failf("{} {}: stopped", req.method, req.url);
      pause = std::min(pause * 2, kMaxPause);
    }
  }

  // False when a stop ended the pause.
  bool Pause(std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop_, d, [] { return false; });
  }

  const std::string base_;
  const int retries_;
  const std::chrono::nanoseconds backoff_;
  const std::stop_token stop_;
  std::unique_ptr<httpclient::Client> http_;
  // Empty text: the service gives no tokens.
  std::optional<std::string> token_;
};

}  // namespace

std::string BaseURL() {
  const char* v = std::getenv(kURLVariable);
  return WithoutSlash(v != nullptr && *v != '\0' ? v : kDefaultURL);
}

Result<std::unique_ptr<Session>> Session::New(Options options) {
  httpclient::Options o;
  o.timeout = options.request_timeout;
  o.idle_timeout = options.idle_timeout;
  auto http = httpclient::Client::New(o);
  if (!http) return Fail(http.error());
  return std::unique_ptr<Session>(
      std::make_unique<MetadataSession>(std::move(options), std::move(*http)));
}

}  // namespace zelk::pkg::instancemeta
