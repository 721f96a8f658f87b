#include "plugins/zelk-plugin-publisher-nuvalto/nuvalto.h"

#include <any>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"
#include "plugins/zelk-plugin-publisher-nuvalto/internal/internal.h"
#include "plugins/zelk-plugin-publisher-nuvalto/wrapper.h"

namespace zelk::plugins::nuvalto {
namespace {

constexpr std::string_view kConfigKey = "config";
constexpr std::string_view kClientKey = "apiClient";

using ConfigPtr = std::shared_ptr<const Config>;
using ClientPtr = std::shared_ptr<client::Client>;

value::Value TagsValue(const plugin::TagMap* tags) {
  value::Map m;
  if (tags != nullptr) {
    for (const auto& [k, v] : *tags) m.emplace_back(k, v);
  }
  return value::Value(std::move(m));
}

// The one metric of an initialisation request, when this request is one.
const convert::Metric* InitMetric(std::span<const convert::Metric* const> metrics,
                                  std::string_view tag) {
  if (tag.empty() || metrics.size() != 1) return nullptr;
  const convert::Metric& m = *metrics.front();
  const convert::TagMap* tags = m.Tags();
  if (tags == nullptr) return nullptr;
  const auto found = tags->find(tag);
  if (found == tags->end() || found->second.empty()) return nullptr;
  return &m;
}

}  // namespace

std::shared_ptr<nvPublisher> New(Settings settings) {
  std::string agent_version = internal::ReadAgentVersion(settings.version_file);
  std::shared_ptr<hostinfo::CachedHostInfo> cache = std::move(settings.host_info_cache);
  if (!cache) cache = hostinfo::NewCachedHostInfo(std::move(settings.host_info));
  std::shared_ptr<const client::ClientFactory> factory = std::move(settings.client_factory);
  if (!factory) factory = std::make_shared<client::ConfigClientFactory>();
  return std::make_shared<nvPublisher>(std::move(cache), std::move(factory),
                                       std::move(agent_version));
}

nvPublisher::nvPublisher(std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo,
                         std::shared_ptr<const client::ClientFactory> clientFactory,
                         std::string agentVersion)
    : cachedHostInfo_(std::move(cachedHostInfo)),
      clientFactory_(std::move(clientFactory)),
      agentVersion_(std::move(agentVersion)) {}

Result<Config> HandleConfig(plugin::Context& ctx) {
  Config config;
  if (auto r = DecodeConfig(ctx.RawConfig(), config); !r) {
    return Unexpected(Wrapf(r.error(), "invalid configuration: {}"));
  }
  if (const pkg::log::Entry lg = ctx.Logger(); lg.Enabled(pkg::log::Level::kTrace)) {
    lg.With("unmarshaled_config", LoggableConfig(config)).Trace("Unmarshaled config");
  }
  HandleV1Config(config);
  if (auto r = validateConfig(config); !r) {
    return Unexpected(Wrapf(r.error(), "could not validate configuration: {}"));
  }
  ctx.Store(std::string(kConfigKey), ConfigPtr(std::make_shared<const Config>(config)));
  return config;
}

Result<ConfigPtr> GetConfig(const plugin::Context& ctx) {
  std::optional<std::any> stored = ctx.Load(kConfigKey);
  if (!stored) return Fail("can't access configuration object");
  const ConfigPtr* config = std::any_cast<ConfigPtr>(&*stored);
  if (config == nullptr || *config == nullptr) return Fail("wrong type of configuration object");
  return *config;
}

client::ClientConfig NewClientConfig(const Config& config, const std::string& agentVersion) {
  return client::ClientConfig{
      .Timeout = config.Endpoint.Timeout.chrono(),
      .Url = config.Endpoint.URL,
      .Token = config.Endpoint.Token,
      .GlobalTags = config.GlobalTags,
      .OverrideHost = config.Options.HostnameAlias,
      .AgentVersion = agentVersion.empty() ? config.ZelkVersion : agentVersion,
      .UrlProxy = config.Endpoint.ProxyURL,
      .NoProxy = "",
      .UserProxy = config.Endpoint.ProxyUser,
      .PasswordProxy = config.Endpoint.ProxyPassword,
  };
}

Result<std::unique_ptr<client::Client>> NewClient(const Config& config,
                                                  const client::ClientFactory& factory,
                                                  const std::string& agentVersion) {
  return factory.FromConfig(NewClientConfig(config, agentVersion));
}

Result<void> HandleClient(plugin::Context& ctx, const client::ClientFactory& factory,
                          const std::string& agentVersion) {
  auto config = GetConfig(ctx);
  if (!config) return Unexpected(Wrapf(config.error(), "can't access configuration object: {}"));
  auto made = NewClient(**config, factory, agentVersion);
  if (!made) return Unexpected(made.error());
  ctx.Store(std::string(kClientKey), ClientPtr(std::move(*made)));
  return {};
}

Result<ClientPtr> GetClient(const plugin::Context& ctx) {
  std::optional<std::any> stored = ctx.Load(kClientKey);
  const ClientPtr* c = stored ? std::any_cast<ClientPtr>(&*stored) : nullptr;
  if (c == nullptr || *c == nullptr) return Fail("can't access client object");
  return *c;
}

Result<void> nvPublisher::Load(plugin::Context& ctx) {
  auto config = HandleConfig(ctx);
  if (!config) return Unexpected(config.error());
  const Options& o = config->Options;
  cachedHostInfo_->Start(o.EC2.CheckTimeout.chrono(), o.EC2.CheckRetries,
                         o.HostCheckTimeout.chrono());
  return HandleClient(ctx, *clientFactory_, agentVersion_);
}

Result<void> nvPublisher::Unload(plugin::Context&) { return {}; }

Result<void> nvPublisher::Publish(plugin::PublishContext& ctx) {
  const pkg::log::Entry lg = ctx.Logger();
  auto info = cachedHostInfo_->Info();
  if (!info) {
    lg.Info("HostInfo not available yet");
    return {};
  }
  const std::vector<std::shared_ptr<plugin::Metric>> metrics = ctx.ListAllMetrics();
  if (lg.Enabled(pkg::log::Level::kTrace)) {
    for (const auto& m : metrics) {
      const plugin::Metric& cm = *m;
      lg.Trace(fmt::format("Metric: {} {} {}", cm.Namespace()->String(),
                           plugin::ValueText(cm.Value()), value::Sprint(TagsValue(cm.Tags()))));
    }
  }
  auto api = GetClient(ctx);
  if (!api) return Unexpected(Wrapf(api.error(), "can't post data: {}"));
  auto config = GetConfig(ctx);
  if (!config) return Unexpected(config.error());
  const Options& o = (*config)->Options;
  std::vector<MetricWrapper> wrapped = WrapMetrics(metrics);
  std::vector<const convert::Metric*> view = convert::Views(wrapped);
  SendMetrics(**api, view,
              {.IgnoreInitTag = o.IgnoreInitTag,
               .Prefix = o.Prefix,
               .FloorSeconds = o.FloorSeconds,
               .Period = o.Period},
              info->get(), lg);
  return {};
}

void SendMetrics(client::Client& api, std::span<const convert::Metric* const> metrics,
                 const SendOptions& options, const hostinfo::InfoHost* host,
                 const pkg::log::Entry& lg) {
  if (const convert::Metric* init = InitMetric(metrics, options.IgnoreInitTag)) {
    // Only the host's description goes out: the service learns of the host before its first
    // measurements.
    client::MeasurementsBatch batch;
    batch.Time =
        std::chrono::floor<std::chrono::seconds>(init->Timestamp().time_since_epoch()).count();
    client::HTTPError posted = api.Post(std::move(batch), host);
    if (posted.PlainErr()) {
      lg.With("error", Error(posted.Error()))
          .With("http_status_code", posted.StatusCode())
          .Info("Failed on client.Post while sending initialization message");
    }
    return;
  }
  client::TimeBatches batches =
      convert::ToTimeBatches(metrics, options.Prefix, options.FloorSeconds, options.Period);
  std::vector<Error> errors = api.PostTimeBatches(std::move(batches), host);
  if (!errors.empty()) {
    value::List list(errors.begin(), errors.end());
    lg.With("error", value::Value(std::move(list))).Info("client Post errors occured");
  }
}

}  // namespace zelk::plugins::nuvalto
