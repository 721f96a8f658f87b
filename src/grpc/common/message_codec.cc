/*
 * Converts between TimePoint and the seconds and nanoseconds of the messages, mapping the zero
 * time to one fixed pair in both directions so that it survives a round trip. Small helpers give
 * the current time, a version from a major number and the log entry for unsupported data.
 */
#include "grpc/common/message_codec.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "pkg/log/log.h"

namespace zelk::grpc::common {

using pkg::timefmt::TimePoint;

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

WireTime SplitTime(TimePoint t) {
  if (pkg::timefmt::IsZero(t)) return {.sec = pkg::timefmt::kZeroTimeUnixSeconds, .nsec = 0};
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t nsec = ns % kNanosPerSecond;
  // Division rounds toward zero, so a time before the epoch borrows a second: -1 ns splits into 0
  // and -1, then becomes -1 and 999,999,999.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return {.sec = sec, .nsec = nsec};
}

TimePoint JoinTime(int64_t sec, int64_t nsec) {
  if (sec == pkg::timefmt::kZeroTimeUnixSeconds && nsec == 0) return pkg::timefmt::kZeroTime;
  // A TimePoint reaches only the years 1677 to 2262; beyond them the point is clamped. The
  // smallest count stands for the zero time, so real points stop one above it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() + 1;
  int64_t scaled = 0;
  int64_t ns = 0;
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &scaled)) {
    ns = sec > 0 ? kMax : kMin;
  } else if (__builtin_add_overflow(scaled, nsec, &ns)) {
    ns = nsec > 0 ? kMax : kMin;
  }
  // A sum can land exactly on the smallest count without overflowing; raising it by one keeps it
  // apart from the zero time.
  ns = std::max(ns, kMin);
  return TimePoint(std::chrono::nanoseconds(ns));
}

TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

pkg::semverutil::Version MajorVersion(int64_t major) {
  pkg::semverutil::Version v;
  v.major = static_cast<uint64_t>(major);
  return v;
}

void LogUnsupportedData(const pkg::value::Value& data) {
  pkg::log::Entry().Errorf("unsupported type: {}", pkg::value::Sprint(data));
}

}  // namespace zelk::grpc::common
