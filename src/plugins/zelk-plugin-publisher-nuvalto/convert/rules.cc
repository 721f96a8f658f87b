/*
 * Reads integers and floats out of text and replaces characters that may not appear in names, tag
 * names and tag values. The two number readers walk the text themselves to handle signs, base
 * prefixes and underscores, and share one underscore check; the float reader then leaves the exact
 * decimal or binary conversion to std::from_chars. The cleaners all run through one routine driven
 * by a constant table of permitted bytes, and length limits are applied before cleaning. Nothing
 * here keeps state between calls.
 */
#include "plugins/zelk-plugin-publisher-nuvalto/convert/rules.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::plugins::nuvalto::convert {

namespace {

// Folds ASCII letters only and ignores the locale; any other byte comes back unchanged.
constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(char c) { return IsDecimal(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }
// The 99 is larger than any base in use, so a caller's "digit >= base" test rejects non-digits
// without a separate case. Letters run on to 35 for the same reason.
constexpr int DigitValue(char c) {
  if (IsDecimal(c)) return c - '0';
  char l = Lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// "_" only between two digits, or between a base prefix and a digit; the sign is allowed in
// front.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1" through.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    // Letters a to f are digits only after "0x". In "1e_5" the "e" therefore sets "!" and the
    // underscore after it is refused.
    if (IsDecimal(c) || (hex && IsHex(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Only s is folded, so word must be given in lower case.
bool HasPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    if (Lower(s[i]) != word[i]) return false;
  }
  return true;
}

// "inf", "infinity" (optionally signed) and "nan", any case, as the whole text.
std::optional<double> Special(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    // A signed text skips the "nan" branch, so "+nan" finds no match here and later fails as a
    // number without digits.
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && HasPrefixFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  if ((rest.size() == 3 && HasPrefixFold(rest, "inf")) ||
      (rest.size() == 8 && HasPrefixFold(rest, "infinity"))) {
    return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

Error SyntaxError(std::string_view text) {
  return Errorf("parsing {}: invalid syntax", pkg::value::Quote(text));
}

// Characters kept by each rule.
struct CharTable {
  std::array<bool, 256> ok{};
};

// Bytes from 0x80 up are never set, so every non-ASCII character is replaced under either table.
constexpr CharTable MakeTable(std::string_view extra) {
  CharTable t;
  for (int c = 'A'; c <= 'Z'; c++) t.ok[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t.ok[c] = true;
  for (int c = '0'; c <= '9'; c++) t.ok[c] = true;
  // The cast matters where char is signed: a negative value would index outside the table.
  for (char c : std::string_view("._:-")) t.ok[static_cast<unsigned char>(c)] = true;
  for (char c : extra) t.ok[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr CharTable kNameChars = MakeTable("");
// Tag values also keep slash, backslash and space: "a/b\c d" stays as it is, while "a|b" becomes
// "a_b".
constexpr CharTable kTagValueChars = MakeTable("/\\ ");

// The length of the clean start of `text`.
size_t CleanPrefix(std::string_view text, const CharTable& table) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Four bytes a step with one branch; the texts are short and mostly clean.
  for (; i + 4 <= n; i += 4) {
    // A bad byte in the group only ends this loop; the byte loop below finds its exact place, so
    // "ab|d" gives 2.
    if (!(table.ok[p[i]] & table.ok[p[i + 1]] & table.ok[p[i + 2]] & table.ok[p[i + 3]])) break;
  }
  while (i < n && table.ok[p[i]]) i++;
  return i;
}

void AppendCleaned(std::string& out, std::string_view text, const CharTable& table) {
  size_t clean = CleanPrefix(text, table);
  out.append(text.data(), clean);
  size_t i = clean;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (table.ok[c]) {
      out.push_back(static_cast<char>(c));
      i++;
    } else if (c < 0x80) {
      out.push_back('_');
      i++;
    } else {
      size_t size = 1;
      // Sets size to the length of the whole character, so "é", two bytes in UTF-8, becomes one
      // "_" and not two.
      pkg::stringutils::DecodeRune(text.substr(i), size);
      out.push_back('_');
      i += size;
    }
  }
}

std::string Cleaned(std::string_view text, const CharTable& table) {
  if (CleanPrefix(text, table) == text.size()) return std::string(text);
  std::string out;
  // Enough for the result, since a replacement is never longer than what it replaces.
  out.reserve(text.size());
  AppendCleaned(out, text, table);
  return out;
}

}  // namespace

std::optional<int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  // Kept with its base prefix, because the underscore check needs to see the prefix that is
  // stripped below.
  const std::string_view unsigned_text = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" is taken as octal and fails on
    // the "x", while "0" alone leaves no digits to read and gives 0.
    char p = s.size() >= 3 ? Lower(s[1]) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal: "010" is 8, and "08" is refused because 8 is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    auto d = static_cast<uint64_t>(DigitValue(c));
    if (d >= base) return std::nullopt;
    // Tested before multiplying: n * base + d fits exactly when n is at most (kMax - d) / base, so
    // the next line cannot wrap.
    if (n > (kMax - d) / base) return std::nullopt;
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(unsigned_text)) return std::nullopt;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (n > kMinMagnitude) return std::nullopt;
    // The magnitude 2^63 has no positive int64 form, so it cannot take the negation below.
    if (n == kMinMagnitude) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(n);
  }
  if (n >= kMinMagnitude) return std::nullopt;
  return static_cast<int64_t>(n);
}

Result<double> ParseFloat(std::string_view text) {
  if (auto special = Special(text)) return *special;
  std::string_view s = text;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    i++;
  }
  bool hex = false;
  // Something must follow "0x"; otherwise the "0" is read as decimal and the leftover "x" fails
  // the whole-text check.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // The number without its sign, prefix and underscores, as std::from_chars reads it; long
  // mantissas fall back to a heap buffer.
  std::string clean;
  clean.reserve(s.size());
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  // The position of the first non-zero digit relative to the point, in digits: 3 for 123.4, -2
  // for 0.001. Only its sign matters when a value does not fit.
  int64_t order = 0;
  bool saw_nonzero = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      clean.push_back('.');
      continue;
    }
    if (hex ? IsHex(c) : IsDecimal(c)) {
      saw_digits = true;
      // Set before the two counting lines, so the first non-zero digit counts itself before the
      // point and is not counted after it.
      if (c != '0') saw_nonzero = true;
      if (!saw_dot && saw_nonzero) order++;
      if (saw_dot && !saw_nonzero) order--;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!saw_digits) return Unexpected(SyntaxError(text));
  int64_t exponent = 0;
  // "e" is itself a hexadecimal digit, so hexadecimal floats mark the exponent with "p".
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean.push_back(exp_char);
    i++;
    if (i >= s.size()) return Unexpected(SyntaxError(text));
    int64_t exp_sign = 1;
    if (s[i] == '+') {
      i++;
    } else if (s[i] == '-') {
      clean.push_back('-');
      exp_sign = -1;
      i++;
    }
    if (i >= s.size() || !IsDecimal(s[i])) return Unexpected(SyntaxError(text));
    for (; i < s.size() && (IsDecimal(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(s[i]);
      // Stops growing once it reaches a billion, so a very long exponent cannot overflow; beyond
      // that only the sign of the sum below matters.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    exponent *= exp_sign;
  } else if (hex) {
    // A hexadecimal float must have an exponent, so "0x4" is refused here.
    return Unexpected(SyntaxError(text));
  }
  if (i != s.size()) return Unexpected(SyntaxError(text));
  if (underscores && !UnderscoreOK(s)) return Unexpected(SyntaxError(text));

  double v = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars moves ptr past the number even when the value is out of range, so this check can
  // come before the range check.
  if (ptr != clean.data() + clean.size()) return Unexpected(SyntaxError(text));
  if (ec == std::errc::result_out_of_range) {
    // Hexadecimal digits count four bits each, the exponent counts bits.
    int64_t magnitude = hex ? order * 4 + exponent : order + exponent;
    // Too large is an error, too small becomes zero: "1e400" gives 1 + 400 = 401 and fails,
    // "1e-400" gives 1 - 400 = -399 and yields 0.
    if (magnitude > 0) {
      return Unexpected(Errorf("parsing {}: value out of range", pkg::value::Quote(text)));
    }
    v = 0;
  } else if (ec != std::errc()) {
    return Unexpected(SyntaxError(text));
  }
  return negative ? -v : v;
}

void AppendCleanName(std::string& out, std::string_view text) {
  AppendCleaned(out, text, kNameChars);
}

std::string CleanName(std::string_view text) { return Cleaned(text, kNameChars); }

std::string CleanTagName(std::string_view text) {
  // The cut counts bytes and comes first; cleaning never lengthens a text, so the result stays
  // within the limit.
  return Cleaned(text.substr(0, kMaxTagNameBytes), kNameChars);
}

void AppendCleanTagName(std::string& out, std::string_view text) {
  AppendCleaned(out, text.substr(0, kMaxTagNameBytes), kNameChars);
}

std::string CleanTagValue(std::string_view text) {
  if (text.size() <= kMaxTagValueBytes) return Cleaned(text, kTagValueChars);
  std::string out;
  AppendCleanTagValue(out, text);
  return out;
}

void AppendCleanTagValue(std::string& out, std::string_view text) {
  if (text.size() <= kMaxTagValueBytes) {
    AppendCleaned(out, text, kTagValueChars);
    return;
  }
  out.reserve(out.size() + kMaxTagValueBytes);
  // Leaves room for the three dots, so the cleaned value with its ending never exceeds
  // kMaxTagValueBytes.
  AppendCleaned(out, text.substr(0, kMaxTagValueBytes - 3), kTagValueChars);
  out.append("...");
}

}  // namespace zelk::plugins::nuvalto::convert
