#include "plugins/zelk-plugin-collector-docker/v48/docker/plugin.h"

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/catalogue/catalogue.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/collector.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/config/config.h"

namespace zelk::plugins::docker {

namespace {

using Object = std::shared_ptr<collector::Docker>;

Result<Object> Stored(const plugin::Context& ctx) {
  Object d;
  if (auto loaded = ctx.LoadTo(kCollectorServiceKey, &d); !loaded) {
    return Fail(Wrapf(loaded.error(), "can't load docker collector object from context: {}"));
  }
  return d;
}

class creator final : public tol::CollectorCreator {
 public:
  std::shared_ptr<plugin::Collector> Create() override {
    return std::make_shared<collectorPlugin>();
  }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override {
    return std::make_shared<collectorPlugin>();
  }
};

}  // namespace

Result<void> collectorPlugin::Load(plugin::Context& ctx) {
  auto cfg = config::Parse(ctx.RawConfig());
  if (!cfg) return Fail(Wrapf(cfg.error(), "invalid task configuration: {}"));
  pkg::log::Entry().Debug("Creating new docker client");
  const pkg::sync::Context raw = ctx.RawContext();
  auto dc = client::create(raw, cfg->Endpoint, waits_);
  if (!dc) return Fail(Wrapf(dc.error(), "could not create docker client: {}"));
  Object d = collector::Docker::New(*cfg, collector::fs::StdLib::Shared(),
                                    collector::mount::MountLib::Shared());
  if (auto ok = d->Setup(raw, *dc); !ok) {
    // What the set-up started (event listener, cache, streams) goes with the failed load.
    d->Stop();
    return Fail(Wrapf(ok.error(), "could not setup docker collector: {}"));
  }
  ctx.Store(kCollectorServiceKey, d);
  return {};
}

Result<void> collectorPlugin::Unload(plugin::Context& ctx) {
  auto d = Stored(ctx);
  if (!d) return Fail(d.error());
  // Ends the streams first, closes their sample queue once they have returned, then the event
  // listener and the cache, so an unloaded task leaves no thread or Engine connection behind.
  (*d)->Stop();
  return {};
}

Result<void> collectorPlugin::Collect(plugin::CollectContext& ctx) {
  auto d = Stored(ctx);
  if (!d) return Fail(d.error());
  return (*d)->Collect(ctx);
}

Result<void> collectorPlugin::PluginDefinition(plugin::CollectorDefinition& def) {
  catalogue::Define(def);
  return {};
}

std::shared_ptr<tol::CollectorCreator> NewCreator() { return std::make_shared<creator>(); }

}  // namespace zelk::plugins::docker
