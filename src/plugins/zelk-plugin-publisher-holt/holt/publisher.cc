#include "plugins/zelk-plugin-publisher-holt/holt/publisher.h"

#include <any>
#include <optional>
#include <utility>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-publisher-holt/holt/client/holt/holt.h"
#include "plugins/zelk-plugin-publisher-holt/holt/client/otel/otel.h"
#include "plugins/zelk-plugin-publisher-holt/holt/config/config.h"

namespace zelk::plugins::holt {

namespace {

constexpr char kConfigurationKey[] = "configuration";
constexpr char kClientKey[] = "client";

pkg::log::Entry Logger() { return pkg::log::Entry().With("_module", "publisher-holt"); }

// Either path's client behind the one interface.
template <typename Impl>
class clientOf final : public Client {
 public:
  explicit clientOf(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Result<> Send(const pkg::sync::Context& ctx, std::string_view destination,
                const client::marshaler::Metrics& metrics) override {
    return impl_->Send(ctx, destination, metrics);
  }
  Result<> Close() override { return impl_->Close(); }

 private:
  std::shared_ptr<Impl> impl_;
};

template <typename Impl>
Result<std::shared_ptr<Client>> Wrap(Result<std::shared_ptr<Impl>> made) {
  if (!made) return Unexpected(Wrapf(made.error(), "could not create client: {}"));
  return std::make_shared<clientOf<Impl>>(std::move(*made));
}

Result<std::shared_ptr<Client>> TaskClient(const plugin::Context& ctx) {
  std::optional<std::any> stored = ctx.Load(kClientKey);
  if (!stored) return Fail("can't read value from task context");
  const auto* client = std::any_cast<std::shared_ptr<Client>>(&*stored);
  if (client == nullptr || *client == nullptr) return Fail("invalid value read from task context");
  return *client;
}

}  // namespace

Result<void> Publisher::Load(plugin::Context& ctx) {
  auto cfg = config::Parse(ctx.RawConfig());
  if (!cfg) return Unexpected(cfg.error());
  ctx.Store(kConfigurationKey, *cfg);
  // The OTLP connection wait ends with the load call, so a collector that cannot be reached fails
  // the load within its time-out instead of holding the task's load for ever.
  auto [load_ctx, cancel] = pkg::sync::WithTimeout(ctx.RawContext(), limits_.load);
  Result<std::shared_ptr<Client>> client = std::shared_ptr<Client>();
  if (cfg->HOLTClient) {
    client = Wrap(client::holt::NewClient(load_ctx, *cfg->HOLTClient, Logger()));
  } else if (cfg->OTEL) {
    client = Wrap(client::otel::NewClient(load_ctx, *cfg->OTEL, Logger()));
  }
  cancel();
  if (!client) return Unexpected(client.error());
  ctx.Store(kClientKey, std::move(*client));
  return {};
}

Result<void> Publisher::Publish(plugin::PublishContext& ctx) {
  config::Config cfg;
  if (auto loaded = ctx.LoadTo(kConfigurationKey, &cfg); !loaded) return loaded;
  auto client = TaskClient(ctx);
  if (!client) return Unexpected(client.error());
  // Bounded like the publish call, so a service that does not answer holds the task's publishes
  // no longer than the call's own time-out.
  auto [call_ctx, cancel] = pkg::sync::WithTimeout(ctx.RawContext(), limits_.publish);
  auto sent = (*client)->Send(call_ctx, cfg.Destination, ctx.ListAllMetrics());
  cancel();
  return sent;
}

Result<void> Publisher::Unload(plugin::Context& ctx) {
  auto client = TaskClient(ctx);
  if (!client) return Unexpected(client.error());
  return (*client)->Close();
}

}  // namespace zelk::plugins::holt
