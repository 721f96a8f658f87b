// The duration type of plugin configurations: a signed count of nanoseconds written as a
// duration text ("1m30s") and read from a duration text or a number of seconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace zelk::nvutils::time {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanos) : nanos_(nanos) {}
  constexpr Duration(std::chrono::nanoseconds d) : nanos_(d.count()) {}  // NOLINT

  constexpr int64_t count() const { return nanos_; }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(nanos_); }

  // The absolute value; the most negative duration gives the largest one.
  Duration Abs() const;
  // The duration in hours, minutes or seconds as floating-point numbers.
  double Hours() const;
  double Minutes() const;
  double Seconds() const;
  // Whole milliseconds, microseconds or nanoseconds, truncated toward zero.
  int64_t Milliseconds() const { return nanos_ / 1'000'000; }
  int64_t Microseconds() const { return nanos_ / 1'000; }
  int64_t Nanoseconds() const { return nanos_; }
  // The nearest multiple of m, halves away from zero; saturates at the extremes on overflow.
  // A multiple of 0 or less leaves the duration unchanged.
  Duration Round(Duration m) const;
  // Toward zero to a multiple of m; a multiple of 0 or less leaves the duration unchanged.
  Duration Truncate(Duration m) const;
  // The duration text: "1h30m0s", "1.5s", "300ms", "0s".
  std::string String() const;

  // The duration text as a JSON string.
  nlohmann::json MarshalJSON() const;
  // A JSON string is a duration text (on a bad text the duration becomes 0 and the reader's error
  // is returned); a JSON number counts seconds, fractions allowed. Anything else, or a number of
  // seconds beyond what a duration holds, fails with "invalid duration".
  Result<> UnmarshalJSON(const nlohmann::json& j);

  // The duration text, to be written as a YAML string.
  std::string MarshalYAML() const;
  // Reads a YAML scalar by its resolved tag: "!!int" is a base-10 count of seconds, "!!float"
  // seconds with a fraction, "!!str" a duration text; any other tag (a list, a map, null, a
  // boolean) fails with "invalid duration". A number that does not read fails with
  // "can't convert from type <tag>: <reader's error>".
  Result<> UnmarshalYAML(std::string_view tag, std::string_view value);

  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  int64_t nanos_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1'000};
inline constexpr Duration Millisecond{1'000'000};
inline constexpr Duration Second{1'000'000'000};
inline constexpr Duration Minute{60'000'000'000};
inline constexpr Duration Hour{3'600'000'000'000};

}  // namespace zelk::nvutils::time
