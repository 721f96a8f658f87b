// nvsystem: the host metrics collector compiled into the daemon. It gives version-2 tasks the
// host's CPU time shares, load averages, memory, swap, network counters, file-system usage and
// block-device I/O, read through the host statistics reader (pkg/hoststat).
//
// Plugin control v2 files it at start-up and runs it in process through plugin library v2:
//
//   RegisterEmbeddedPlugin(psutil::kPluginName, PluginType::kCollector, psutil::kPluginVersion,
//                          creator);   // Create() returns std::make_shared<psutil::Psutil>()
//   psutil::PrimeCPUSampleStore();     // the first collection then has a reading to compare with
//
// A task's Load keeps its configuration (config.h) in the task's context. Every Collect reads the
// run queue first, then runs the metric families on threads of their own, each under the task's
// time-out, and returns success with whatever was gathered, also when families fail, time out or
// the request is cancelled (the failures show in the log only). Collect itself never waits past
// the time-out: families still reading then are left to end on their own, and nothing they add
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

class CPUSampleStore;

class Psutil final : public plugin::Collector,
                     public plugin::DefinableCollector,
                     public plugin::LoadableCollector,
                     public plugin::UnloadableCollector {
 public:
  // Reads the host the process runs on (roots from HOST_PROC, HOST_SYS, HOST_ETC and HOST_DEV)
  // and shares the process-wide CPU sample store.
  Psutil();
  // Reads through `reader` and keeps CPU readings in `cpu`.
  Psutil(std::shared_ptr<const pkg::hoststat::Reader> reader, std::shared_ptr<CPUSampleStore> cpu);

  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  // Fails with the configuration's error; nothing is kept then.
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  // Fails only without a configuration: "task not configured, <reason>".
  Result<void> Collect(plugin::CollectContext& ctx) override;

 private:
  std::shared_ptr<const pkg::hoststat::Reader> reader_;
  std::shared_ptr<CPUSampleStore> cpu_;
};

// The example task of the plugin (YAML, beginning with "---").
std::string exampleConfig();

// The reader of the host the process runs on, made at the first call.
std::shared_ptr<const pkg::hoststat::Reader> hostReader();
// The CPU sample store every task of the process shares.
std::shared_ptr<CPUSampleStore> processCPUSampleStore();
// Takes the first CPU readings of the process-wide store from the host, without deadline.
void PrimeCPUSampleStore();

}  // namespace zelk::plugins::psutil
