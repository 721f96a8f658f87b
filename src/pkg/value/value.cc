/*
 * Turns dynamically typed values into Go's text forms. Sprint, SprintPlus and SprintSharp enter
 * the recursive Print with different modes; it descends through lists, maps and records, orders
 * map entries with KeyLess and hands floats to FormatFloat. FormatFloat mostly works in two
 * stages: it gets the decimal digits and the position of the point, then FmtE or FmtF lays them
 * out. Values hold their containers through shared pointers to const data, so copies of a value
 * share one list, map or record.
 */
#include "pkg/value/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/duration/duration.h"

namespace zelk::pkg::value {
namespace {

// AsList, AsMap and AsRecord return references, so for a value of another kind they need an empty
// object that outlives the call. A function-local static does.
const List& EmptyList() {
  static const List kEmpty;
  return kEmpty;
}
const Map& EmptyMap() {
  static const Map kEmpty;
  return kEmpty;
}
const Record& EmptyRecord() {
  static const Record kEmpty;
  return kEmpty;
}

// Decimal digits and decimal-point position of |f|: value = 0.d1d2d3... * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// The fewest digits that read back as the same float of `bit_size` bits (32 or 64).
Digits ShortestDigits(double f, int bit_size) {
  char buf[64];
  // The cast to float picks the overload that needs only enough digits for 32 bits: 1.1f held in a
  // double gives "1.1e+00" here, not the longer digits of the widened value.
  auto r = bit_size == 32
               ? std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(f)),
                               std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits out;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; i++) {
    if (s[i] != '.') out.d += s[i];
  }
  int exp = 0;
  // std::from_chars takes a leading minus but no plus, so a plus after the 'e' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // The text has one digit before its point and Digits has none, so dp is one more than the
  // exponent: "1.5e+00" gives the digits "15" and dp 1.
  out.dp = exp + 1;
  // Zero becomes an empty digit string, which FmtE and FmtF both write as a 0.
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  }
  return out;
}

// Rounds |f| to `sig` significant digits and keeps trailing zeros: 3.14159 with 3 gives "314" and
// dp 1. Zero keeps its digits too, as "000" with dp 1, unlike in ShortestDigits.
Digits PrecisionDigits(double f, int sig) {
  if (sig < 1) sig = 1;
  char buf[512];
  auto r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific, sig - 1);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits out;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; i++) {
    if (s[i] != '.') out.d += s[i];
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out.dp = exp + 1;
  return out;
}

// Writes one digit, `prec` more after the point and an exponent of at least two digits. The digits
// "123456789" with dp 9 and prec 8 have the exponent 9 - 1 and give "1.23456789e+08".
std::string FmtE(bool neg, const Digits& digs, int prec, char fmt) {
  std::string out;
  if (neg) out += '-';
  out += digs.d.empty() ? '0' : digs.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(digs.d.size()), prec + 1);
    for (; i < m; i++) out += digs.d[static_cast<size_t>(i)];
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  int exp = digs.d.empty() ? 0 : digs.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Does not round, so the callers pass a `prec` that covers the digits. Positions outside the
// stored digits are written as 0: for 0.0001 the digits are "1" with dp -3 and prec 4, so j runs
// from -3 to 0 and only the last place takes the 1.
std::string FmtF(bool neg, const Digits& digs, int prec) {
  std::string out;
  if (neg) out += '-';
  int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    int m = std::min(nd, digs.dp);
    out.append(digs.d, 0, static_cast<size_t>(m));
    for (; m < digs.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      int j = digs.dp + i - 1;
      out += (j < 0 || j >= nd) ? '0' : digs.d[static_cast<size_t>(j)];
    }
  }
  return out;
}

bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return r <= 0x10FFFF;
}

// Decodes one UTF-8 rune at s[i]; returns its length (0 for an invalid byte).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n = 0;
  // The smallest rune that needs n bytes. A smaller result is an overlong form and is refused
  // below, so the bytes C0 80 do not pass as rune 0.
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text would otherwise be read past that end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

enum class Mode { kPlain, kPlus, kSharp };

// Declared ahead because Print and KeyLess call each other: Print sorts map entries with KeyLess,
// which compares keys that are lists, maps or records by their printed text.
std::string Print(const Value& v, Mode mode, bool top);

// A float and a double are both held as a double, so the type name tells which width the shortest
// digits must satisfy.
std::string PrintFloat(const Value& v) {
  return FormatFloat(v.AsFloat(), 'g', -1, v.type_name() == "float32" ? 32 : 64);
}

// Ordering of map keys as the original printer sorts them.
bool KeyLess(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Keys of different kinds are grouped in the order of the Kind enumerators, so reordering those
  // changes how mixed maps print.
  if (a.kind() != b.kind()) return static_cast<int>(a.kind()) < static_cast<int>(b.kind());
  switch (a.kind()) {
    case K::kBool:
      return !a.AsBool() && b.AsBool();
    case K::kInt:
      return a.AsInt() < b.AsInt();
    case K::kUint:
      return a.AsUint() < b.AsUint();
    case K::kFloat:
      return a.AsFloat() < b.AsFloat();
    case K::kString:
    case K::kStringer:
    case K::kError:
      return a.AsString() < b.AsString();
    default:
      return Print(a, Mode::kPlain, true) < Print(b, Mode::kPlain, true);
  }
}

std::string Print(const Value& v, Mode mode, bool top) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNil:
      return mode == Mode::kSharp ? "<nil>" : "<nil>";
    case K::kBool:
      return v.AsBool() ? "true" : "false";
    case K::kInt:
      return std::to_string(v.AsInt());
    case K::kUint:
      if (mode == Mode::kSharp && v.type_name() == "uint8") return std::to_string(v.AsUint());
      return std::to_string(v.AsUint());
    case K::kFloat:
      return PrintFloat(v);
    case K::kString:
      return mode == Mode::kSharp ? Quote(v.AsString()) : v.AsString();
    case K::kStringer:
    case K::kError:
      return v.AsString();
    case K::kList: {
      std::string out;
      if (mode == Mode::kSharp) {
        // Appended piece by piece: GCC 12 warns wrongly about a chain of + here.
        const std::string_view elem =
            v.type_name() == "list" ? std::string_view("interface {}") : v.type_name();
        // The default type name "list" opens as "[]interface {}{"; another name is taken as the
        // element type, so "string" opens as "[]string{".
        out.append("[]").append(elem).append("{");
      } else {
        out.push_back('[');
      }
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += mode == Mode::kSharp ? ", " : " ";
        first = false;
        out += Print(e, mode, false);
      }
      out += mode == Mode::kSharp ? "}" : "]";
      return out;
    }
    case K::kMap: {
      std::vector<const std::pair<Value, Value>*> entries;
      for (const auto& e : v.AsMap()) entries.push_back(&e);
      // Sorting pointers leaves the shared const map in its own order and copies no value. The
      // sort is stable, so entries with equal keys, which a Map can hold, print in insertion
      // order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](auto* a, auto* b) { return KeyLess(a->first, b->first); });
      std::string out = mode == Mode::kSharp ? "map[string]interface {}{" : "map[";
      bool first = true;
      for (const auto* e : entries) {
        if (!first) out += mode == Mode::kSharp ? ", " : " ";
        first = false;
        out += Print(e->first, mode, false);
        out += ':';
        out += Print(e->second, mode, false);
      }
      out += mode == Mode::kSharp ? "}" : "]";
      return out;
    }
    case K::kRecord: {
      const Record& r = v.AsRecord();
      std::string out;
      if (r.pointer && (top || mode == Mode::kSharp)) out += '&';
      if (r.pointer && !top && mode != Mode::kSharp) {
        // Nested pointers print as addresses in the original; their contents are more useful.
        out += '&';
      }
      if (mode == Mode::kSharp) out += r.type_name;
      out += '{';
      bool first = true;
      for (const auto& f : r.fields) {
        if (!first) out += mode == Mode::kSharp ? ", " : " ";
        first = false;
        if (mode != Mode::kPlain) {
          out += f.name;
          out += ':';
        }
        out += Print(f.value, mode, false);
      }
      out += '}';
      return out;
    }
  }
  return "";
}

}  // namespace

// s_ receives the error's text, so Print and KeyLess read an error through AsString, while AsError
// points to the copy held by err_.
Value::Value(const Error& e)
    : kind_(Kind::kError),
      s_(e.Text()),
      err_(std::make_shared<const Error>(e)),
      type_("*errors.errorString") {}
Value::Value(List l)
    : kind_(Kind::kList), list_(std::make_shared<const List>(std::move(l))), type_("list") {}
Value::Value(Map m)
    : kind_(Kind::kMap), map_(std::make_shared<const Map>(std::move(m))), type_("map") {}
// type_ is copied from r before the body moves r. In the initializer list record_ would be set
// first, as members are initialized in the order of their declaration, and type_ would then read a
// moved-from record.
Value::Value(Record r) : kind_(Kind::kRecord), type_(r.type_name) {
  record_ = std::make_shared<const Record>(std::move(r));
}
Value::Value(std::chrono::nanoseconds d)
    : kind_(Kind::kStringer), s_(duration::Format(d.count())), type_("time.Duration") {}

Value Value::Stringer(std::string text, std::string type_name) {
  Value v;
  v.kind_ = Kind::kStringer;
  v.s_ = std::move(text);
  v.type_ = std::move(type_name);
  return v;
}

// Kind and content stay as they are. Print reads the name for the width of a float and for the
// element type of a %#v list.
Value Value::Named(Value v, std::string type_name) {
  v.type_ = std::move(type_name);
  return v;
}

const List& Value::AsList() const { return list_ ? *list_ : EmptyList(); }
const Map& Value::AsMap() const { return map_ ? *map_ : EmptyMap(); }
const Record& Value::AsRecord() const { return record_ ? *record_ : EmptyRecord(); }

std::string Sprint(const Value& v) { return Print(v, Mode::kPlain, true); }
std::string SprintPlus(const Value& v) { return Print(v, Mode::kPlus, true); }
std::string SprintSharp(const Value& v) { return Print(v, Mode::kSharp, true); }
std::string TypeName(const Value& v) { return v.type_name(); }

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // Only the one bad byte is consumed and decoding starts afresh at the next, so C2 followed by
    // 'A' gives \xc2 and then a plain A.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
            out += buf;
          } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
            out += buf;
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // unsigned char keeps bytes from 0x80 up positive; with a signed char the shift would give a
  // negative index.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string SprintOperands(const std::vector<Value>& operands) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < operands.size(); i++) {
    bool is_string = operands[i].kind() == Value::Kind::kString;
    // Only kString counts as text, so an error or a stringer is spaced like a number. The operands
    // 1, 2, "a", 3 give "1 2a3".
    if (i > 0 && !is_string && !prev_string) out += ' ';
    out += Sprint(operands[i]);
    prev_string = is_string;
  }
  return out;
}

std::string SprintlnOperands(const std::vector<Value>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); i++) {
    if (i > 0) out += ' ';
    out += Sprint(operands[i]);
  }
  return out;
}

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  // NaN and the infinities leave first, since to_chars writes them without the 'e' that the digit
  // functions search for.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // signbit also catches negative zero, which prints as "-0"; the digits themselves are taken from
  // |f|.
  bool neg = std::signbit(f);
  bool shortest = prec < 0;
  Digits digs;
  char lower = static_cast<char>(fmt | 0x20);
  if (shortest) {
    digs = ShortestDigits(f, bit_size);
  } else if (lower == 'e') {
    digs = PrecisionDigits(f, prec + 1);
  } else if (lower == 'f') {
    // Round at `prec` places after the point.
    char buf[512];
    // How many significant digits this takes depends on the size of f, so to_chars rounds at the
    // fixed place and its text is used directly.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::fixed, prec);
    std::string s(buf, static_cast<size_t>(r.ptr - buf));
    return (neg ? "-" : "") + s;
  } else {
    if (prec == 0) prec = 1;
    digs = PrecisionDigits(f, prec);
  }
  int nd = static_cast<int>(digs.d.size());
  if (lower == 'e') {
    return FmtE(neg, digs, shortest ? std::max(nd - 1, 0) : prec, fmt == 'E' ? 'E' : 'e');
  }
  if (lower == 'f') return FmtF(neg, digs, std::max(nd - digs.dp, 0));
  // 'g'
  int eprec = shortest ? 6 : prec;
  // 100 with prec 3 has the digits "100", cut here to "1" while dp stays 3, so FmtF fills the
  // zeros back in and writes "100".
  if (!shortest) {
    // Drop trailing zeros the fixed precision produced.
    while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
    nd = static_cast<int>(digs.d.size());
    if (eprec > nd && nd >= digs.dp) eprec = nd;
  }
  if (nd == 0) {
    digs.dp = 0;
  }
  int exp = digs.dp - 1;
  // In the shortest form 123456 has exponent 5 and stays plain, while 1e6 has exponent 6 and
  // becomes "1e+06".
  if (nd > 0 && (exp < -4 || exp >= eprec)) {
    return FmtE(neg, digs, nd - 1, fmt == 'G' ? 'E' : 'e');
  }
  return FmtF(neg, digs, std::max(nd - digs.dp, 0));
}

}  // namespace zelk::pkg::value
