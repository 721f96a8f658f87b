/*
 * Computes when an interval schedule fires next and when its window is over. A Wait without a last
 * firing starts a run and fixes the run's end; each Wait then sleeps to the start time if that is
 * ahead, sleeps to the next multiple of the interval, and compares the time it woke with the end.
 * The end is shared under mu_ and the state is atomic, so GetState, Validate and Clone can run
 * beside a sleeping Wait. Only a successful Validate makes an ended schedule active again.
 */
#include "pkg/schedule/windowed.h"

#include "pkg/log/log.h"
#include "pkg/schedule/internal.h"

namespace zelk::pkg::schedule {
namespace {

using internal::Ended;
using internal::SaturatingAdd;

log::Entry Logger() { return log::Entry().With("_module", "schedule"); }

}  // namespace

WindowedSchedule::WindowedSchedule(std::chrono::nanoseconds interval,
                                   std::optional<TimePoint> start_time,
                                   std::optional<TimePoint> stop_time, uint64_t count,
                                   chrono::Clock& clock)
    : Interval(interval),
      StartTime(start_time),
      StopTime(stop_time),
      Count(count),
      clock_(&clock) {}

// Written by hand because a mutex and an atomic cannot be copied. The clone gets its own mutex;
// the other's is locked for stopOnTime_, which a Wait on another thread may be writing.
WindowedSchedule::WindowedSchedule(const WindowedSchedule& other)
    : Interval(other.Interval),
      StartTime(other.StartTime),
      StopTime(other.StopTime),
      Count(other.Count),
      clock_(other.clock_),
      state_(other.state_.load()) {
  std::lock_guard lock(other.mu_);
  stopOnTime_ = other.stopOnTime_;
}

std::unique_ptr<Schedule> WindowedSchedule::Clone() const {
  return std::make_unique<WindowedSchedule>(*this);
}

std::unique_ptr<WindowedSchedule> NewWindowedSchedule(std::chrono::nanoseconds interval,
                                                      std::optional<TimePoint> start_time,
                                                      std::optional<TimePoint> stop_time,
                                                      uint64_t count, chrono::Clock& clock) {
  // Settled here because setStopOnTime lets the stop time win anyway; clearing the count keeps the
  // public field in line with that.
  if (count != 0 && stop_time) {
    Logger()
        .With("_block", "NewWindowedSchedule")
        .Warn(
            "The window stop timestamp and the count cannot be specified simultaneously. The "
            "parameter `count` has been ignored.");
    count = 0;
  }
  return std::make_unique<WindowedSchedule>(interval, start_time, stop_time, count, clock);
}

Result<> WindowedSchedule::Validate() {
  if (StopTime && clock_->Now() > *StopTime) return Fail("Stop time is in the past");
  if (StopTime && StartTime && *StopTime < *StartTime) {
    return Fail("Stop time cannot occur before start time");
  }
  if (Interval <= std::chrono::nanoseconds(0)) return Fail("Interval must be greater than 0");
  // Reached only when every check passed, so a refused schedule keeps its kEnded or kError. The
  // window's end is left alone until the next first Wait.
  state_ = ScheduleState::kActive;
  return {};
}

void WindowedSchedule::setStopOnTime(TimePoint now) {
  // A given stop time wins. With neither stop time nor count this stores no value, which also
  // clears the end of an earlier run.
  stopOnTime_ = StopTime;
  if (StopTime || Count == 0) return;
  // A start time ahead shifts the window: start in 1min, interval 10s and count 2 end it at start
  // + 20s.
  TimePoint from = StartTime && now < *StartTime ? *StartTime : now;
  // A window that would end past the last representable time has no end.
  int64_t length, end;
  // The builtins compute the exact result and report whether it fits int64_t, which also covers a
  // Count above the signed range.
  if (__builtin_mul_overflow(Count, Interval.count(), &length) ||
      __builtin_add_overflow(from.time_since_epoch().count(), length, &end)) {
    return;
  }
  stopOnTime_ = TimePoint(std::chrono::nanoseconds(end));
}

Result<WindowedSchedule::IntervalWait> WindowedSchedule::waitOnInterval(TimePoint last_fire_time,
                                                                        const sync::Context& ctx) {
  TimePoint now = clock_->Now();
  if (timefmt::IsZero(last_fire_time)) return IntervalWait{0, now};
  uint64_t missed = 0;
  std::chrono::nanoseconds sleep = Interval;
  // A last firing after now (the clock went back) misses nothing and waits one interval.
  if (last_fire_time <= now) {
    int64_t elapsed;
    // A last firing far in the past can make the difference too large for int64_t; it is then
    // capped.
    if (__builtin_sub_overflow(now.time_since_epoch().count(),
                               last_fire_time.time_since_epoch().count(), &elapsed)) {
      elapsed = INT64_MAX;
    }
    // With a 10s interval and 25s elapsed, 2 are missed and 10 - 5 = 5s remain. A remainder of 0
    // gives a whole interval, so the sleep is never 0.
    missed = static_cast<uint64_t>(elapsed / Interval.count());
    sleep = Interval - std::chrono::nanoseconds(elapsed % Interval.count());
  }
  if (!clock_->SleepUntil(SaturatingAdd(now, sleep), ctx)) return Fail(Ended(ctx));
  // Read again after the sleep, so a late wake-up is reported as it happened.
  return IntervalWait{missed, clock_->Now()};
}

Result<Response> WindowedSchedule::Wait(TimePoint last_fire_time, const sync::Context& ctx) {
  // Comes before any change to the state or the window, so a call with an ended context leaves
  // both as they were.
  if (ctx.IsDone()) return Fail(Ended(ctx));
  if (Interval <= std::chrono::nanoseconds(0)) {
    // Validate refuses such a schedule; a Wait without it must not divide by zero.
    state_ = ScheduleState::kError;
    return Response(ScheduleState::kError, 0, clock_->Now(),
                    Error("Interval must be greater than 0"));
  }
  log::Entry lg = Logger().With("_block", "windowed-wait");

  std::optional<TimePoint> stop_on;
  {
    // Held only to set and copy the end. Keeping it through the sleep would block a Clone until
    // the next firing.
    std::lock_guard lock(mu_);
    if (timefmt::IsZero(last_fire_time)) setStopOnTime(clock_->Now());
    stop_on = stopOnTime_;
  }

  TimePoint now = clock_->Now();
  if (StartTime && now < *StartTime) {
    if (lg.Enabled(log::Level::kDebug)) {
      lg.With("sleep-duration", *StartTime - now).Debug("Waiting for window to start");
    }
    if (!clock_->SleepUntil(*StartTime, ctx)) return Fail(Ended(ctx));
  }

  uint64_t missed = 0;
  if (stop_on) {
    // The sleep to the start time may have moved the clock since the last reading.
    now = clock_->Now();
    if (now < *stop_on) {
      if (lg.Enabled(log::Level::kDebug)) {
        lg.With("time-before-stop", *stop_on - now).Debug("Within window, calling interval");
      }
      auto waited = waitOnInterval(last_fire_time, ctx);
      if (!waited) return Unexpected(waited.error());
      missed = waited->missed;
      now = waited->now;
      // A firing due at the window's end would be one more than the count allows.
      if (now >= *stop_on) {
        lg.Debug("schedule has ended");
        state_ = ScheduleState::kEnded;
      }
    } else {
      lg.Debug("schedule has ended");
      state_ = ScheduleState::kEnded;
    }
  } else {
    auto waited = waitOnInterval(last_fire_time, ctx);
    if (!waited) return Unexpected(waited.error());
    missed = waited->missed;
    now = waited->now;
  }
  return Response(state_.load(), missed, now);
}

}  // namespace zelk::pkg::schedule
