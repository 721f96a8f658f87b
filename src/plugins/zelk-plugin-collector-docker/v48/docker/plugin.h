// The Docker sub-collector as tol's registry makes it: `collectorPlugin` builds the per-task
// collector when a task loads (reading the task's "docker" section, connecting to the Engine and
// setting up the container tracking), collects with it and releases it when the task unloads.
//
//   tol::registerCollector("docker", docker::NewCreator());
//
// The object keeps nothing itself: the task's collector lives in the task context under
// "collector_service".
#pragma once
#include <memory>
#include <string>

#include "plugins/zelk-plugin-collector-docker/v48/docker/client/client.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::docker {

namespace plugin = plugin_lib::v2::plugin;

inline constexpr char kCollectorServiceKey[] = "collector_service";

class collectorPlugin final : public plugin::Collector,
                              public plugin::LoadableCollector,
                              public plugin::UnloadableCollector,
                              public plugin::DefinableCollector {
 public:
  // `waits` are the Engine client's; tests shorten them.
  explicit collectorPlugin(client::Waits waits = {}) : waits_(waits) {}
  // Errors: "invalid task configuration: ...", "could not create docker client: ...",
  // "could not setup docker collector: ...".
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  std::string Name() const { return "docker"; }
  std::string Version() const { return "0.0.0"; }

 private:
  client::Waits waits_;
};

// The registry's creator of "docker".
std::shared_ptr<tol::CollectorCreator> NewCreator();

}  // namespace zelk::plugins::docker
