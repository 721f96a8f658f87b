// Helpers the v3 handlers share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "mgmt/rest/api/http.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::mgmt::rest::server::v3 {

// Unix seconds; the zero time gives -62135596800.
inline int64_t UnixSeconds(pkg::timefmt::TimePoint t) {
  if (pkg::timefmt::IsZero(t)) return pkg::timefmt::kZeroTimeUnixSeconds;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The text with every line feed and carriage return removed, for log fields.
inline std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The scheme and host of the request line's URL, empty for the ordinary path-only request line:
// the start of every v3 plugin and task href.
inline std::string HrefBase(const api::Request& r) {
  return std::string(r.URLScheme()) + std::string(r.URLHost());
}

}  // namespace zelk::mgmt::rest::server::v3
