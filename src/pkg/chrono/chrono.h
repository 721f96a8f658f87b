// The daemon clock: one process-wide source of "now" that tests can freeze and shift.
//
// Now() is the system clock's time (or the frozen base time while frozen) plus an offset (zero
// unless set). Result caches and workers read the time from here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelk::pkg::chrono {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Chrono {
 public:
  TimePoint Now() const;

  // Stops the clock at the current system time, or at `at`.
  void Freeze();
  void Freeze(TimePoint at);
  // Follows the system clock again (the offset stays).
  void Unfreeze();
  void SetOffset(std::chrono::nanoseconds offset);
  // Unfrozen, offset zero.
  void Reset();

 private:
  static constexpr int64_t kNotFrozen = INT64_MIN;
  std::atomic<int64_t> frozen_ns_{kNotFrozen};
  std::atomic<int64_t> offset_ns_{0};
};

// The daemon's clock.
Chrono& Default();

// Shorthands for Default().
TimePoint Now();
void Freeze();
void Freeze(TimePoint at);
void Unfreeze();
void SetOffset(std::chrono::nanoseconds offset);
void Reset();

}  // namespace zelk::pkg::chrono
