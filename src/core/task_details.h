// What the plugins of a task are doing, as a plugins controller reports it: per plugin its
// configuration, filters, own information, request counters, load time, processing times and
// last measurement (TaskPluginDetails), and the history of actions run on the plugins for the
// task. Plugin control v2 fills them from its statistics and the plugins' own information with
// ToTaskInfo; plugin control v1 and the proxy to another daemon answer an empty TaskDetail. The
// REST API writes them as JSON:
//
//   {"configuration":{...},"filters":[...],"custom_info":{...},          (each left out when empty)
//    "counters":{"collect_requests":3,...},"loaded":"2024-05-01T10:00:00.5+02:00",
//    "processing_times":{"total":1500000,"average":500000,"maximum":900000},   (nanoseconds)
//    "last_measurement":{"timestamp":"...","processed_metrics":12,"duration":400000}}
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugin/key.h"
#include "core/plugin/plugins_history.h"
#include "core/plugin_views.h"
#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::core {

struct TasksCounters {
  int64_t CollectRequests = 0;
  int64_t CollectRequestsSucceeded = 0;
  int64_t CollectRequestsFailed = 0;
  double CollectSuccessRate = 0;
  int64_t TotalMetrics = 0;
  double AvgMetricsPerCollect = 0;
  double AvgWarningsPerCollect = 0;
};

// Time spent in requests; written as integer nanoseconds.
struct ProcessingTimes {
  std::chrono::nanoseconds Total{0};
  std::chrono::nanoseconds Average{0};
  std::chrono::nanoseconds Maximum{0};
};

// The last request.
struct MeasurementInfo {
  pkg::timefmt::TimePoint Timestamp = pkg::timefmt::kZeroTime;
  int64_t ProcessedMetrics = 0;
  std::chrono::nanoseconds Duration{0};  // written as integer nanoseconds
};

struct TaskPluginDetails {
  // The configuration recorded for the plugin and task: a JSON object (null counts as empty).
  nlohmann::json Configuration = nlohmann::json::object();
  // The metric filters recorded for the plugin and task.
  std::vector<std::string> Filters;
  // The plugin's own information: a JSON document, written as the JSON it is (compacted);
  // empty when the plugin gave none.
  std::string CustomInfo;
  TasksCounters Counters;
  // When the plugin was loaded for the task; times are written in RFC 3339 with the fraction of
  // a second, the zero time as 0001-01-01T00:00:00Z.
  pkg::timefmt::TimePoint Loaded = pkg::timefmt::kZeroTime;
  core::ProcessingTimes ProcessingTimes;
  MeasurementInfo LastMeasurement;

  // The members of the JSON object, in order, into an object the caller has begun (the REST
  // API's plugin record puts its own members after them). Custom information that is not JSON
  // fails with "json: error calling MarshalJSON for type json.RawMessage: <reader error>"; the
  // writer then holds a partial text and is to be dropped.
  Result<void> WriteJsonFields(pkg::json::Writer& w) const;
  // The JSON object.
  Result<void> WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;
};

// One plugin's element of a task's details: its key text, its details and its key. It answers
// the PluginV2WithTaskDetails operations (and, through Key, the key's).
struct TaskInfo final : PluginV2WithTaskDetails {
  TaskInfo() = default;
  TaskInfo(std::string plugin_key_str, TaskPluginDetails details, plugin::PluginKey key)
      : PluginKeyStr(std::move(plugin_key_str)),
        Details_(std::move(details)),
        Key(std::move(key)) {}

  std::string PluginKeyStr;
  TaskPluginDetails Details_;
  plugin::PluginKey Key;

  TaskPluginDetails Details() const override { return Details_; }
  std::string Name() const override { return Key.Name(); }
  plugin::RuntimeKind RuntimeKind() const override { return Key.RuntimeKind(); }
  std::string TypeName() const override { return std::string(Key.TypeName()); }
  pkg::semverutil::Version Version() const override { return Key.Version(); }
};

// One plugin's statistics for a task, as plugin control v2 keeps them: statistic key to a value of
// the statistic's own type. ToTaskInfo reads these keys, each only when its value has exactly the
// type given: 1 load time (pkg::timefmt::TimePoint); 4, 5, 6 collect requests, succeeded, failed
// (int64_t); 7 collect success rate (double); 8, 9, 10 total, average, maximum processing time
// (std::chrono::nanoseconds); 11 configuration (nlohmann::json object); 12 filters
// (std::vector<std::string>); 13 total metrics (int64_t); 15, 16 average metrics and warnings per
// collect (double); 18 time of the last measurement (TimePoint); 19 its duration (nanoseconds);
// 20 metrics it processed (int64_t).
using Statistic = std::map<int64_t, std::any>;
// Plugin key text ("collector/cpu/local/1.2.0") to that plugin's statistics.
using Statistics = std::map<std::string, Statistic>;

// What a plugin reports about itself for a task.
struct Info {
  // Plugin-specific information: a JSON document, passed through unchanged.
  std::string CustomInfo;
  std::string PluginName;
  plugin::PluginType PluginType = plugin::PluginType::kCollector;
  pkg::semverutil::Version PluginVersion;
  plugin::RuntimeKind RuntimeKind = plugin::RuntimeKind::kLocal;
};

// One element per entry of `statistics`, in its order: the key made of the matching entry of
// `infos` (an empty Info when there is none; the name cleaned with SanitizeFilename), its custom
// information and the statistics above. A statistic that is missing or of another type leaves its
// field at zero. Plugins of `infos` without statistics are left out.
std::vector<TaskInfo> ToTaskInfo(const Statistics& statistics,
                                 const std::map<std::string, Info>& infos);

// The details of one task: ActionsHistory, Plugins.
class TaskDetails {
 public:
  virtual ~TaskDetails() = default;

  // The action history of the task's plugins; null when the controller keeps none.
  virtual std::shared_ptr<const plugin::PluginsHistory> ActionsHistory() const = 0;
  // The task's plugins, in order.
  virtual std::vector<std::shared_ptr<const PluginV2WithTaskDetails>> Plugins() const = 0;
};

// The details record. An empty one (no plugins, no history) is the answer of controllers that
// keep no details.
struct TaskDetail final : TaskDetails {
  std::vector<core::TaskInfo> TaskInfo;
  std::shared_ptr<const plugin::PluginsHistory> PluginHistory;

  std::shared_ptr<const plugin::PluginsHistory> ActionsHistory() const override {
    return PluginHistory;
  }
  std::vector<std::shared_ptr<const PluginV2WithTaskDetails>> Plugins() const override;
};

// The JSON form of a history: an object from action name to {"recent_events": [...],
// "recent_errors": [...]}, each run {"locking_time", "locked_time", "unlocked_time" (RFC 3339
// with the fraction of a second; the zero time when never set), "status" (its word), "err"}.
void WriteJson(pkg::json::Writer& w, const plugin::ActionsHistory& history);
Result<std::string> MarshalJSON(const plugin::ActionsHistory& history);

}  // namespace zelk::core
