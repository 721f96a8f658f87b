// Clean-up of texts that come from plugins, files or users before they reach a log line or a
// reply, and white-space helpers shared by the small text readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::stringutils {

// The text with every line feed and carriage return removed (not replaced), so "a\r\nb" is "ab".
std::string SanitizeString(std::string_view text);

// A new plain error whose text is SanitizeString of the given error's text; the cause chain and
// identity of the given error are not kept.
::zelk::Error SanitizeError(const ::zelk::Error& err);
// No error gives no error.
std::optional<::zelk::Error> SanitizeError(const std::optional<::zelk::Error>& err);

// True for the Unicode white-space code points (the ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t r);

// Decodes the UTF-8 code point at the start of `s` (which must not be empty); `size` receives
// its length in bytes. An invalid or truncated sequence gives U+FFFD with size 1.
char32_t DecodeRune(std::string_view s, size_t& size);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// `s` with the letters A to Z made lower case; every other byte as it is.
std::string AsciiLower(std::string_view s);

}  // namespace zelk::pkg::stringutils
