// Time texts of the system: RFC 3339 with whole seconds or with nanoseconds (zero-trimmed),
// RFC 1123, StampMicro, and the zero time "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::timefmt {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// Which zone a time is written in: the host's local zone or UTC ("Z").
enum class Zone { kLocal, kUTC };

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset, else ±hh:mm.
std::string FormatRFC3339(TimePoint t, Zone zone = Zone::kLocal);
// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits, trailing zeros dropped
// (and the point when the fraction is zero).
std::string FormatRFC3339Nano(TimePoint t, Zone zone = Zone::kLocal);

}  // namespace zelk::pkg::timefmt
