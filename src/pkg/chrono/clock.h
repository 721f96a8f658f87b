// Clock: the seam through which schedules, health checks and retries read the time and wait, so
// tests can drive them with a FakeClock instead of waiting on the wall clock.
//
//   void Retry(chrono::Clock& clock, const sync::Context& ctx) {
//     while (!TryOnce()) {
//       if (!clock.SleepFor(backoff, ctx)) return;  // cancelled
//     }
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <stop_token>

#include "pkg/chrono/chrono.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"

namespace zelk::pkg::chrono {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Waits until the clock reaches `when`; false when `ctx` ended (or `stop` was requested) first,
  // which is checked before the time.
  virtual bool SleepUntil(TimePoint when, const sync::Context& ctx) = 0;
  virtual bool SleepUntil(TimePoint when, std::stop_token stop) = 0;

  bool SleepFor(std::chrono::nanoseconds d, const sync::Context& ctx) {
    return SleepUntil(Now() + d, ctx);
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    return SleepUntil(Now() + d, std::move(stop));
  }
};

// The real clock: Now() is the daemon clock, waits take real time. A wait lasts the distance to
// `when` measured at its start, so freezing or shifting the daemon clock never stretches it.
Clock& SystemClock();

// A clock that moves only when a test says so. Sleepers wake when Advance or Set reaches their
// time; WaitForSleepers lets a test wait until the code under test is asleep before moving on.
class FakeClock : public Clock {
 public:
  // Starts at 2020-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1577836800)));

  TimePoint Now() const override;
  bool SleepUntil(TimePoint when, const sync::Context& ctx) override;
  bool SleepUntil(TimePoint when, std::stop_token stop) override;

  void Advance(std::chrono::nanoseconds d);
  void Set(TimePoint t);
  // Threads asleep on this clock now.
  size_t Sleepers() const;
  // Waits (in real time, at most `timeout`) until at least `n` threads sleep on this clock.
  bool WaitForSleepers(size_t n, std::chrono::nanoseconds timeout) const;

 private:
  bool Sleep(TimePoint when, const sync::Context& ctx, const sync::Signal* stopped);
  void WakeDueLocked();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  std::multimap<TimePoint, sync::Signal> sleepers_;
};

}  // namespace zelk::pkg::chrono
