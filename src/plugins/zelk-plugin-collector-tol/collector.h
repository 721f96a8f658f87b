// The multi-collector: the one collector plugin "tol" that the program serves. For each task it
// makes an instance of every sub-collector the task's configuration names (config.h), loads
// them, runs their collections side by side and unloads them; at plugin start it defines the
// metrics of every registered sub-collector under the global prefix "tol".
//
//   return runner::StartCollector(std::make_shared<tol::collector>(false), "tol",
//                                 tol::ProgramVersion().String());
//
// Each sub-collector works through a view of the task's context (views.h). A collection runs
// every instance's Collect on a parked thread of its own (recovery::GoDetached) and returns when
// each has reported, with every failure in the order they came, or at once when the task's
// request ends; an instance still running then finds its view closed and never reaches the
// task's context again. A sub-collector that throws is logged ("Panic at Load", ...) and reported
// as a failure naming it. The multi-collector keeps nothing itself: the instances of a task live
// in the task's context under "subplugins".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::tol {

namespace plugin = plugin_lib::v2::plugin;

// The task-context key of a task's instances.
inline constexpr char kSubPluginsKey[] = "subplugins";

// One sub-collector instance of a task: a collector, or a streaming collector in the streaming
// variant.
struct subPlugin {
  std::shared_ptr<plugin::Collector> collector;
  std::shared_ptr<plugin::StreamingCollector> streamer;
};
// Sub-collector name to instance; stored as a std::shared_ptr<const subPlugins>.
using subPlugins = std::map<std::string, subPlugin, std::less<>>;

class collector final : public plugin::Collector,
                        public plugin::StreamingCollector,
                        public plugin::DefinableCollector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  // `streamer` selects the streaming variant ("tol-stream"), whose sub-collectors come from the
  // registry's streaming table.
  explicit collector(bool streamer) : streamer_(streamer) {}

  std::string Name() const;
  std::string Version() const;

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  // Errors: the configuration's ("invalid configuration: can't unmarshal config json: ..."), the
  // registry's ("subplugin not available: <name>"), or "loading plugin failure: [<errors>]".
  Result<void> Load(plugin::Context& ctx) override;
  // "unloading plugin failure: [<errors>]".
  Result<void> Unload(plugin::Context& ctx) override;
  // "collect failure: [<errors>]".
  Result<void> Collect(plugin::CollectContext& ctx) override;
  // "streaming collect failure: [<errors>]".
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;

 private:
  Result<void> fanOut(plugin::CollectContext& ctx, bool streaming);

  const bool streamer_;
};

}  // namespace zelk::plugins::tol
