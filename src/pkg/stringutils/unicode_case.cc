/*
 * Maps and classifies code points with glibc's wide-character functions, passing them a locale
 * object so that the process's own locale has no effect. Each rune function answers ASCII by
 * arithmetic before it asks for that locale. The whole-text functions go through MapText, which
 * decodes with DecodeRune, maps, and encodes again with AppendRune.
 */
#include "pkg/stringutils/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "pkg/stringutils/stringutils.h"

namespace zelk::pkg::stringutils {
namespace {

// glibc builds C.UTF-8 in. Made once, never freed; when it cannot be made only ASCII maps.
locale_t Utf8Locale() {
  // The static is initialized once even when threads race to it. A failed newlocale gives
  // locale_t{}, which is kept too, so the callers test for it.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// `map_ascii` must agree with `map_rune` below 0x80: an 'A' goes through the first in an
// ASCII-only text and through the second when any other character is present.
template <typename MapRune, typename MapAscii>
std::string MapText(std::string_view text, MapRune map_rune, MapAscii map_ascii) {
  std::string out;
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  if (IsAscii(text)) {
    for (char c : text) out.push_back(map_ascii(c));
    return out;
  }
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const char32_t r = DecodeRune(text.substr(i), size);
    i += size;
    AppendRune(out, map_rune(r));
  }
  return out;
}

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  const locale_t locale = Utf8Locale();
  if (locale == locale_t{}) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), locale));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  const locale_t locale = Utf8Locale();
  if (locale == locale_t{}) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), locale));
}

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  const locale_t locale = Utf8Locale();
  // Without the locale, a code point from 0x80 up counts as not upper case; the two class tests
  // below answer false likewise.
  return locale != locale_t{} && iswupper_l(static_cast<wint_t>(r), locale) != 0;
}

bool IsAlnumRune(char32_t r) {
  // Setting bit 0x20 folds A-Z onto a-z: 'Q' (0x51) becomes 'q' (0x71), while '@' and '[' land on
  // 0x60 and 0x7B, just outside the range.
  if (r < 0x80) return (r >= '0' && r <= '9') || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z');
  const locale_t locale = Utf8Locale();
  return locale != locale_t{} && iswalnum_l(static_cast<wint_t>(r), locale) != 0;
}

bool IsGraphRune(char32_t r) {
  // Leaves out the control characters, the space (0x20) and DEL (0x7F).
  if (r < 0x80) return r > 0x20 && r < 0x7F;
  const locale_t locale = Utf8Locale();
  return locale != locale_t{} && iswgraph_l(static_cast<wint_t>(r), locale) != 0;
}

std::string ToLowerUnicode(std::string_view text) {
  return MapText(text, ToLowerRune,
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

std::string ToUpperUnicode(std::string_view text) {
  return MapText(text, ToUpperRune,
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte takes the bits above the low six: U+00C4 gives C3 84.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    // Four bytes carry 3 + 6 + 6 + 6 bits: U+10428 gives F0 90 90 A8.
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace zelk::pkg::stringutils
