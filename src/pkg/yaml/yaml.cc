/*
 * Converts YAML text to JSON values. ToJSON tries the JSON parser first and, when that fails,
 * loads a YAML node tree and walks it with a Converter, which builds the nlohmann::json result.
 * Scalar values and map keys both pass through ResolveScalar, which picks a type from the tag or,
 * for untagged plain text, from its spelling through ResolvePlain. Errors travel as Result values;
 * ToJSON catches the exceptions of yaml-cpp and turns them into the same form.
 */
#include "pkg/yaml/yaml.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/base64/base64.h"
#include "pkg/json/json.h"

namespace zelk::pkg::yaml {
namespace {

constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";

// "tag:yaml.org,2002:int" and "!!int" both give "!!int"; other tags stay as written.
std::string ShortTag(std::string_view tag) {
  if (tag.substr(0, kLongPrefix.size()) == kLongPrefix) {
    return "!!" + std::string(tag.substr(kLongPrefix.size()));
  }
  return std::string(tag);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Unsigned integer with the platform's base-0 prefixes: 0b, 0o, 0x, and a leading 0 for octal.
bool ParseUintBase0(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" comes here too: its only character is removed and the empty rest reads as 0.
      // "017" gives 15, and "08" fails because 8 is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // Checked before multiplying: n * base + d fits exactly when n is at most (max - d) / base,
    // rounded down.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    n = n * base + d;
  }
  out = n;
  return true;
}

bool ParseIntBase0(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUintBase0(s, u)) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The magnitude of the smallest int64_t is one above the largest positive value, so
    // -9223372036854775808 is accepted, but it has no positive int64_t to negate and is written as
    // min().
    if (u > kMax + 1) return false;
    out = u == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u > kMax) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  // ResolvePlain asks this before parsing a text that begins with a digit or a sign, so only these
  // spellings become floats there: "1." and "+.5e3" match, "1e" lacks exponent digits and "1.2.3"
  // stops at the second point.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t d = 0;
    while (i < s.size() && IsDigit(s[i])) i++, d++;
    if (d == 0) return false;
  } else {
    size_t d = 0;
    while (i < s.size() && IsDigit(s[i])) i++, d++;
    if (d == 0) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && IsDigit(s[i])) i++;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = 0;
    while (i < s.size() && IsDigit(s[i])) i++, d++;
    if (d == 0) return false;
  }
  return i == s.size();
}

// Reads 1 to `max` digits at s[i]; false when there are none.
bool Digits(std::string_view s, size_t& i, size_t min, size_t max, int& out) {
  size_t n = 0;
  out = 0;
  // Stops at `max` even if more digits follow; the caller's next test then meets a digit where it
  // wants a separator or the end. The largest `max` in use is 9, which keeps `out` within an int.
  while (i < s.size() && n < max && IsDigit(s[i])) {
    out = out * 10 + (s[i] - '0');
    i++;
    n++;
  }
  return n >= min;
}

bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // Century years are leap years only when divisible by 400: 2000 has a February 29, 1900 has
  // none.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The timestamp forms a plain scalar may take: YYYY-M-D, optionally followed by "T", "t" or a
// blank and H:M:S with an optional fraction, and (after T or t) "Z" or a ±hh:mm zone.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int y, m, d;
  if (!Digits(s, i, 4, 4, y) || i >= s.size() || s[i] != '-') return false;
  i++;
  if (!Digits(s, i, 1, 2, m) || i >= s.size() || s[i] != '-') return false;
  i++;
  // The day must exist: 2024-02-30 fails here and ends as a string in ResolvePlain.
  if (!Digits(s, i, 1, 2, d) || !ValidDate(y, m, d)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  i++;
  int hh, mm, ss;
  if (!Digits(s, i, 1, 2, hh) || hh > 23 || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!Digits(s, i, 1, 2, mm) || mm > 59 || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!Digits(s, i, 1, 2, ss) || ss > 59) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    int frac;
    if (!Digits(s, i, 1, 9, frac)) return false;
  }
  // The blank form ends after the seconds or fraction, while the T form must go on with a zone:
  // "2024-01-02 03:04:05" and "2024-01-02T03:04:05Z" match, "2024-01-02T03:04:05" does not.
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  i++;
  int zh, zm;
  if (!Digits(s, i, 2, 2, zh) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!Digits(s, i, 2, 2, zm)) return false;
  return i == s.size() && zh <= 23 && zm <= 59;
}

// Scalars whose meaning a table fixes.
std::optional<Scalar> FromTable(std::string_view s) {
  // The match is exact in case, so "yes", "Yes" and "YES" are booleans and "yES" stays a string.
  // The empty text counts as null.
  static constexpr std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 3> kNaN = {".nan", ".NaN", ".NAN"};
  static constexpr std::array<std::string_view, 6> kInf = {".inf",  ".Inf",  ".INF",
                                                           "+.inf", "+.Inf", "+.INF"};
  static constexpr std::array<std::string_view, 3> kNegInf = {"-.inf", "-.Inf", "-.INF"};
  auto in = [&](const auto& list) {
    for (auto w : list) {
      if (w == s) return true;
    }
    return false;
  };
  if (in(kTrue)) return Scalar{"!!bool", true};
  if (in(kFalse)) return Scalar{"!!bool", false};
  if (in(kNull)) return Scalar{"!!null", std::monostate{}};
  if (in(kNaN)) return Scalar{"!!float", std::numeric_limits<double>::quiet_NaN()};
  if (in(kInf)) return Scalar{"!!float", std::numeric_limits<double>::infinity()};
  if (in(kNegInf)) return Scalar{"!!float", -std::numeric_limits<double>::infinity()};
  return std::nullopt;
}

// Resolution of an untagged plain scalar (and of a tagged one before its tag is checked).
Scalar ResolvePlain(std::string_view in, bool timestamps) {
  // The first character decides which readings are tried: 'D' (digit) and 'S' (sign) for numbers
  // and dates, '.' for a float, 'M' for the table only, and 0 for none, which makes the text a
  // string at once. Empty text keeps 'N', so the table can turn it into null.
  char hint = 'N';
  if (!in.empty()) {
    char c = in[0];
    if (c == '+' || c == '-') {
      hint = 'S';
    } else if (IsDigit(c)) {
      hint = 'D';
    } else if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) {
      hint = 'M';
    } else if (c == '.') {
      hint = '.';
    } else {
      hint = 0;
    }
  }
  if (hint == 0) return Scalar{"!!str", std::string(in)};
  if (auto t = FromTable(in)) return *t;
  if (hint == '.') {
    double f;
    if (json::ParseFloat64(in, f)) return Scalar{"!!float", f};
  } else if (hint == 'D' || hint == 'S') {
    if (timestamps && IsTimestamp(in)) return Scalar{"!!timestamp", std::string(in)};
    std::string plain;
    plain.reserve(in.size());
    // Underscores may group digits, so "1_000" is 1000. When no number results, the string
    // returned at the end is `in` with its underscores.
    for (char c : in) {
      if (c != '_') plain += c;
    }
    int64_t i;
    if (ParseIntBase0(plain, i)) return Scalar{"!!int", i};
    uint64_t u;
    // The signed reading comes first, so uint64_t is used only for values above the int64_t
    // maximum. Integers too large for both are tried as floats.
    if (ParseUintBase0(plain, u)) return Scalar{"!!int", u};
    double f;
    if (YamlStyleFloat(plain) && json::ParseFloat64(plain, f)) return Scalar{"!!float", f};
    // Binary is read by the prefix rules above already; nothing else remains.
  }
  return Scalar{"!!str", std::string(in)};
}

// Tags whose text ResolveScalar goes on to interpret or check. Apart from !!binary, a scalar with
// another tag, such as "!point", keeps that tag and its raw text.
bool Resolvable(std::string_view tag) {
  return tag.empty() || tag == "!!str" || tag == "!!bool" || tag == "!!int" || tag == "!!float" ||
         tag == "!!null" || tag == "!!timestamp";
}

Result<std::string> DecodeBase64(std::string_view in) {
  auto out = base64::DecodeStd(in);
  if (!out) return Fail("yaml: !!binary value contains invalid base64 data");
  return out;
}

// Go's strconv.FormatFloat(f, 'g', -1, 32): the text map keys that are floats take.
std::string FormatKeyFloat(double d) {
  // As keys, NaN and the infinities take their YAML spelling; as values, ScalarToJSON refuses
  // them.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // Narrowing comes first, so 1.23456789 gives "1.2345679", and a double too small for a float
  // counts as 0 in the next line.
  float f = static_cast<float>(d);
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  std::string out;
  if (f < 0) {
    out += '-';
    f = -f;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string digits;
  const char* p = buf;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits += *p;
    p++;
  }
  int exp = 0;
  if (p < r.ptr) {
    p++;
    bool neg = *p == '-';
    p++;
    std::from_chars(p, r.ptr, exp);
    if (neg) exp = -exp;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;
  // The same limits as the shortest 'g' form in pkg/value: 100000 stays plain and 1e6 becomes
  // "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // 0.0001 has the digit "1" and dp -3, so three zeros go between "0." and the 1.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string MarkText(const YAML::Mark& mark) {
  if (mark.is_null()) return "yaml: ";
  // yaml-cpp counts lines and columns from 0, the message from 1.
  return fmt::format("yaml: line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Walks one document. The count of visited nodes runs over the whole walk and is not reset, so
// each document needs a Converter of its own.
class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  Result<nlohmann::json> Convert(const YAML::Node& n, size_t depth) {
    // An alias shares the node it refers to and is converted again at each use, so the count
    // measures the expanded size.
    if (++visited_ > budget_) return Fail("yaml: document contains excessive aliasing");
    if (depth > 10000) return Fail("yaml: exceeded max depth of 10000");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nlohmann::json(nullptr);
      case YAML::NodeType::Scalar: {
        auto s = ResolveNode(n);
        if (!s) return Unexpected(std::move(s.error()));
        return ScalarToJSON(*s);
      }
      case YAML::NodeType::Sequence: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : n) {
          auto v = Convert(e, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        nlohmann::json out = nlohmann::json::object();
        if (auto r = AddMapping(n, out, depth); !r) return Unexpected(std::move(r.error()));
        return out;
      }
    }
    return nlohmann::json(nullptr);
  }

 private:
  static Result<Scalar> ResolveNode(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    // yaml-cpp marks an untagged plain scalar with "?" and an untagged quoted one with "!". This
    // is what makes true a boolean and "true" a string.
    if (tag == "?") return ResolveScalar(n.Scalar(), true, "");
    if (tag == "!" || tag.empty()) return ResolveScalar(n.Scalar(), false, "");
    return ResolveScalar(n.Scalar(), true, tag);
  }

  static Result<nlohmann::json> ScalarToJSON(const Scalar& s) {
    return std::visit(
        [](const auto& v) -> Result<nlohmann::json> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return nlohmann::json(nullptr);
          } else if constexpr (std::is_same_v<V, double>) {
            // JSON has no such numbers, and nlohmann::json would write them as null without an
            // error.
            if (std::isnan(v)) return Fail("json: unsupported value: NaN");
            if (std::isinf(v))
              return Fail(v > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
            return nlohmann::json(v);
          } else {
            return nlohmann::json(v);
          }
        },
        s.value);
  }

  static bool IsMergeKey(const YAML::Node& k) {
    // A quoted "<<" carries the tag "!" and stays an ordinary key.
    return k.IsScalar() && k.Scalar() == "<<" && (k.Tag() == "?" || ShortTag(k.Tag()) == "!!merge");
  }

  Result<std::string> KeyText(const YAML::Node& k) {
    if (k.IsNull()) return Fail(MarkText(k.Mark()) + "unsupported map key: null");
    if (!k.IsScalar()) return Fail(MarkText(k.Mark()) + "invalid map key: a list or a map");
    // Keys are resolved like values and then written as text, since JSON keys are strings: 0x10
    // becomes "16" and yes becomes "true", so 1 and "1" in one mapping name the same key.
    auto s = ResolveNode(k);
    if (!s) return Unexpected(std::move(s.error()));
    return std::visit(
        [&](const auto& v) -> Result<std::string> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return Fail(MarkText(k.Mark()) + "unsupported map key: null");
          } else if constexpr (std::is_same_v<V, bool>) {
            return std::string(v ? "true" : "false");
          } else if constexpr (std::is_same_v<V, double>) {
            return FormatKeyFloat(v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return v;
          } else {
            return std::to_string(v);
          }
        },
        s->value);
  }

  // Adds the pairs of mapping `n` to `out`: later keys replace earlier ones, and a merge key
  // adds the pairs of the mappings it names (earlier mappings of a merge list win).
  Result<void> AddMapping(const YAML::Node& n, nlohmann::json& out, size_t depth) {
    for (const auto& kv : n) {
      const YAML::Node& k = kv.first;
      const YAML::Node& v = kv.second;
      if (IsMergeKey(k)) {
        auto r = Merge(v, out, depth);
        if (!r) return r;
        continue;
      }
      auto key = KeyText(k);
      if (!key) return Unexpected(std::move(key.error()));
      auto value = Convert(v, depth + 1);
      if (!value) return Unexpected(std::move(value.error()));
      out[*key] = std::move(*value);
    }
    return {};
  }

  Result<void> Merge(const YAML::Node& v, nlohmann::json& out, size_t depth) {
    const auto want =
        Fail(MarkText(v.Mark()) + "map merge requires map or sequence of maps as the value");
    if (v.IsMap()) return AddMapping(v, out, depth + 1);
    if (!v.IsSequence()) return want;
    // All elements are checked before the first is added, so a list with a wrong element adds
    // nothing.
    for (size_t i = v.size(); i-- > 0;) {
      if (!v[i].IsMap()) return want;
    }
    // Runs from last to first because AddMapping overwrites: for [{a: 1}, {a: 2}] it writes 2 and
    // then 1, which leaves the first mapping's value.
    for (size_t i = v.size(); i-- > 0;) {
      auto r = AddMapping(v[i], out, depth + 1);
      if (!r) return r;
    }
    return {};
  }

  size_t budget_;
  size_t visited_ = 0;
};

}  // namespace

// A tag outranks the spelling, and `plain` matters only for a scalar without one. Long and short
// tags are treated alike because the tag is shortened first.
Result<Scalar> ResolveScalar(std::string_view text, bool plain, std::string_view tag) {
  std::string want = ShortTag(tag);
  if (want.empty() && !plain) return Scalar{"!!str", std::string(text)};
  if (want == "!!binary") {
    auto b = DecodeBase64(text);
    if (!b) return Unexpected(std::move(b.error()));
    return Scalar{"!!str", std::move(*b)};
  }
  if (!Resolvable(want)) return Scalar{want, std::string(text)};
  // Returned before any reading of the text, so !!str 12 stays "12".
  if (want == "!!str") return Scalar{"!!str", std::string(text)};
  // Dates are looked for only without a tag or under !!timestamp; under another tag such a text
  // resolves to a string.
  Scalar s = ResolvePlain(text, want.empty() || want == "!!timestamp");
  if (want.empty() || want == s.tag) return s;
  // An integer is accepted where a float is asked for, so !!float 3 gives 3.0. The other way round
  // fails: !!int 3.5 ends in the error below.
  if (want == "!!float" && s.tag == "!!int" && std::holds_alternative<int64_t>(s.value)) {
    return Scalar{"!!float", static_cast<double>(std::get<int64_t>(s.value))};
  }
  return Fail(fmt::format("yaml: cannot decode {} `{}` as a {}", s.tag, text, want));
}

Result<nlohmann::json> ToJSON(std::string_view text) {
  // A JSON document reads the same either way; the JSON reader is much faster.
  if (auto j = json::Parse(text); j.has_value()) return j;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(MarkText(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  // Aliases may repeat a subtree many times; bound the expanded size by the document's size.
  size_t budget = std::max<size_t>(1'000'000, text.size() * 100);
  try {
    // The budget is 1,000,000 nodes for texts up to 10,000 bytes and 100 nodes for each byte of
    // longer ones.
    return Converter(budget).Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return Fail(MarkText(e.mark) + e.msg);
  }
}

// The text is written from the parsed tree even when the input was JSON already.
Result<std::string> ToJSONText(std::string_view text) {
  auto v = ToJSON(text);
  if (!v) return Unexpected(std::move(v.error()));
  return json::Marshal(*v);
}

}  // namespace zelk::pkg::yaml
