// Helpers the schedules of this folder share.
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/errors/errors.h"
#include "pkg/schedule/schedule.h"
#include "pkg/sync/context.h"

namespace zelk::pkg::schedule::internal {

// The error of a context that ended a wait.
inline Error Ended(const sync::Context& ctx) { return ctx.Err().value_or(sync::Canceled()); }

// `t + d`, held at the ends of the time points' range instead of overflowing.
inline TimePoint SaturatingAdd(TimePoint t, std::chrono::nanoseconds d) {
  int64_t out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(std::chrono::nanoseconds(out));
}

}  // namespace zelk::pkg::schedule::internal
