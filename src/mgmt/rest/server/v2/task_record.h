// The task record of v2 answers and the schedule record both generations show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/task/task.h"
#include "core/task_manifest/manifest.h"
#include "pkg/json/writer.h"
#include "pkg/schedule/schedule.h"

namespace zelk::mgmt::rest::server::v2 {

// {"id", "name", "deadline", "workflow", "schedule", "creation_timestamp",
// "last_run_timestamp" (-1: never ran), "hit_count", "miss_count", "failed_count",
// "last_failure_message", "task_state", "href"}, each left out when empty.
struct Task {
  std::string ID;
  std::string Name;
  std::string Deadline;
  // The workflow map's JSON text; empty for version-2 tasks.
  std::string Workflow;
  std::optional<core::task_manifest::Schedule> Schedule;
  int64_t CreationTimestamp = 0;
  int64_t LastRunTimestamp = 0;
  uint64_t HitCount = 0;
  uint64_t MissCount = 0;
  uint64_t FailedCount = 0;
  std::string LastFailureMessage;
  std::string State;
  std::string Href;

  void WriteJson(pkg::json::Writer& w) const;
};

// Without schedule (task lists) and with it (created and shown tasks); the href is left empty.
Task SchedulerTaskFromTask(const core::task::Task& t);
Task AddSchedulerTaskFromTask(const core::task::Task& t);

// "cron" with its entry, "windowed" with its interval and window (never its count); nothing for
// any other kind (a streaming schedule).
std::optional<core::task_manifest::Schedule> AssertSchedule(const pkg::schedule::Schedule* s);

}  // namespace zelk::mgmt::rest::server::v2
