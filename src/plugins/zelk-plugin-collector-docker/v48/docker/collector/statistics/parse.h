// The number reader of the statistics readers: unsigned decimal 64-bit numbers as the kernel and
// the host's tools write them, with the errors
//   strconv.ParseUint: parsing "max": invalid syntax
//   strconv.ParseUint: parsing "18446744073709551616": value out of range
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "pkg/errors/errors.h"

namespace zelk::plugins::docker::collector::statistics {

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
