// Text tables rendered as sorted text, and the name-cleaning pattern of the JSON flattener.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zelk::nvutils::maps {

// Formats two texts with a format such as "%s=%s": %s and %v insert the next text (with an
// optional "-" flag, width and precision, as "%-10s"), %q inserts it quoted, %x and %X as
// hexadecimal bytes, %% is a percent sign. Texts the format has no verb for are written as
// "%!(EXTRA string=...)", verbs without a text as "%!s(MISSING)", unknown verbs as
// "%!d(string=...)".
std::string FormatPair(std::string_view format, std::string_view key, std::string_view value);

// Every entry of `table` (any map from text to text) formatted by FormatPair, sorted in
// ascending byte order.
template <typename Map>
std::vector<std::string> ToSlice(const Map& table, std::string_view format) {
  std::vector<std::string> out;
  out.reserve(table.size());
  for (const auto& [k, v] : table) out.push_back(FormatPair(format, k, v));
  std::sort(out.begin(), out.end());
  return out;
}

// ToSlice joined with `separator`: {b:2, a:1} with "%s=%s" and "," gives "a=1,b=2".
template <typename Map>
std::string ToString(const Map& table, std::string_view format, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const std::string& item : ToSlice(table, format)) {
    if (!first) out += separator;
    out += item;
    first = false;
  }
  return out;
}

// The pattern of runs of characters that do not belong in a metric name part:
// anything but letters, digits and : ; + = . , / \ _ -.
inline constexpr std::string_view kCleanPatternText = R"([^A-Za-z0-9:;+=.,/\\_-]+)";
// The pattern compiled once, on first use; safe to share between threads.
const re2::RE2& CleanPattern();

}  // namespace zelk::nvutils::maps
