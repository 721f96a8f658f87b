#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/config/config.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/duration/duration.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/mock/mock.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/socket/socket.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/uri/uri.h"

namespace zelk::plugins::haproxy::config {
namespace {

const pkg::json::Record<client::Config>& EndpointRecord() {
  static const auto* r =
      new pkg::json::Record<client::Config>(pkg::json::Record<client::Config>("Config")
                                                .Field("url", &client::Config::URL)
                                                .Field("username", &client::Config::Username)
                                                .Field("password", &client::Config::Password)
                                                .Field("timeout", &client::Config::Timeout));
  return *r;
}

const pkg::json::Record<CollectorConfig>& ConfigRecord() {
  static const auto* r = new pkg::json::Record<CollectorConfig>(
      pkg::json::Record<CollectorConfig>("CollectorConfig")
          .Field("endpoints", &CollectorConfig::Endpoints,
                 pkg::json::ListOf<client::Config>(EndpointRecord())));
  return *r;
}

Result<void> parseClient(client::Config& ep) {
  auto url = pkg::netutil::Parse(ep.URL);
  if (!url) return std::unexpected(url.error());
  ep.Endpoint = std::move(*url);
  if (!ep.Username.empty() || !ep.Password.empty()) {
    ep.Endpoint.user = pkg::netutil::UserInfo{
        .username = ep.Username, .password = ep.Password, .has_password = true};
  }
  if (ep.Timeout <= 0) {
    pkg::log::Entry()
        .With("module", "haproxy")
        .With("timeout", pkg::duration::Format(ep.Timeout))
        .With("default-timeout", pkg::duration::Format(kDefaultTimeout))
        .Info("Invalid timeout, falling back to using default value");
    ep.Timeout = kDefaultTimeout;
  }
  const std::string& scheme = ep.Endpoint.scheme;
  if (scheme == "http" || scheme == "https") {
    ep.Factory = client::uri::NewCreator();
  } else if (scheme == "unix") {
    ep.Factory = client::socket::NewCreator();
  } else if (scheme == "mock") {
    ep.Factory = client::mock::NewCreator();
  } else {
    return Fail(fmt::format("unsupported endpoint scheme: '{}'", scheme));
  }
  return {};
}

}  // namespace

Result<std::vector<client::Config>> Parse(std::string_view raw) {
  CollectorConfig cfg;
  if (!raw.empty()) {
    if (auto r = pkg::json::Decode(raw, cfg, ConfigRecord()); !r) return std::unexpected(r.error());
  }
  for (client::Config& ep : cfg.Endpoints) {
    if (auto r = parseClient(ep); !r) {
      pkg::log::Entry()
          .With("module", "haproxy")
          .WithError(r.error())
          .With("endpoint", pkg::httpclient::WithoutUserInfo(ep.URL))
          .Error("Invalid endpoint");
      return std::unexpected(r.error());
    }
  }
  return std::move(cfg.Endpoints);
}

}  // namespace zelk::plugins::haproxy::config
