// The plugin object of the log forwarder, a plugin API v2 collector named "logs". Load reads a
// task's configuration (the document, or the legacy table when `use_v1_config` says so) and
// starts the task's forwarder and sources; Collect reports the ten forwarding counters; Unload
// stops what Load started. The lines themselves never pass through the plugin protocol.
//
//   runner::StartCollector(std::make_shared<collector::collector>(), "logs", "16.0.11");
//
// Every task of the process counts in one shared counter set, so every task reports the same
// totals, each under its own "destination" tag. A failed Load leaves nothing running.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-logs/collector/config/config.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::collectorlogs::collector {

namespace plugin = plugin_lib::v2::plugin;

inline constexpr char kPluginName[] = "logs";
inline constexpr char kVersionText[] = "v16.0.11";

// The version the plugin announces: kVersionText read leniently, in canonical form.
std::string Version();

// One forwarding counter.
struct MetricDefinition {
  std::string Name;
  std::string Description;
  std::string Unit;  // "B" for byte counters
  std::optional<plugin::Modifier> MetricUnit;
  plugin::Modifier MetricType;
};

// The ten counters, in the order they are defined and reported; a new list on every call.
std::vector<MetricDefinition> MetricsDefinition();

// The example task (YAML).
std::string exampleConfig();

class collector final : public plugin::Collector,
                        public plugin::DefinableCollector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  collector() = default;
  // Tests shorten the forwarder's retry pause and the files' poll.
  explicit collector(config::RunOptions options) : options_(std::move(options)) {}

  std::string Name() const { return kPluginName; }
  std::string Version() const { return collector::Version(); }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;

 private:
  config::RunOptions options_;
};

}  // namespace zelk::plugins::collectorlogs::collector
