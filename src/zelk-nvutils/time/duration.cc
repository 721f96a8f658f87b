/*
 * Implements a nanosecond count that is read from JSON or YAML, rounded, and written back as text.
 * Texts go through pkg::duration, while numbers are taken as seconds and scaled to nanoseconds
 * with a range check before nanos_ is set. The helpers at the top report failure through their
 * results, and the two Unmarshal methods turn that into errors. Arithmetic at the ends of the
 * int64_t range saturates instead of overflowing.
 */
#include "zelk-nvutils/time/duration.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/duration/duration.h"
#include "pkg/value/value.h"

namespace zelk::nvutils::time {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Whether x is less than half of y, for 0 <= x < y.
bool LessThanHalf(int64_t x, int64_t y) {
  // Doubling in unsigned arithmetic cannot overflow, as x is at most 2^63 - 1.
  return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
}

// Seconds (with fraction) as nanoseconds, dropping what lies below one nanosecond; nothing when
// the value does not fit.
std::optional<int64_t> SecondsToNanos(double seconds) {
  // The product may be infinite or not a number; the check below must come before the cast, which
  // is undefined for values int64_t cannot hold.
  double ns = seconds * static_cast<double>(kNanosPerSecond);
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (!std::isfinite(ns) || ns >= 9223372036854775808.0 || ns < -9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(ns);
}

using pkg::value::Quote;

// std::from_chars takes a leading minus but no plus, so one plus is removed first. The whole text
// must be consumed: "0x10" stops at the x and fails.
Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A second sign ("+-1") or nothing after the sign is not a number.
  bool bad_sign = digits.size() != s.size() && !digits.empty() && digits[0] == '-';
  // Tested before the syntax check, which would otherwise catch every error code and hide the
  // range message.
  if (ec == std::errc::result_out_of_range && !bad_sign) {
    return Failf("strconv.ParseInt: parsing {}: value out of range", Quote(s));
  }
  if (ec != std::errc() || bad_sign || ptr != digits.data() + digits.size() || digits.empty()) {
    return Failf("strconv.ParseInt: parsing {}: invalid syntax", Quote(s));
  }
  return v;
}

// Handles signs as ParseInt does. std::from_chars also reads "nan" and "inf"; SecondsToNanos turns
// those away later.
Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  bool bad_sign = body.size() != s.size() && !body.empty() && body[0] == '-';
  if (ec == std::errc::result_out_of_range && !bad_sign) {
    return Failf("strconv.ParseFloat: parsing {}: value out of range", Quote(s));
  }
  if (ec != std::errc() || bad_sign || ptr != body.data() + body.size() || body.empty()) {
    return Failf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(s));
  }
  return v;
}

}  // namespace

Duration Duration::Abs() const {
  if (nanos_ >= 0) return *this;
  // Negating kMin would overflow, since its magnitude is kMax + 1.
  if (nanos_ == kMin) return Duration(kMax);
  return Duration(-nanos_);
}

double Duration::Hours() const {
  constexpr int64_t kHour = 3'600 * kNanosPerSecond;
  // Whole hours and the remainder are converted apart, which keeps more precision than dividing
  // one large converted count.
  return static_cast<double>(nanos_ / kHour) +
         static_cast<double>(nanos_ % kHour) / static_cast<double>(kHour);
}

double Duration::Minutes() const {
  constexpr int64_t kMinute = 60 * kNanosPerSecond;
  return static_cast<double>(nanos_ / kMinute) +
         static_cast<double>(nanos_ % kMinute) / static_cast<double>(kMinute);
}

double Duration::Seconds() const {
  return static_cast<double>(nanos_ / kNanosPerSecond) +
         static_cast<double>(nanos_ % kNanosPerSecond) / 1e9;
}

// Finds the remainder r and steps to the nearer multiple. With m = 1000, 1499 has r = 499 and goes
// down to 1000, while 1500 has r = 500, not less than half, and goes up by 500 to 2000.
Duration Duration::Round(Duration m) const {
  const int64_t d = nanos_;
  const int64_t mm = m.nanos_;
  if (mm <= 0) return *this;
  int64_t r = d % mm;
  if (d < 0) {
    // The remainder has the sign of d and a magnitude below mm, so negating it cannot overflow,
    // even for kMin.
    r = -r;
    if (LessThanHalf(r, mm)) return Duration(d + r);
    int64_t d1 = 0;
    if (!__builtin_sub_overflow(d, mm - r, &d1)) return Duration(d1);
    return Duration(kMin);
  }
  if (LessThanHalf(r, mm)) return Duration(d - r);
  int64_t d1 = 0;
  if (!__builtin_add_overflow(d, mm - r, &d1)) return Duration(d1);
  return Duration(kMax);
}

Duration Duration::Truncate(Duration m) const {
  // Also keeps a zero divisor away from the remainder below.
  if (m.nanos_ <= 0) return *this;
  return Duration(nanos_ - nanos_ % m.nanos_);
}

std::string Duration::String() const { return pkg::duration::Format(nanos_); }

nlohmann::json Duration::MarshalJSON() const { return nlohmann::json(String()); }

Result<> Duration::UnmarshalJSON(const nlohmann::json& j) {
  if (j.is_string()) {
    auto d = pkg::duration::Parse(j.get_ref<const std::string&>());
    // A bad text stores 0 before the error returns, whereas the failing number paths leave nanos_
    // untouched.
    nanos_ = d ? *d : 0;
    if (!d) return Fail(d.error());
    return {};
  }
  if (j.is_number()) {
    auto ns = SecondsToNanos(j.get<double>());
    if (!ns) return Fail("invalid duration");
    nanos_ = *ns;
    return {};
  }
  return Fail("invalid duration");
}

std::string Duration::MarshalYAML() const { return String(); }

Result<> Duration::UnmarshalYAML(std::string_view tag, std::string_view value) {
  // The tag fills the first placeholder and the text of e the second; e also stays attached as the
  // cause.
  auto cannot = [&](const Error& e) {
    return Fail(Wrapf(e, "can't convert from type {}: {}", tag));
  };
  if (tag == "!!int") {
    auto secs = ParseInt(value);
    if (!secs) return cannot(secs.error());
    int64_t ns = 0;
    // Whole seconds are scaled in integers, free of floating-point rounding. 9223372036 is the
    // largest count that fits; 9223372037 overflows.
    if (__builtin_mul_overflow(*secs, kNanosPerSecond, &ns)) {
      return cannot(Errorf("{} seconds is out of the duration range", value));
    }
    nanos_ = ns;
    return {};
  }
  if (tag == "!!float") {
    auto secs = ParseFloat(value);
    if (!secs) return cannot(secs.error());
    auto ns = SecondsToNanos(*secs);
    if (!ns) return cannot(Errorf("{} seconds is out of the duration range", value));
    nanos_ = *ns;
    return {};
  }
  if (tag == "!!str") {
    auto d = pkg::duration::Parse(value);
    nanos_ = d ? *d : 0;
    if (!d) return Fail(d.error());
    return {};
  }
  return Fail("invalid duration");
}

}  // namespace zelk::nvutils::time
