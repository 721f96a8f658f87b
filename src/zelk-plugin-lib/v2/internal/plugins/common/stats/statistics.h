// The statistics document of a v2 plugin: who the plugin is and how it was started, a summary of
// its tasks and executions, and per task its configuration, requested metrics, counters and
// timings. The statistics controller owns one and hands out copies; MarshalStatistics writes one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace zelk::plugin_lib::v2::internal::plugins::common::stats {

using TimePoint = pkg::timefmt::TimePoint;
using Duration = std::chrono::nanoseconds;

// Instants are kept as they are; the document writes each as a time pair ("Time", "Ago").
// Unset instants hold the zero time.
inline constexpr TimePoint kZeroTime = pkg::timefmt::kZeroTime;

struct processingTimes {
  Duration Total{0};
  Duration Average{0};
  Duration Maximum{0};
};

struct pluginInfo {
  std::string Name;
  std::string Version;
  // The plugin type's word ("Streaming Collector").
  std::string Type;
  // The process's arguments after the program name, joined with blanks, secrets masked.
  std::string CmdLineOptions;
  runner::Options Options;
  TimePoint Started = kZeroTime;
};

struct summaryCounters {
  int64_t CurrentlyActiveTasks = 0;
  int64_t TotalActiveTasks = 0;
  int64_t TotalExecutionRequests = 0;
};

struct tasksSummary {
  summaryCounters Counters;
  processingTimes ProcessingTimes;
};

struct taskCounters {
  int64_t CollectRequests = 0;
  int64_t TotalMetrics = 0;
  int64_t AvgMetricsPerExecution = 0;
};

struct lastMeasurement {
  TimePoint Timestamp = kZeroTime;
  std::chrono::nanoseconds Duration{0};
  int64_t ProcessedMetrics = 0;
};

struct taskDetails {
  // The task's configuration as JSON text with the values of secret-like keys masked; empty
  // when unknown (written as null).
  std::string Configuration;
  std::vector<std::string> Filters;
  taskCounters Counters;
  TimePoint Loaded = kZeroTime;
  processingTimes ProcessingTimes;
  lastMeasurement LastMeasurement;
};

struct Statistics {
  pluginInfo PluginInfo;
  tasksSummary TasksSummary;
  // By task id.
  std::map<std::string, taskDetails> TasksDetails;
};

// The document as JSON:
//   {"Plugin info": {"Name", "Version", "Type", "Command-line options", "Options", "Started"},
//    "Tasks summary": {"Counters": {"Currently active tasks", "Total active tasks",
//                                   "Total execution requests"},
//                      "Processing times": {"Total", "Average", "Maximum"}},
//    "Task details": {<task id>: {"Configuration", "Requested metrics (filters)" (left out when
//                     empty), "Counters": {"Collect requests", "Total metrics",
//                     "Average metrics / Execution"}, "Loaded", "Processing times",
//                     "Last execution": {"Timestamp", "Duration", "Processed metrics"}}}}
// An instant is {"Time": "Jan  2 15:04:05.000000" in local time (the zero time in UTC), "Ago":
// the duration text from it to `now`, at most the largest duration}; durations are duration
// texts ("1m30s", "0s").
Result<std::string> MarshalStatistics(const Statistics& stats, TimePoint now,
                                      const pkg::json::WriterOptions& options = {});

// The time from `from` to `to`, saturating at the largest (or smallest) duration.
Duration Since(TimePoint from, TimePoint to);

}  // namespace zelk::plugin_lib::v2::internal::plugins::common::stats
