// The plugin objects of the v2 test plugin programs, also run in-process by tests: a collector, a
// streaming collector and a publisher that appends what it publishes to a file. What they do is
// set per process (a JSON object in the program's environment variable: "name", "version",
// "instances_limit", "tasks_limit", "example") and per task (keys of the task's JSON
// configuration, any letter case; unknown keys are ignored):
//
//   collectors: "count" metrics /mock/<i>/value (default 1) of kind "kind" (int64, float64,
//     float32, int32, int16, uint64, uint32, uint16, bool, string, bytes, summary, histogram,
//     none), with the tags of "tags" (an object), after "delay" (a duration text); "warnings"
//     warnings "warning <i>"; "fail_load", "fail_collect" (after the metrics), "fail_unload":
//     the operation fails with that text; "throw": the collect throws that text. The streaming
//     collector adds the same every "interval" (default 1s), "batches" times (default: until the
//     stream ends), the first batch after "delay".
//   publisher: appends one JSON line per publish to "file" (required): {"task_id", "config" (the
//     task's configuration), "metrics": [{"namespace", "elements", "kind", "value", "tags",
//     "timestamp", "unit", "description"}]}; "warnings", "delay", "fail_load", "fail_unload",
//     "fail" (the publish fails after writing) and "throw" as above.
//
//   auto settings = ReadProcessSettings(std::getenv("ZELK_V2_MOCK_COLLECTOR"), "mock");
//   auto plugin = std::make_shared<MockCollector>(*settings);
//   return runner::StartCollector(plugin, settings->name, settings->version);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::testing::plugins::v2 {

namespace plugin = plugin_lib::v2::plugin;

// The environment variables of the three programs.
inline constexpr char kMockCollectorEnv[] = "ZELK_V2_MOCK_COLLECTOR";
inline constexpr char kMockStreamingCollectorEnv[] = "ZELK_V2_MOCK_STREAMING_COLLECTOR";
inline constexpr char kFilePublisherEnv[] = "ZELK_V2_FILE_PUBLISHER";

struct ProcessSettings {
  std::string name;
  std::string version = "1.0.0";
  std::optional<int> instances_limit;
  std::optional<int> tasks_limit;
  // YAML of the example task; none when empty.
  std::string example;
};

// Reads the settings from `json` (null or empty: all defaults). Unknown keys are refused.
Result<ProcessSettings> ReadProcessSettings(const char* json, std::string default_name);

// What the program's --help prints about its settings.
extern const char kSettingsHelp[];

struct TaskSettings {
  int64_t count = 1;
  std::string kind = "int64";
  plugin::TagMap tags;
  std::chrono::nanoseconds delay{0};
  int64_t warnings = 0;
  std::string fail_load;
  std::string fail_collect;
  std::string fail_unload;
  std::string fail;
  std::string throw_text;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  int64_t batches = -1;
  std::string file;
};

// Reads a task's configuration; a key of the wrong type is an error.
Result<TaskSettings> ReadTaskSettings(std::string_view raw_config);

// The value of kind `kind` for metric `i`; an unknown kind is an error.
Result<plugin::MetricValue> MakeValue(std::string_view kind, int64_t i);

// The operations both collectors share: definition, load, unload, custom information.
class MockCollectorBase : public plugin::DefinableCollector,
                          public plugin::LoadableCollector,
                          public plugin::UnloadableCollector,
                          public plugin::CustomizableInfoCollector {
 public:
  explicit MockCollectorBase(ProcessSettings settings) : settings_(std::move(settings)) {}
  // Group "index", metrics /mock/[index]/value (unit "B", default) and /mock/status; the limits
  // and example of the settings.
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  // The task's settings: {"count", "kind"}.
  nlohmann::json CustomInfo(plugin::Context& ctx) override;

 protected:
  // Adds one batch: the metrics, then the warnings.
  Result<void> AddBatch(plugin::CollectContext& ctx, const TaskSettings& task);
  ProcessSettings settings_;
};

class MockCollector final : public plugin::Collector, public MockCollectorBase {
 public:
  using MockCollectorBase::MockCollectorBase;
  Result<void> Collect(plugin::CollectContext& ctx) override;
};

class MockStreamingCollector final : public plugin::StreamingCollector, public MockCollectorBase {
 public:
  using MockCollectorBase::MockCollectorBase;
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
};

class FilePublisher final : public plugin::Publisher,
                            public plugin::DefinablePublisher,
                            public plugin::LoadablePublisher,
                            public plugin::UnloadablePublisher {
 public:
  explicit FilePublisher(ProcessSettings settings) : settings_(std::move(settings)) {}
  Result<void> PluginDefinition(plugin::PublisherDefinition& def) override;
  // Refuses a task without "file".
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  Result<void> Publish(plugin::PublishContext& ctx) override;

 private:
  ProcessSettings settings_;
};

// One published line, as FilePublisher writes it (task id, raw configuration, metrics).
std::string PublishedLine(std::string_view task_id, std::string_view raw_config,
                          const std::vector<std::shared_ptr<plugin::Metric>>& metrics);

}  // namespace zelk::testing::plugins::v2
