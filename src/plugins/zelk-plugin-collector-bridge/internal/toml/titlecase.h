// Unicode case mapping of the root locale for TOML key names: the simple upper- and lower-case
// mappings of glibc's built-in C.UTF-8 locale (which needs no locale files on the host), title
// casing of words with the title forms of the digraph letters (U+01C5, U+01C8, U+01CB, U+01F2),
// and which characters are printable. Texts are UTF-8; a byte that is not valid UTF-8 stays as
// it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/stringutils/stringutils.h"
#include "pkg/stringutils/unicode_case.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"

namespace zelk::plugins::bridge::toml {

// What ForEachRune hands over for a byte that is not valid UTF-8.
inline constexpr char32_t kBadByte = 0xFFFFFFFF;

// Calls f(r, offset, bytes) for each code point r of `text`, found at `offset` as `bytes`; a byte
// that is not valid UTF-8 comes alone as kBadByte.
template <typename F>
void ForEachRune(std::string_view text, F f) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      f(static_cast<char32_t>(text[i]), i, text.substr(i, 1));
      i++;
      continue;
    }
    size_t n = 0;
    char32_t r = pkg::stringutils::DecodeRune(text.substr(i), n);
    if (r == 0xFFFD && n == 1) r = kBadByte;
    f(r, i, text.substr(i, n));
    i += n;
  }
}

using pkg::stringutils::AppendRune;
using pkg::stringutils::IsUpperRune;
inline char32_t UpperRune(char32_t r) { return pkg::stringutils::ToUpperRune(r); }
inline char32_t LowerRune(char32_t r) { return pkg::stringutils::ToLowerRune(r); }
// Letters, marks, numbers, punctuation and symbols, and the ASCII space; not other spaces,
// controls, format characters, private-use or unassigned code points.
bool IsPrintRune(char32_t r);
// The first code point of `text` is an upper-case letter.
bool BeginsUpper(std::string_view text);

std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);
// The first letter of each word in title case and its other letters in lower case. A word is a
// run of letters, digits, "_" and apostrophes; everything else separates words. So
// "max_connections" gives "Max_connections" and "ssl ca" gives "Ssl Ca".
std::string TitleCase(std::string_view text);

}  // namespace zelk::plugins::bridge::toml
