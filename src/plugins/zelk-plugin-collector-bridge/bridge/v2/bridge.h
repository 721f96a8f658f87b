// The bridge on plugin library v2: per task, `Load` creates and configures the inputs the task's
// configuration names (a key per plugin name), `Collect` gathers them at once on threads of their
// own (a single input on the calling thread), `StreamingCollect` runs service inputs that push
// until the task's stream ends, `Unload` stops them.
//
//   auto bridge = std::make_shared<Bridge>(specs, "nginx", log::Entry().With("plugin_name",
//   "nginx")); return runner::StartCollector(bridge, "nginx", common::FullVersion());
//
// A Load that fails stops every service input it started and stores nothing. A stream's inputs
// stop when the stream ends; the task's next stream starts them, and its Unload stops them, only
// once that stop is over. A gather still running when Collect returned (another input failed
// first) reaches the task no more. An input that throws while gathering is logged as a panic and
// fails the collection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::bridge::v2 {

namespace plugin = ::zelk::plugin_lib::v2::plugin;

class Bridge final : public plugin::Collector,
                     public plugin::StreamingCollector,
                     public plugin::DefinableCollector,
                     public plugin::LoadableCollector,
                     public plugin::UnloadableCollector {
 public:
  Bridge(std::vector<common::InputSpec> specs, std::string plugin_name, pkg::log::Entry log);

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  const std::string& Name() const { return pluginName_; }
  std::string Version() const { return common::FullVersion(); }

  // The example task of the definition.
  std::string ExampleTask() const;

 private:
  const std::vector<common::InputSpec> inputSpecs_;
  const std::string pluginName_;
  const pkg::log::Entry bLog_;
};

// Sample configurations by input name: YAML fragments indented for a task's "config:".
const std::map<std::string, std::string>& exampleInputConfigs();

}  // namespace zelk::plugins::bridge::v2
