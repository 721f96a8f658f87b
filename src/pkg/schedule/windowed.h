// WindowedSchedule: fires every Interval, inside an optional window given by a start time and a
// stop time or a count of intervals. The first Wait of a run returns at once (or at the start
// time); each later Wait sleeps to the first multiple of Interval after the last firing that has
// not passed yet and counts every multiple that has passed as missed.
//
//   auto s = NewWindowedSchedule(10s, std::nullopt, std::nullopt, /*count=*/3, clock);
//   s->Validate();     // "Interval must be greater than 0", "Stop time is in the past", ...
//   s->Wait(last, ctx);
//
// The window's end is computed again at the first Wait after every start, so a count-limited
// schedule gives its full count again once Validate has made it active again. A last firing later
// than now (the clock went back) counts nothing missed and waits one interval; a window end past
// the last representable time means no end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/chrono/clock.h"
#include "pkg/schedule/schedule.h"

namespace zelk::pkg::schedule {

class WindowedSchedule final : public Schedule {
 public:
  // Takes the values as given; NewWindowedSchedule also settles a count given with a stop time.
  WindowedSchedule(std::chrono::nanoseconds interval, std::optional<TimePoint> start_time,
                   std::optional<TimePoint> stop_time, uint64_t count,
                   chrono::Clock& clock = chrono::SystemClock());
  WindowedSchedule(const WindowedSchedule& other);
  WindowedSchedule& operator=(const WindowedSchedule&) = delete;

  // Set when the schedule is made and only read afterwards.
  // Time between firings; must be above 0.
  std::chrono::nanoseconds Interval;
  // The window opens here; none: at once.
  std::optional<TimePoint> StartTime;
  // The window closes here; none: never.
  std::optional<TimePoint> StopTime;
  // Intervals the window lasts when no stop time is given; 0: unlimited.
  uint64_t Count;

  ScheduleState GetState() const override { return state_.load(); }
  // In order: "Stop time is in the past", "Stop time cannot occur before start time",
  // "Interval must be greater than 0"; on success the schedule is active again.
  Result<> Validate() override;
  Result<Response> Wait(TimePoint last_fire_time, const sync::Context& ctx) override;
  std::unique_ptr<Schedule> Clone() const override;

 private:
  struct IntervalWait {
    uint64_t missed;
    TimePoint now;
  };
  Result<IntervalWait> waitOnInterval(TimePoint last_fire_time, const sync::Context& ctx);
  // Computes stopOnTime_; mu_ is held.
  void setStopOnTime(TimePoint now);

  chrono::Clock* clock_;
  std::atomic<ScheduleState> state_{ScheduleState::kActive};
  mutable std::mutex mu_;
  // The effective end of the window, computed at the first Wait of every run.
  std::optional<TimePoint> stopOnTime_;
};

// A windowed schedule. A count given together with a stop time is dropped with the warning "The
// window stop timestamp and the count cannot be specified simultaneously. The parameter `count`
// has been ignored." (field "_block" = "NewWindowedSchedule").
std::unique_ptr<WindowedSchedule> NewWindowedSchedule(std::chrono::nanoseconds interval,
                                                      std::optional<TimePoint> start_time,
                                                      std::optional<TimePoint> stop_time,
                                                      uint64_t count,
                                                      chrono::Clock& clock = chrono::SystemClock());

}  // namespace zelk::pkg::schedule
