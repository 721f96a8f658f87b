/*
 * Renders a pair of texts by a printf-like format and holds the compiled name-cleaning pattern.
 * FormatPair never fails: a format that does not fit its two texts leaves a "%!" marker in the
 * output. Width and precision count UTF-8 runes rather than bytes, through the small helpers at
 * the top.
 */
#include "zelk-nvutils/maps/maps.h"

#include <re2/re2.h>

#include <array>

#include "pkg/value/value.h"

namespace zelk::nvutils::maps {
namespace {

// Skips continuation bytes (10xxxxxx), so the two bytes of "é" count as 1.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `runes` runes of s.
std::string_view FirstRunes(std::string_view s, size_t runes) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cutting just before a lead byte never splits a rune: one rune of "日本" ends at byte 3.
      if (seen == runes) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string HexOf(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would index outside the digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string FormatPair(std::string_view format, std::string_view key, std::string_view value) {
  const std::array<std::string_view, 2> args = {key, value};
  size_t next = 0;
  std::string out;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    // Tested before flags and width, so "%%" takes neither text.
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool left = false;
    while (i < format.size() && (format[i] == '-' || format[i] == '+' || format[i] == '#' ||
                                 format[i] == ' ' || format[i] == '0')) {
      left = left || format[i] == '-';
      ++i;
    }
    size_t width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + static_cast<size_t>(format[i] - '0');
      ++i;
    }
    // A "." without digits is precision 0, so "%.s" takes a text and inserts nothing.
    bool has_precision = false;
    size_t precision = 0;
    if (i < format.size() && format[i] == '.') {
      has_precision = true;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = precision * 10 + static_cast<size_t>(format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    size_t verb_len = 1;
    auto lead = static_cast<unsigned char>(format[i]);
    if (lead >= 0xF0) {
      verb_len = 4;
    } else if (lead >= 0xE0) {
      verb_len = 3;
    } else if (lead >= 0xC0) {
      verb_len = 2;
    }
    // substr stops at the end of the format, so a rune cut short there cannot push i past it.
    std::string_view verb = format.substr(i, verb_len);
    i += verb.size();
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // An unknown verb uses up its text too: in "%d=%s" the key goes to %d and %s still gets the
    // value.
    std::string_view arg = args[next++];
    std::string text;
    if (verb == "s" || verb == "v") {
      text = std::string(has_precision ? FirstRunes(arg, precision) : arg);
    } else if (verb == "q") {
      text = pkg::value::Quote(has_precision ? FirstRunes(arg, precision) : arg);
    } else if (verb == "x" || verb == "X") {
      text = HexOf(arg, verb == "X");
    } else {
      out += "%!";
      out += verb;
      out += "(string=";
      out += arg;
      out += ')';
      continue;
    }
    // Counting runes pads "é" under "%-4s" with three spaces, not two.
    size_t runes = RuneCount(text);
    if (runes < width && !left) out.append(width - runes, ' ');
    out += text;
    if (runes < width && left) out.append(width - runes, ' ');
  }
  // Also reached after NOVERB, so a lone "%" reports both texts as extra.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += "string=";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

const re2::RE2& CleanPattern() {
  // A function-local static is initialized once even when several threads arrive together.
  static const re2::RE2 pattern{
      re2::StringPiece(kCleanPatternText.data(), kCleanPatternText.size())};
  return pattern;
}

}  // namespace zelk::nvutils::maps
