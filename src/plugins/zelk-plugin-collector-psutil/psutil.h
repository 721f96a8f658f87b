// nvsystem: the host metrics collector compiled into the daemon. It gives version-2 tasks the
// host's CPU time shares, load averages, memory, swap, network counters, file-system usage and
// block-device I/O, read through the host statistics reader (pkg/hoststat).
//
// Plugin control v2 files it at start-up and runs it in process through plugin library v2:
//
//   RegisterEmbeddedPlugin(psutil::kPluginName, PluginType::kCollector, psutil::kPluginVersion,
//                          creator);   // Create() returns std::make_shared<psutil::Psutil>()
//
// A task's Load keeps its configuration (config.h) and its own CPU readings (cpu.h), taken then,
// in the task's context, so both go with the task's unload. Every Collect reads the run queue
// first, then runs the metric families on threads of their own, each under the task's time-out,
// and returns success with whatever was gathered, also when families fail, time out or the
// request is cancelled (the failures show in the log only). Collect itself never waits past the
// time-out: families still reading then are left to end on their own, and nothing they add
// afterwards reaches the task.
#pragma once

#include <memory>
#include <string>

#include "pkg/hoststat/hoststat.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::psutil {

namespace plugin = plugin_lib::v2::plugin;

inline constexpr char kPluginName[] = "nvsystem";
inline constexpr char kPluginVersion[] = "59.3.3";

class Psutil final : public plugin::Collector,
                     public plugin::DefinableCollector,
                     public plugin::LoadableCollector,
                     public plugin::UnloadableCollector {
 public:
  // Reads the host the process runs on (roots from HOST_PROC, HOST_SYS, HOST_ETC and HOST_DEV).
  Psutil();
  // Reads through `reader`.
  explicit Psutil(std::shared_ptr<const pkg::hoststat::Reader> reader);

  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  // Fails with the configuration's error; nothing is kept then. Takes the task's first CPU
  // readings, so that its first collection has a reading to compare with.
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  // Fails only without a configuration: "task not configured, <reason>".
  Result<void> Collect(plugin::CollectContext& ctx) override;

 private:
  std::shared_ptr<const pkg::hoststat::Reader> reader_;
};

// The example task of the plugin (YAML, beginning with "---").
std::string exampleConfig();

// The reader of the host the process runs on, made at the first call.
std::shared_ptr<const pkg::hoststat::Reader> hostReader();

}  // namespace zelk::plugins::psutil
