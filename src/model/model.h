// The command-line client's records of the daemon's REST v3 answers: what `tolzelk` decodes from
// the plugin, metric and task routes and from the watch stream, how it writes some of them back
// as JSON, and the readers of a plugin's action history that the task table uses.
//
//   std::vector<model::TaskResponse> tasks;
//   if (auto r = model::DecodeTasks(body, tasks); !r) ...   // keys it does not name are ignored
//   std::string last = tasks[0].PluginsUsed[0].History.LastAction();
//
// Decoding follows the lenient binding of pkg/json: unknown keys are skipped, a named key of the
// wrong JSON type fails the decoding, and what was read before the failure is kept. Times are
// kept both as the instant and as the text the daemon wrote, since the tables print them in the
// zone the text carries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::model {

using pkg::timefmt::TimePoint;

// A point in time as an RFC 3339 text of the daemon. An empty text (never set) is the zero time.
struct Timestamp {
  TimePoint time = pkg::timefmt::kZeroTime;
  std::string text;

  bool IsZero() const { return pkg::timefmt::IsZero(time); }
};

// The task version words of the REST API: 0 "Unknown", 1 "PluginsV1", 2 "PluginsV2", any other
// value "Invalid". Read from a name or a number (see scheduler/workflow).
std::string_view TaskVersionWord(int64_t version);
// The runtime kind words: 0 "local", 1 "remote", 2 "embedded", -1 "unknown-v1", else "invalid".
std::string_view RuntimeWord(int64_t kind);

struct PolicyTable {
  std::string name;
  std::string type;
  std::optional<nlohmann::json> default_value;
  bool required = false;
  std::optional<nlohmann::json> minimum;
  std::optional<nlohmann::json> maximum;
};

struct DynamicElement {
  int64_t Index = 0;
  std::string Name;
  std::string Description;
};

struct Metric {
  int64_t LastAdvertisedTimestamp = 0;
  std::string Namespace;
  pkg::semverutil::Version Version;
  bool Dynamic = false;
  std::vector<DynamicElement> DynamicElements;
  std::string Description;
  std::string Unit;
  std::vector<PolicyTable> Policy;
  std::string Href;
};

struct LoadedPlugin {
  std::string Name;
  pkg::semverutil::Version Version;
  std::string Type;
  bool Signed = false;
  std::string Status;
  int64_t LoadedTimestamp = 0;
  std::string Href;
  std::vector<PolicyTable> Policy;
};

struct LoadPluginResultItem {
  std::shared_ptr<LoadedPlugin> Plugin;  // "loaded_plugin"
  int64_t PluginAPIVersion = 0;          // "plugin_api_version"
  std::optional<Error> Err;              // never read; written as "Err"
};
using LoadPluginResult = std::vector<LoadPluginResultItem>;

struct ShortPlugin {
  std::string Name;
  pkg::semverutil::Version Version;
  std::string Type;
  bool Signed = false;
  std::string Status;
  std::optional<Timestamp> LoadedTimestamp;
  std::string Href;
  std::optional<Timestamp> LastHitTimestamp;
  std::string PprofPort;
  std::optional<int64_t> Runtime;
  int64_t TaskVersion = 0;
};

// The schedule as task manifests and requests hold it.
struct Schedule {
  std::string Type;
  std::string Interval;
  std::optional<TimePoint> StartTimestamp;
  std::optional<TimePoint> StopTimestamp;
  uint64_t Count = 0;
};

struct ScheduledTask {
  std::string ID;
  std::string Name;
  std::string Deadline;
  std::optional<Schedule> Schedule_;
  int64_t CreationTimestamp = 0;
  int64_t LastRunTimestamp = 0;
  uint64_t HitCount = 0;
  uint64_t MissCount = 0;
  uint64_t FailedCount = 0;
  std::string LastFailureMessage;
  std::string State;
  std::string Href;
  std::optional<nlohmann::json> Workflow;
};

struct ActionHistoryItem {
  std::string Err;
  Timestamp LockedTime;
  Timestamp LockingTime;
  std::string Status;
  Timestamp UnlockedTime;
};

struct ActionHistory {
  std::vector<ActionHistoryItem> RecentEvents;
  std::vector<ActionHistoryItem> RecentErrors;
};

// A plugin's action history for one task: action name ("collect", "publish", ...) to history.
struct TaskPluginHistory {
  std::map<std::string, ActionHistory> Actions;

  // One entry per recent event of the first action whose name contains `action` (both in lower
  // case): nothing for an event without an error, else its error.
  std::vector<std::optional<Error>> ActionErrs(std::string_view action) const;
  // The action done last: an action still running (locked, not unlocked) at once, else the one
  // unlocked last; "info" and "health-check" never count. Empty when none qualifies.
  std::string LastAction() const;
  // The latest unlock time of the first recent error over all actions; the zero time if none.
  Timestamp LastFailureTime() const;
};

struct PluginInfo {
  std::string Href;
  std::string Name;
  std::string Type;
  std::string Version;
  std::string Key;
  TaskPluginHistory History;
  int64_t TotalMetrics = 0;      // "counters"."total_metrics"
  Timestamp MeasurementTime;     // "last_measurement"."timestamp"
  int64_t ProcessedMetrics = 0;  // "last_measurement"."processed_metrics"
  int64_t Duration = 0;          // "last_measurement"."duration", nanoseconds
};

struct TaskResponse {
  std::string ID;
  std::string Href;
  std::string Name;
  std::string Deadline;
  int64_t CreationTimestamp = 0;
  int64_t LastRunTimestamp = 0;
  uint64_t HitCount = 0;
  uint64_t MissCount = 0;
  std::string State;
  std::optional<nlohmann::json> Workflow;
  std::optional<std::string> MasterID;
  uint64_t FailedCount = 0;
  std::optional<Schedule> Schedule_;
  std::vector<PluginInfo> PluginsUsed;
};

// "last_run_timestamp" of a task that never ran: the zero time of year 1.
inline constexpr int64_t kNeverRun = -62135596800;

struct TaskWatchMetric {
  std::string Namespace;
  nlohmann::json Data;
  std::optional<std::map<std::string, std::string>> Tags;  // null when the metric has none
  std::string Timestamp_;
  std::string SourceTaskID;
};

// The error body of every v3 route.
struct ErrorResp {
  std::string Error_;
};

// Readers of the reply bodies. Each fills `out` as far as it got and returns the decoder's error.
Result<void> DecodeMetrics(std::string_view body, std::vector<Metric>& out);
Result<void> DecodePlugins(std::string_view body, std::vector<ShortPlugin>& out);
Result<void> DecodeLoadResult(std::string_view body, LoadPluginResult& out);
Result<void> DecodeScheduledTasks(std::string_view body, std::vector<ScheduledTask>& out);
Result<void> DecodeTasks(std::string_view body, std::vector<TaskResponse>& out);
Result<void> DecodeWatchMetric(std::string_view line, TaskWatchMetric& out);
Result<void> DecodeErrorResp(std::string_view body, ErrorResp& out);
// Reads a schedule object with its keys matched without regard to case.
Result<void> ReadSchedule(const nlohmann::json& value, Schedule& out);

// JSON texts indented by two blanks per level, as the commands print them.
Result<std::string> EncodeLoadResult(const LoadPluginResult& result);
Result<std::string> EncodeTasks(const std::vector<TaskResponse>& tasks);
// Keys in the order namespace, data, tags, timestamp, source_task_id.
Result<std::string> EncodeWatchMetric(const TaskWatchMetric& metric);

}  // namespace zelk::model
