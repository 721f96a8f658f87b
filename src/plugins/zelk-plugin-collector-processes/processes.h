// processes: the collector compiled into the daemon that reports the host's processes. Each
// collection reads every process (ps/: parallel readers over a daemon-wide cache, secrets
// cleaned out of command lines), folds them by the task's aggregation mode (aggregate/) and adds
// four metrics per process or group: cpu and memory in percent, count, and uptime in ms.
//
//   RegisterEmbeddedPlugin(processes::kPluginName, PluginType::kCollector,
//                          processes::kPluginVersion, creator);  // std::make_shared<Collector>()
//
// A task's Load keeps its parsed configuration (aggregation mode, time-out, cleaning expression,
// readers) in the task's context; the aggregator made there serves every collection of the task.
// While any task is loaded the cache keeps the stat files of the processes it holds open; the
// last task's Unload closes them.
// A collection whose reading runs out of time still adds the metrics of what was read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "zelk-nvutils/time/duration.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace re2 {
class RE2;
}

namespace zelk::plugins::processes {

namespace plugin = plugin_lib::v2::plugin;
using nvutils::time::Duration;

namespace aggregate {
class Aggregator;
}
namespace ps {
class ProcCache;
}

inline constexpr char kPluginName[] = "processes";
inline constexpr char kPluginVersion[] = "12.2.3";

// The settings of the first plugin API generation, under "_v1_config_".
struct v1Config {
  std::string Aggregation{};
  Duration ProcessesCheckTimeout{};
};

// The task's configuration as written.
struct Config {
  std::string Aggregation{};
  Duration ProcessesCheckTimeout{};
  std::optional<std::string> SanitizeCommandRegexp{};
  std::optional<int> WorkersCount{};
  std::optional<v1Config> V1Config{};
};

// What a task keeps in its context under "config".
struct CollectorConfig {
  std::shared_ptr<aggregate::Aggregator> Aggregator;
  std::chrono::nanoseconds Timeout{};
  // nullptr: command lines are left as read.
  std::shared_ptr<const re2::RE2> SanitizeCommandRegex;
  int WorkersCount = 0;
};

// The configuration of a task from its JSON: defaults, the settings of "_v1_config_" where the
// task left them empty, the cleaning expression and the aggregator. Errors: "invalid
// configuration: ...", "invalid sanitize_command_regexp, ..." and "invalid aggregation: ...".
Result<CollectorConfig> BuildConfig(std::string_view raw);

// The example task of the plugin (YAML, beginning with "---").
std::string exampleConfig();

class Collector final : public plugin::Collector,
                        public plugin::DefinableCollector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  // Reads through the daemon's process cache, which every task of the collector shares.
  Collector();
  // Reads through `cache`.
  explicit Collector(std::shared_ptr<ps::ProcCache> cache);

  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  // The task's end: the cache closes the files it keeps open once no task reads through it.
  Result<void> Unload(plugin::Context& ctx) override;
  // Fails only without a configuration: "cannot collect, no configuration".
  Result<void> Collect(plugin::CollectContext& ctx) override;

 private:
  std::shared_ptr<ps::ProcCache> cache_;
};

}  // namespace zelk::plugins::processes
