// Schedule: when a task fires. A task's waiting thread calls Wait once per firing; Wait sleeps on
// the schedule's clock until the next firing is due and reports how many intervals were missed
// since the last one and whether the schedule goes on.
//
//   std::unique_ptr<Schedule> s = NewWindowedSchedule(10s, std::nullopt, std::nullopt, 0);
//   if (auto err = s->Validate(); !err) return err.error();
//   TimePoint last = timefmt::kZeroTime;           // not fired since the start
//   for (;;) {
//     auto r = s->Wait(last, ctx);                  // fails only when ctx ended first
//     if (!r || r->State() != ScheduleState::kActive) break;
//     Fire();
//     last = r->LastTime();
//   }
//
// Implementations: WindowedSchedule (windowed.h), CronSchedule (cron_schedule.h) and
// StreamingSchedule (streaming.h). A schedule belongs to one task: Clone gives another task its
// own. Wait calls of one schedule do not overlap; GetState and Validate may run beside a Wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/chrono/chrono.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::pkg::schedule {

using TimePoint = chrono::TimePoint;

enum class ScheduleState : int {
  kActive = 0,  // the schedule goes on
  kEnded = 1,   // the window is over or the count is used up
  kError = 2,   // the schedule cannot go on
};

// What one Wait reports.
class Response {
 public:
  // The streaming schedule's response: active, no error, 0 missed, the zero time.
  Response() = default;
  Response(ScheduleState state, uint64_t missed, TimePoint last_time)
      : state_(state), missed_(missed), last_time_(last_time) {}
  Response(ScheduleState state, uint64_t missed, TimePoint last_time, zelk::Error err)
      : state_(state), missed_(missed), last_time_(last_time), err_(std::move(err)) {}

  // The schedule's error; only a cron schedule ever gives one.
  const std::optional<zelk::Error>& Error() const { return err_; }
  // When Wait returned.
  TimePoint LastTime() const { return last_time_; }
  // Intervals missed since the last firing.
  uint64_t Missed() const { return missed_; }
  // The state after this wait.
  ScheduleState State() const { return state_; }

 private:
  ScheduleState state_ = ScheduleState::kActive;
  uint64_t missed_ = 0;
  TimePoint last_time_ = timefmt::kZeroTime;
  std::optional<zelk::Error> err_;
};

class Schedule {
 public:
  virtual ~Schedule() = default;

  virtual ScheduleState GetState() const = 0;
  // Checks the schedule's settings.
  virtual Result<> Validate() = 0;
  // Blocks until the next firing is due. `last_fire_time` is timefmt::kZeroTime when the task
  // has not fired since it was started. When `ctx` ends first, Wait returns at once with the
  // context's error and changes nothing.
  virtual Result<Response> Wait(TimePoint last_fire_time, const sync::Context& ctx) = 0;
  // An independent copy with the same settings and state, for another task.
  virtual std::unique_ptr<Schedule> Clone() const = 0;
};

}  // namespace zelk::pkg::schedule
