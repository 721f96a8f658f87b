#include "plugins/zelk-plugin-publisher-nuvalto/v1/publisher.h"

#include <utility>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-publisher-nuvalto/internal/internal.h"
#include "plugins/zelk-plugin-publisher-nuvalto/v1/config/config.h"
#include "plugins/zelk-plugin-publisher-nuvalto/v1/wrapper.h"

namespace zelk::plugins::nuvalto::v1 {
namespace {

pkg::log::Entry Log(std::string_view function) {
  return pkg::log::Entry()
      .With("_module", std::string(config::kModule))
      .With("function", std::string(function));
}

}  // namespace

std::shared_ptr<Publisher> NewPublisher(Settings settings) {
  std::shared_ptr<hostinfo::CachedHostInfo> cache = std::move(settings.host_info_cache);
  if (!cache) cache = hostinfo::NewCachedHostInfo(std::move(settings.host_info));
  std::shared_ptr<const client::ClientFactory> factory = std::move(settings.client_factory);
  if (!factory) factory = std::make_shared<client::ConfigClientFactory>();
  std::string agent_version =
      internal::ReadAgentVersion(settings.version_file, Log("NewPublisher"));
  return std::make_shared<Publisher>(std::move(factory), std::move(cache),
                                     std::move(agent_version));
}

Publisher::Publisher(std::shared_ptr<const client::ClientFactory> clientFactory,
                     std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo,
                     std::string agentVersion)
    : clientFactory_(std::move(clientFactory)),
      cachedHostInfo_(std::move(cachedHostInfo)),
      agentVersion_(std::move(agentVersion)) {}

Result<plugin::ConfigPolicy> Publisher::GetConfigPolicy() { return config::GetPolicy(); }

Result<void> Publisher::Publish(std::vector<plugin::Metric> metrics, plugin::Config cfg) {
  const pkg::log::Entry lg = Log("Publish");
  lg.With("len", metrics.size()).Debug("Publishing metrics");
  auto parsed = config::Parse(cfg, agentVersion_);
  if (!parsed) {
    pkg::log::Entry().WithError(parsed.error()).Error("Could not parse config");
    return Unexpected(parsed.error());
  }
  auto api = clientFactory_->FromConfig(parsed->ClientConfig);
  if (!api) {
    pkg::log::Entry().Info(api.error().Text());
    return Unexpected(api.error());
  }
  cachedHostInfo_->Start(parsed->EC2CheckTimeout, parsed->EC2CheckRetries,
                         parsed->HostCheckTimeout);
  auto info = cachedHostInfo_->Info();
  if (!info) {
    lg.WithError(info.error()).Info("Error getting host information");
    return {};
  }
  std::vector<MetricWrapper> wrapped = WrapMetrics(metrics);
  std::vector<const convert::Metric*> view = convert::Views(wrapped);
  SendMetrics(**api, view,
              {.IgnoreInitTag = parsed->IgnoreInitTag,
               .Prefix = parsed->Prefix,
               .FloorSeconds = parsed->FloorSeconds,
               .Period = parsed->Period},
              info->get(), lg);
  return {};
}

}  // namespace zelk::plugins::nuvalto::v1
