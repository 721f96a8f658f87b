/*
 * Computes the time as a base plus an offset, each in its own atomic, so threads can read the
 * clock without a lock while another changes it. Freezing stores a base in nanoseconds since the
 * epoch; unfreezing stores the marker kNotFrozen.
 */
#include "pkg/chrono/chrono.h"

namespace zelk::pkg::chrono {

TimePoint Chrono::Now() const {
  int64_t frozen = frozen_ns_.load(std::memory_order_acquire);
  TimePoint base = frozen != kNotFrozen ? TimePoint(std::chrono::nanoseconds(frozen))
                                        : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now());
  return base + std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire));
}

void Chrono::Freeze() {
  Freeze(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void Chrono::Freeze(TimePoint at) {
  frozen_ns_.store(at.time_since_epoch().count(), std::memory_order_release);
}

void Chrono::Unfreeze() { frozen_ns_.store(kNotFrozen, std::memory_order_release); }

void Chrono::SetOffset(std::chrono::nanoseconds offset) {
  offset_ns_.store(offset.count(), std::memory_order_release);
}

// These are two separate stores: a Now() running between them sees the clock unfrozen but still
// with the old offset.
void Chrono::Reset() {
  Unfreeze();
  SetOffset(std::chrono::nanoseconds(0));
}

Chrono& Default() {
  // Never deleted, so it can still be read during static destruction.
  static Chrono* clock = new Chrono();
  return *clock;
}

TimePoint Now() { return Default().Now(); }
void Freeze() { Default().Freeze(); }
void Freeze(TimePoint at) { Default().Freeze(at); }
void Unfreeze() { Default().Unfreeze(); }
void SetOffset(std::chrono::nanoseconds offset) { Default().SetOffset(offset); }
void Reset() { Default().Reset(); }

}  // namespace zelk::pkg::chrono
