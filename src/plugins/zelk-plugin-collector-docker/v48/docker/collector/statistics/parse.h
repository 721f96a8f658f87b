// The text readers of the kernel tables and tool outputs the statistics readers parse: lines,
// white-space-separated fields, and unsigned decimal 64-bit numbers with the errors
//   strconv.ParseUint: parsing "max": invalid syntax
//   strconv.ParseUint: parsing "18446744073709551616": value out of range
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::plugins::docker::collector::statistics {

// Calls `fn` with each line of `text` without its line end; a last line without one counts, an
// empty text has none. Stops early when `fn` returns false.
template <typename F>
void ForEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!fn(line)) return;
  }
}

// The parts of `line` between blanks, tabs and carriage returns.
inline std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  // Kernel tables have up to some twenty columns: one allocation a line.
  out.reserve(24);
  size_t i = 0;
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t' || line[k] == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(i)) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(i)) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

inline Result<uint64_t> ParseUint(std::string_view text) {
  uint64_t v = 0;
  const bool digits =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc()) return v;
    return Failf("strconv.ParseUint: parsing \"{}\": value out of range", text);
  }
  return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", text);
}

}  // namespace zelk::plugins::docker::collector::statistics
