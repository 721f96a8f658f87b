// Unicode case mapping that does not depend on the process's locale: the simple one-to-one
// mapping of glibc's built-in C.UTF-8 locale, which needs no locale files on the host.
//
//   stringutils::ToLowerUnicode("ÄB")   // "äb"
//   stringutils::ToUpperRune(U'ß')      // U'ß' (no single-code-point upper case)
//
// Texts are read as UTF-8; a byte that does not begin a valid sequence comes out as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace zelk::pkg::stringutils {

char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Classes of the same locale: an upper-case letter; a letter or a digit; a character with a
// visible form.
bool IsUpperRune(char32_t r);
bool IsAlnumRune(char32_t r);
bool IsGraphRune(char32_t r);

// Every code point of `text` mapped; ASCII-only texts take a fast path.
std::string ToLowerUnicode(std::string_view text);
std::string ToUpperUnicode(std::string_view text);

// Appends the UTF-8 form of `r` (a code point below U+110000).
void AppendRune(std::string& out, char32_t r);

}  // namespace zelk::pkg::stringutils
