// Task manifests: the documents that ask the daemon for tasks, and the one reader every road that
// creates tasks goes through (REST API, holtc, task autoload). A manifest holds a schedule, a
// workflow (version 1: a workflow map; version 2: a plugins list, one task per entry) and a few
// task settings, in JSON or YAML:
//
//   version: 2
//   name: web
//   schedule: {type: simple, interval: 10s}
//   plugins:
//     - plugin_name: psutil
//       publish: [{plugin_name: file}]
//
//   std::istringstream body(text);
//   Result<std::vector<std::shared_ptr<task::Task>>> tasks =
//       CreateTasksFromContent(body, /*start=*/std::nullopt, &scheduler);
//
// The reader keeps nothing between calls, so the REST server, holtc and autoload threads may call
// it at once. Every task gets a schedule of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task/task.h"
#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "pkg/schedule/schedule.h"
#include "pkg/timefmt/timefmt.h"
#include "scheduler/wfconfig/v1/wmap.h"
#include "scheduler/wfconfig/v2/plugins.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::core::task_manifest {

// The schedule section of a manifest (also how the REST API shows a task's schedule).
struct Schedule {
  // "cron", "simple", "windowed" or "streaming".
  std::string Type;
  // A duration text ("10s", "1m30s") for "simple" and "windowed", the cron entry for "cron".
  std::string Interval;
  // The window of "simple" and "windowed" schedules, RFC 3339 texts.
  std::optional<pkg::timefmt::TimePoint> StartTimestamp;
  std::optional<pkg::timefmt::TimePoint> StopTimestamp;
  // Firings of "simple" and "windowed" schedules; 0: no limit.
  uint64_t Count = 0;

  // All five fields empty, absent or 0.
  bool IsZero() const;
  // {"type", "interval", "start_timestamp" and "stop_timestamp" (left out when absent), "count"
  // (left out when 0)}.
  void WriteJson(pkg::json::Writer& w) const;
};

// The manifest.
struct TaskCreationRequest {
  // Applied with SetTaskName; empty: the task keeps its default name.
  std::string Name;
  // 0 (absent) and 1: a workflow map; 2: a plugins list.
  scheduler::workflow::TaskVersion Version = scheduler::workflow::TaskVersion::kUnknown;
  // The job deadline, a duration text; empty: the task's default.
  std::string Deadline;
  std::shared_ptr<scheduler::wfconfig::v1::WorkflowMap> WorkflowMap;
  std::shared_ptr<task_manifest::Schedule> Schedule;
  // Whether the task starts at once; absent: only version-2 tasks do.
  std::optional<bool> Start;
  // The consecutive-failure limit; 0: the task's default.
  int64_t MaxFailures = 0;
  // Of streaming tasks; empty and 0: not applied.
  std::string MaxCollectDuration;
  int64_t MaxMetricsBuffer = 0;
  scheduler::wfconfig::v2::WorkflowPlugins Plugins;

  // Every key, in the order above: absent records and an absent start as null, the version as
  // its name.
  Result<std::string> MarshalJSON() const;
};

// The strict reader: only the keys of TaskCreationRequest, matched exactly ("Unrecognized key
// '<key>' in task creation request"); a bad value fails with the reader's error followed by
// " (while parsing '<key>')", except a bad "workflow", whose reader's error comes unchanged.
Result<void> UnmarshalJSON(std::string_view text, TaskCreationRequest& out);

// What UnmarshalBody gives: 200 and no error, 500 when the body cannot be read, 400 when it does
// not decode or is longer than max_file_size_to_read.
struct BodyStatus {
  int status = 200;
  std::optional<Error> error;
};

// Reads a request body that is YAML or JSON (YAML is turned into JSON first; a body that is not
// YAML is decoded as it is) and hands the JSON text to `decode`. Reads at most
// core::MaxFileSizeToRead() bytes: a longer body gives 400 and "request body is larger than
// max_file_size_to_read (<n> bytes)". Does not close the body.
BodyStatus UnmarshalBody(const std::function<Result<void>(std::string_view json)>& decode,
                         std::istream& body);

// Reads one manifest from `body` and creates its task or tasks through `creator`. A given
// `start` overrides the manifest's. A version-2 manifest is all or nothing: when one of its
// tasks cannot be made, the tasks made before it are removed again and the creator's errors
// come back joined by " -- ". On success the tasks of a version-2 manifest share a master id
// ("<name>-<8 hex digits>") and are named "<name>-00", "<name>-01", ...
Result<std::vector<std::shared_ptr<task::Task>>> CreateTasksFromContent(std::istream& body,
                                                                        std::optional<bool> start,
                                                                        task::TaskCreator* creator);
// The first task of CreateTasksFromContent.
Result<std::shared_ptr<task::Task>> CreateTaskFromContent(std::istream& body,
                                                          std::optional<bool> start,
                                                          task::TaskCreator* creator);

// The schedule of a manifest's section. "cron": the entry in `interval`, validated; "simple" and
// "windowed": `interval` a duration, then the window, validated; "streaming": nothing else is
// read. Errors: "missing `interval` in configuration of schedule", "unknown schedule type
// `<type>`", the duration reader's and the schedule's validation errors.
Result<std::shared_ptr<pkg::schedule::Schedule>> makeSchedule(
    std::string_view type, std::string_view interval, std::optional<pkg::timefmt::TimePoint> start,
    std::optional<pkg::timefmt::TimePoint> stop, uint64_t count);

// "Task-" and the id up to its first "-".
std::string DefaultTaskName(std::string_view id);
// `name` unchanged unless it begins with DefaultTaskName(id); then every occurrence of the
// default name in it is replaced by "<custom>-<id prefix>": Task-1a2b3c4d-01 becomes
// REST-1a2b3c4d-01 for the custom word REST.
std::string CustomizedDefaultTaskName(std::string_view id, std::string_view name,
                                      std::string_view custom);

// Task options; each gives back the option that restores the value it replaced.
task::TaskOption TaskDeadlineDuration(std::chrono::nanoseconds d);
task::TaskOption OptionStopOnFailure(int64_t limit);
task::TaskOption SetTaskName(std::string name);
task::TaskOption SetMaxMetricsBuffer(int64_t n);
task::TaskOption SetMaxCollectDuration(std::chrono::nanoseconds d);

}  // namespace zelk::core::task_manifest
