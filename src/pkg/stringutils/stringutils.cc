/*
 * Cleans and scans text by byte or by UTF-8 code point. TrimSpace rests on two of the other
 * functions: DecodeRune gives a code point with its length, and IsSpaceRune decides whether it
 * goes. TrimSpace returns a view into the caller's bytes, so those must outlive the result.
 */
#include "pkg/stringutils/stringutils.h"

namespace zelk::pkg::stringutils {

std::string SanitizeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Neither byte occurs inside a multi-byte UTF-8 sequence, so dropping them leaves other
    // characters whole.
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

::zelk::Error SanitizeError(const ::zelk::Error& err) {
  return ::zelk::Error(SanitizeString(err.Text()));
}

std::optional<::zelk::Error> SanitizeError(const std::optional<::zelk::Error>& err) {
  if (!err) return std::nullopt;
  return SanitizeError(*err);
}

bool IsSpaceRune(char32_t r) {
  if (r <= 0xFF) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

char32_t DecodeRune(std::string_view s, size_t& size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  // Stays 1 on each U+FFFD return below, so a caller stepping by `size` moves past a bad byte and
  // resumes at the next.
  size = 1;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms. C2 B5 gives (0x02 << 6) | 0x35 =
  // U+00B5.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Overlong forms and surrogates are not valid UTF-8.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      size = 3;
      return r;
    }
    return 0xFFFD;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                 (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // Lead byte 0xF0 can still encode an overlong value and 0xF4 one above U+10FFFF, so the result
    // is checked too.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      size = 4;
      return r;
    }
  }
  return 0xFFFD;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    if (!IsSpaceRune(DecodeRune(s, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(start), n);
    // For a space followed by a stray 0x80, the step back lands on the space, whose length 1 does
    // not reach the end. The last byte alone then decodes to U+FFFD and trimming stops, instead of
    // removing both bytes as one space.
    if (start + n != s.size()) {
      // Not a whole code point at the end: treat the last byte alone.
      start = s.size() - 1;
      r = DecodeRune(s.substr(start), n);
    }
    if (!IsSpaceRune(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zelk::pkg::stringutils
