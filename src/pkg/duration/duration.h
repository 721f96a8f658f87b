// Duration texts as the system writes and reads them: "1h30m0s", "1.5s", "300ms", "1.5µs", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::duration {

// The text of a signed nanosecond count: hours, minutes and seconds ("1h30m0s"), or one unit
// below a second ("250ms", "1.5µs" with U+00B5, "7ns"), "0s" for zero, "-" for negatives.
std::string Format(int64_t nanos);
inline std::string Format(std::chrono::nanoseconds d) { return Format(d.count()); }

// Reads a duration text: an optional sign, then numbers with optional fractions and units
// ns, us, µs, μs, ms, s, m, h. A bare "0" is zero. Errors read as
// `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<int64_t> Parse(std::string_view text);
Result<std::chrono::nanoseconds> ParseChrono(std::string_view text);

// The quoting the duration errors use.
std::string QuoteForError(std::string_view s);

}  // namespace zelk::pkg::duration
