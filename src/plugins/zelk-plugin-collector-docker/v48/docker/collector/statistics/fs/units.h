// Size texts with 1024-based units: "2MB", "2048kB", "1.5g", "2097152".
//
//   Result<double> bytes = ParseSize("2048kB");   // 2097152
//   std::string text = FormatSize(2097152);       // "2MB"
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugins::docker::collector::statistics::fs {

// A decimal number, a fraction allowed, then an optional unit in either case: k, m, g, t or p
// (1024 to 1024⁵), each optionally followed by "b" or "ib"; "b" alone or no unit is bytes.
// Errors: "invalid size: '<text>'", "invalid suffix: '<suffix>'".
Result<double> ParseSize(std::string_view text);

// The size divided by 1024 while it is at least 1024 and a larger unit remains, in its shortest
// decimal form directly followed by B, kB, MB, GB, TB or PB.
std::string FormatSize(double bytes);

}  // namespace zelk::plugins::docker::collector::statistics::fs
