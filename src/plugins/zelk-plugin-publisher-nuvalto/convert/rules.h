// The text rules of the conversion: the readers of numbers written as text and the character and
// length rules of measurement names, tag names and tag values.
//
//   ParseInteger("0x1F")  -> 31        ParseInteger("1_000") -> 1000     ParseInteger("08") -> none
//   ParseFloat("0x1p-2")  -> 0.25      ParseFloat("-Inf")    -> -inf     ParseFloat("1e400") ->
//   error CleanTagValue("a|b")  -> "a_b"     CleanName("disk sda") -> "disk_sda"
//
// The readers take exactly the forms below and nothing else: no white space, no locale, no
// partial reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugins::nuvalto::convert {

// A signed 64-bit integer: an optional sign, then "0x"/"0X" (hexadecimal), "0o"/"0O" or a
// leading "0" (octal), "0b"/"0B" (binary) or none (decimal), then digits of that base. "_" may
// stand between two digits or between the base prefix and a digit. None for any other text and
// for a value outside the int64 range.
std::optional<int64_t> ParseInteger(std::string_view text);

// A 64-bit float: an optional sign, then decimal digits with an optional "." and an optional
// exponent ("e" or "E", optional sign, digits), or "0x"/"0X" with hexadecimal digits, an
// optional "." and the required binary exponent ("p" or "P", optional sign, decimal digits);
// "_" between digits as ParseInteger allows it. Also "inf" and "infinity" with an optional sign
// and "nan", in any case. A value beyond the largest float64 fails with
// `parsing "<text>": value out of range`; one below the smallest reads as zero. Any other text
// fails with `parsing "<text>": invalid syntax`.
Result<double> ParseFloat(std::string_view text);

// The measurement name rule: each character other than A-Z, a-z, 0-9, ".", ":", "_" and "-" (a
// whole UTF-8 sequence, or one byte that is not valid UTF-8) is replaced by "_". Appended to
// `out`.
void AppendCleanName(std::string& out, std::string_view text);
std::string CleanName(std::string_view text);

// The tag name rule: the first 64 bytes, then the characters of the name rule.
std::string CleanTagName(std::string_view text);
void AppendCleanTagName(std::string& out, std::string_view text);

// The tag value rule: a text over 255 bytes is cut to its first 252 followed by "..."; then every
// character other than those of the name rule, "/", the backslash and the space becomes "_".
std::string CleanTagValue(std::string_view text);
void AppendCleanTagValue(std::string& out, std::string_view text);

inline constexpr size_t kMaxTagNameBytes = 64;
inline constexpr size_t kMaxTagValueBytes = 255;

}  // namespace zelk::plugins::nuvalto::convert
