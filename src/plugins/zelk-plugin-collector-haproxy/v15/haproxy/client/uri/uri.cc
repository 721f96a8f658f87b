#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/uri/uri.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/httpclient/httpclient.h"

namespace zelk::plugins::haproxy::client::uri {
namespace {

namespace httpclient = pkg::httpclient;

// A statistics page of some thousand servers stays well below this.
constexpr size_t kMaxBody = 64 << 20;
constexpr int kMaxRedirects = 10;

class uriClient final : public HAProxyAPI {
 public:
  explicit uriClient(Config endpoint) : endpoint_(std::move(endpoint)) {}

  Result<std::unique_ptr<Stream>> Fetch() override {
    auto client = httpclient::Client::New(
        {.timeout = endpoint_.timeout(), .max_body = kMaxBody, .max_redirects = kMaxRedirects});
    if (!client) return std::unexpected(client.error());
    httpclient::Request request{.method = "GET", .url = endpoint_.SafeEndpoint()};
    if (const auto& user = endpoint_.Endpoint.user; user && !user->username.empty()) {
      request.basic_auth = httpclient::BasicAuth{user->username, user->password};
    }
    auto response = (*client)->Do(request);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return Fail(fmt::format("HTTP status {}", response->status));
    if (response->truncated) {
      return Fail(fmt::format("statistics larger than {} bytes", kMaxBody));
    }
    return StringStream(std::move(response->body));
  }

 private:
  const Config endpoint_;
};

class uriCreator final : public HAProxyAPIClientCreator {
 public:
  std::unique_ptr<HAProxyAPI> Create(const Config& endpoint) const override {
    return std::make_unique<uriClient>(endpoint);
  }
};

}  // namespace

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator() {
  return std::make_shared<uriCreator>();
}

}  // namespace zelk::plugins::haproxy::client::uri
