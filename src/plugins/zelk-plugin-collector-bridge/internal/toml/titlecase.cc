#include "plugins/zelk-plugin-collector-bridge/internal/toml/titlecase.h"

#include <algorithm>
#include <array>
#include <utility>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"

namespace zelk::plugins::bridge::toml {
namespace {

// Ranges of code points that glibc counts as graphic but that are spaces, format characters or
// private use, and so not printable.
constexpr std::array<std::pair<char32_t, char32_t>, 31> kNotPrintable{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},     {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},     {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},     {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},     {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},   {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},   {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0x110000, 0x7FFFFFFF},
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0xFFFE, 0xFFFF},
}};

// The title form of a letter: its upper-case form, except for the digraphs, whose title form is
// the mixed one.
char32_t TitleRune(char32_t r) {
  if (r >= 0x01C4 && r <= 0x01CC) return 0x01C5 + (r - 0x01C4) / 3 * 3;
  if (r >= 0x01F1 && r <= 0x01F3) return 0x01F2;
  return UpperRune(r);
}

bool IsWordRune(char32_t r) {
  return r == '_' || r == '\'' || r == 0x2019 || pkg::stringutils::IsAlnumRune(r);
}

// `text` with each code point mapped by `f`; a byte that is not valid UTF-8 is kept.
template <typename F>
std::string MapRunes(std::string_view text, F f) {
  std::string out;
  out.reserve(text.size());
  ForEachRune(text, [&](char32_t r, size_t, std::string_view bytes) {
    if (r == kBadByte) {
      out += bytes;
    } else {
      AppendRune(out, f(r));
    }
  });
  return out;
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  for (const auto& [lo, hi] : kNotPrintable) {
    if (r >= lo && r <= hi) return false;
  }
  return pkg::stringutils::IsGraphRune(r);
}

bool BeginsUpper(std::string_view text) {
  if (text.empty()) return false;
  size_t n = 0;
  return IsUpperRune(pkg::stringutils::DecodeRune(text, n));
}

std::string ToUpper(std::string_view text) { return MapRunes(text, UpperRune); }

std::string ToLower(std::string_view text) { return MapRunes(text, LowerRune); }

std::string TitleCase(std::string_view text) {
  bool in_word = false;
  return MapRunes(text, [&](char32_t r) {
    bool word = IsWordRune(r);
    char32_t out = !word ? r : in_word ? LowerRune(r) : TitleRune(r);
    in_word = word;
    return out;
  });
}

}  // namespace zelk::plugins::bridge::toml
