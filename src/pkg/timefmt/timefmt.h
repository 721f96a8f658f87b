// Time texts of the system: RFC 3339 with whole seconds or with nanoseconds (zero-trimmed),
// RFC 1123, StampMicro, the zero time "0001-01-01T00:00:00Z", and readers of RFC 3339 texts.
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

// The zero time, 0001-01-01T00:00:00 UTC, that unset time fields hold. A TimePoint counts
// nanoseconds in 64 bits and reaches only the years 1677 to 2262, so the zero time is represented
// by the smallest TimePoint, which no real time takes. Every formatter below writes kZeroTime as
// the zero time in UTC whatever zone is asked for ("0001-01-01T00:00:00Z",
// "Mon, 01 Jan 0001 00:00:00 UTC", "Jan  1 00:00:00.000000"), and the readers give kZeroTime for
// the zero time's text. A default-constructed TimePoint is the Unix epoch, not the zero time:
// fields meaning "unset" must be initialised with kZeroTime.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// The zero time in seconds relative to the Unix epoch, as wire forms that carry seconds hold it.
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;
constexpr bool IsZero(TimePoint t) { return t == kZeroTime; }

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset, else ±hh:mm.
std::string FormatRFC3339(TimePoint t, Zone zone = Zone::kLocal);
// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits, trailing zeros dropped
// (and the point when the fraction is zero).
std::string FormatRFC3339Nano(TimePoint t, Zone zone = Zone::kLocal);
// FormatRFC3339Nano's text appended to `out`, for writers that lay out many times in one buffer.
void AppendRFC3339Nano(std::string& out, TimePoint t, Zone zone = Zone::kLocal);
// "Mon, 02 Jan 2006 15:04:05 MST": English day and month abbreviations and the zone's
// abbreviation ("UTC" in UTC).
std::string FormatRFC1123(TimePoint t, Zone zone = Zone::kLocal);
// "Jan _2 15:04:05.000000": the day padded with a blank to two places, always six fraction
// digits (cut, not rounded), no year and no zone.
std::string FormatStampMicro(TimePoint t, Zone zone = Zone::kLocal);

// Read an RFC 3339 date and time: "2006-01-02T15:04:05", an optional fraction of any length
// after "." or "," (digits past the ninth are cut), then "Z" or ±hh:mm. The two differ only in
// the layout their errors name:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2006-13-02T15:04:05Z": month out of range
//   parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk"
// Instants outside the years a TimePoint reaches fail with "... : out of range", except the zero
// time, which gives kZeroTime.
Result<TimePoint> ParseRFC3339(std::string_view text);
Result<TimePoint> ParseRFC3339Nano(std::string_view text);

}  // namespace zelk::pkg::timefmt
