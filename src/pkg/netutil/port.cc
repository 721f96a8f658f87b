/*
 * Reads a port text in two stages: ParsePortNumber accepts a signed 64-bit decimal, and ParsePort
 * passes its errors on and narrows the result to a usable port.
 */
#include "pkg/netutil/port.h"

#include "pkg/value/value.h"

namespace zelk::pkg::netutil {

Result<int64_t> ParsePortNumber(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Failf("strconv.ParseInt: parsing {}: {}", value::Quote(text), why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t magnitude = 0;
  bool overflow = false;
  // Scanning goes on after an overflow, so a bad character further on still makes the error
  // "invalid syntax".
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude)) {
      overflow = true;
    }
  }
  // The negative side reaches one further, to 2^63.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) return fail("value out of range");
  // Negating while unsigned lets a magnitude of 2^63 become INT64_MIN without signed overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<uint16_t> ParsePort(std::string_view text) {
  Result<int64_t> n = ParsePortNumber(text);
  if (!n) return Fail(n.error());
  // Must come before the cast, which would turn 65536 into 0.
  if (*n < 1 || *n > 65535) {
    return Failf("invalid port {}: must be between 1 and 65535", value::Quote(text));
  }
  return static_cast<uint16_t>(*n);
}

}  // namespace zelk::pkg::netutil
