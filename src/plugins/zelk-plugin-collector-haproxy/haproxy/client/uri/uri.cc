#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/uri/uri.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/httpclient/httpclient.h"

namespace zelk::plugins::haproxy::haproxy::client::uri {
namespace {

namespace httpclient = pkg::httpclient;

// Far above the page of a few thousand servers; a larger answer is refused, not cut.
constexpr size_t kMaxPage = size_t{64} << 20;

httpclient::Options FetchOptions(const Config& cfg) {
  httpclient::Options o;
  o.timeout = cfg.Timeout;
  o.max_body = kMaxPage;
  o.max_redirects = 10;
  return o;
}

httpclient::Request PageRequest(const Config& cfg) {
  httpclient::Request r;
  r.url = cfg.SafeEndpoint();
  if (cfg.Endpoint.user && !cfg.Endpoint.user->username.empty()) {
    r.basic_auth = httpclient::BasicAuth{cfg.Endpoint.user->username, cfg.Endpoint.user->password};
  }
  return r;
}

class cli final : public endpointClient {
 public:
  explicit cli(Config cfg) : endpointClient(std::move(cfg)) {}

  Result<std::unique_ptr<Stream>> Fetch() override {
    // A client of its own for every fetch: no connection outlives it.
    auto http = httpclient::Client::New(FetchOptions(cfg_));
    if (!http) return std::unexpected(http.error());
    auto answer = (*http)->Do(PageRequest(cfg_));
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) return Fail(fmt::format("HTTP status {}", answer->status));
    if (answer->truncated) return Fail(fmt::format("statistics page over {} bytes", kMaxPage));
    return MemoryStream(std::move(answer->body));
  }
};

}  // namespace

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator() { return NewCreatorOf<cli>(); }

}  // namespace zelk::plugins::haproxy::haproxy::client::uri
