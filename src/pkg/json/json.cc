/*
 * Parses JSON text into nlohmann::json trees, keeping numbers as raw source text, as native
 * integers or as doubles. The parser builds the tree in one pass; helpers then classify, convert
 * or print the numbers in it. A raw number is stored as a binary value with a special subtype, so
 * code that walks a tree has to ask IsNumber or IsRawNumber before treating a binary node as data.
 * Integers and floats that overflow are refused, while floats too small become zero. The number
 * parsers leave their out parameter untouched when they return false.
 */
#include "pkg/json/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/json/internal.h"
#include "pkg/value/value.h"

namespace zelk::pkg::json {
namespace {

// Counts open arrays and objects: 10000 nested brackets pass and the next one is an error.
constexpr size_t kMaxDepth = 10000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// 'x' as reader errors quote a byte: the byte read as a Latin-1 character, in %q style.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  internal::AppendRune(s, c);
  std::string q = value::Quote(s);
  std::string_view inner(q);
  return fmt::format("'{}'", inner.substr(1, inner.size() - 2));
}

// Checks that `s` is a decimal number: [+-] digits [. digits] [eE [+-] digits], with at least one
// mantissa digit; returns the part without the sign.
bool DecimalShape(std::string_view s, bool& negative, std::string_view& body) {
  // Looser than the JSON grammar: +1, .5, 5. and 01 all pass. body is a view into s and is set
  // even when the check fails.
  size_t i = 0;
  negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    i++;
  }
  body = s.substr(i);
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++, digits++;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t ed = 0;
    while (i < s.size() && IsDigit(s[i])) i++, ed++;
    if (ed == 0) return false;
  }
  return i == s.size();
}

// Whether an out-of-range decimal is too large (true) or too small (false) in magnitude.
bool Overflows(std::string_view body) {
  // body must have passed DecimalShape, since the exponent loop takes each remaining byte as a
  // digit and the byte after the e is read without a bounds check.
  size_t i = 0;
  long point = 0;  // digits before the decimal point, counted from the first non-zero digit
  bool seen = false;
  long lead_frac_zeros = 0;
  while (i < body.size() && IsDigit(body[i])) {
    if (body[i] != '0') seen = true;
    if (seen) point++;
    i++;
  }
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && IsDigit(body[i])) {
      if (!seen && body[i] == '0') lead_frac_zeros++;
      if (body[i] != '0') seen = true;
      i++;
    }
  }
  long exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    bool neg = false;
    if (body[i] == '+' || body[i] == '-') neg = body[i++] == '-';
    while (i < body.size()) {
      // The cap keeps a very long exponent from overflowing even a 32-bit long: exp stays below
      // 1e9.
      if (exp < 100000000) exp = exp * 10 + (body[i] - '0');
      i++;
    }
    if (neg) exp = -exp;
  }
  // The sum is the number of digits before the point once the exponent is applied. For 1e400 it is
  // 1 + 400 = 401, so too large; for 1e-400 it is 1 - 400 = -399, so too small; for 0.001e-400 it
  // is -2 - 400 = -402.
  long magnitude = (point > 0 ? point : -lead_frac_zeros) + exp;
  return magnitude > 0;
}

// Shared by both float widths. The shape is checked first because from_chars would also take inf
// and nan, and the sign is removed because from_chars rejects a leading plus.
template <typename F>
bool ParseFloatT(std::string_view text, F& out) {
  bool negative;
  std::string_view body;
  if (!DecimalShape(text, negative, body)) return false;
  F v{};
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return false;
  // from_chars reports overflow and underflow with the same code and leaves v alone, so the text
  // decides: 1e400 fails, 1e-400 is read as 0.
  if (r.ec == std::errc::result_out_of_range) {
    if (Overflows(body)) return false;
    v = 0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  if (std::isinf(v)) return false;
  // Applying the sign last keeps negative zero: -0 gives -0.0.
  out = negative ? -v : v;
  return true;
}

// Gives the type name used in error texts. A raw number is a binary value inside but must be
// called number, or messages would differ with the number mode.
std::string_view TypeWord(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return "bool";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return "number";
    case T::string:
      return "string";
    case T::array:
      return "array";
    case T::object:
      return "object";
    case T::binary:
      return IsRawNumber(v) ? "number" : "binary";
    case T::discarded:
      break;
  }
  return "discarded";
}

// The reader. It walks the text once with an explicit stack, so deep nesting costs heap, not
// call stack.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), opts_(options) {}

  // With first_value_only the text after the first value is not looked at, and running out of
  // input is worded EOF or unexpected EOF. Otherwise anything but space after the value is an
  // error.
  Result<nlohmann::json> Run() {
    SkipSpace();
    if (AtEnd()) {
      return zelk::Fail(opts_.first_value_only ? "EOF" : "unexpected end of JSON input");
    }
    nlohmann::json result;
    // err_ is set here: each path that returns false goes through Fail or Eof.
    if (!ParseValueTree(result)) return Unexpected(std::move(*err_));
    if (!opts_.first_value_only) {
      SkipSpace();
      if (!AtEnd()) return Unexpected(Syntax("after top-level value"));
    }
    return result;
  }

 private:
  // An array or object still open. key is the member name read but not yet given a value; arrays
  // leave it empty.
  struct Frame {
    nlohmann::json value;
    std::string key;
  };

  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
  }

  // Quotes the byte at pos_, so it must not be called at the end of input; callers test AtEnd
  // first.
  Error Syntax(std::string_view context) const {
    return Error(fmt::format("invalid character {} {}", QuoteChar(Peek()), context));
  }
  bool Fail(Error e) {
    if (!err_) err_.emplace(std::move(e));
    return false;
  }
  bool Eof() {
    return Fail(Error(opts_.first_value_only ? "unexpected EOF" : "unexpected end of JSON input"));
  }

  // Alternates two phases. The outer loop reads the start of a value; a non-empty container is
  // pushed and the loop goes round for its first child. The inner loop hangs a finished value on
  // the top frame, and each closing bracket turns that frame into the next finished value. For
  // [[1]], two frames are pushed, 1 is attached, then the two brackets close the inner and outer
  // array in turn.
  bool ParseValueTree(nlohmann::json& result) {
    std::vector<Frame> stack;
    nlohmann::json v;
    for (;;) {
      // A value begins here.
      SkipSpace();
      if (AtEnd()) return Eof();
      unsigned char c = Peek();
      bool complete = true;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > kMaxDepth) return Fail(Syntax("exceeded max depth"));
        pos_++;
        stack.push_back(Frame{c == '{' ? nlohmann::json::object() : nlohmann::json::array(), {}});
        SkipSpace();
        if (AtEnd()) return Eof();
        if (Peek() == (c == '{' ? '}' : ']')) {
          pos_++;
          v = std::move(stack.back().value);
          stack.pop_back();
        } else if (c == '{') {
          if (!ParseKey(stack.back().key)) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        std::string str;
        if (!ParseString(str)) return false;
        v = std::move(str);
      } else if (c == '-' || IsDigit(static_cast<char>(c))) {
        if (!ParseNumber(v)) return false;
      } else if (c == 't') {
        if (!ParseLiteral("true")) return false;
        v = true;
      } else if (c == 'f') {
        if (!ParseLiteral("false")) return false;
        v = false;
      } else if (c == 'n') {
        if (!ParseLiteral("null")) return false;
        v = nullptr;
      } else {
        return Fail(Syntax("looking for beginning of value"));
      }
      // A value is complete: attach it and close whatever ends with it.
      while (complete) {
        if (stack.empty()) {
          result = std::move(v);
          return true;
        }
        Frame& top = stack.back();
        if (top.value.is_object()) {
          // A repeated key overwrites the earlier value: {"a":1,"a":2} gives 2.
          top.value.get_ref<nlohmann::json::object_t&>().insert_or_assign(std::move(top.key),
                                                                          std::move(v));
          top.key.clear();
        } else {
          top.value.get_ref<nlohmann::json::array_t&>().push_back(std::move(v));
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        unsigned char e = Peek();
        bool object = top.value.is_object();
        if (e == ',') {
          pos_++;
          // After a comma in an object a key must follow, so {"a":1,} fails in ParseKey; in an
          // array the next turn of the outer loop refuses [1,].
          if (object) {
            SkipSpace();
            if (AtEnd()) return Eof();
            if (!ParseKey(top.key)) return false;
          }
          complete = false;
        } else if (e == (object ? '}' : ']')) {
          pos_++;
          // top refers into the stack, so its value is moved out before pop_back ends it.
          v = std::move(top.value);
          stack.pop_back();
        } else {
          return Fail(Syntax(object ? "after object key:value pair" : "after array element"));
        }
      }
    }
  }

  // At the start of a member: "key" then ':'.
  bool ParseKey(std::string& key) {
    if (Peek() != '"') return Fail(Syntax("looking for beginning of object key string"));
    if (!ParseString(key)) return false;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() != ':') return Fail(Syntax("after object key"));
    pos_++;
    return true;
  }

  bool ParseLiteral(std::string_view word) {
    // The caller has matched the first letter already. For trux the error names x and the expected
    // e.
    pos_++;
    for (size_t i = 1; i < word.size(); i++) {
      if (AtEnd()) return Eof();
      if (Peek() != static_cast<unsigned char>(word[i])) {
        return Fail(Syntax(fmt::format("in literal {} (expecting '{}')", word, word[i])));
      }
      pos_++;
    }
    return true;
  }

  static int HexVal(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 after an error.
  long ReadHex4() {
    long r = 0;
    for (int i = 0; i < 4; i++) {
      if (AtEnd()) {
        Eof();
        return -1;
      }
      int h = HexVal(Peek());
      if (h < 0) {
        Fail(Syntax("in \\u hexadecimal character escape"));
        return -1;
      }
      r = r * 16 + h;
      pos_++;
    }
    return r;
  }

  // Appends to out without clearing it, which is why a frame's key is cleared once its member is
  // stored.
  bool ParseString(std::string& out) {
    pos_++;  // opening quote
    for (;;) {
      size_t start = pos_;
      // Plain ASCII runs are copied in one go.
      while (pos_ < s_.size()) {
        unsigned char c = Peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        pos_++;
      }
      out.append(s_.data() + start, pos_ - start);
      if (AtEnd()) return Eof();
      unsigned char c = Peek();
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return Fail(Syntax("in string literal"));
      if (c >= 0x80) {
        internal::Rune r = internal::DecodeRune(s_.substr(pos_));
        // Size 1 marks a bad byte, which is replaced rather than refused; a real U+FFFD in the
        // text has size 3 and is copied as it stands.
        if (r.r == internal::kRuneError && r.size == 1) {
          internal::AppendRune(out, internal::kRuneError);
        } else {
          out.append(s_.data() + pos_, r.size);
        }
        pos_ += r.size;
        continue;
      }
      // Backslash.
      pos_++;
      if (AtEnd()) return Eof();
      unsigned char e = Peek();
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          pos_++;
          break;
        case 'b':
          out += '\b';
          pos_++;
          break;
        case 'f':
          out += '\f';
          pos_++;
          break;
        case 'n':
          out += '\n';
          pos_++;
          break;
        case 'r':
          out += '\r';
          pos_++;
          break;
        case 't':
          out += '\t';
          pos_++;
          break;
        case 'u': {
          pos_++;
          long r = ReadHex4();
          if (r < 0) return false;
          char32_t rune = static_cast<char32_t>(r);
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate pairs only with an escaped low surrogate right after it.
            if (s_.size() - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              long lo = ReadHex4();
              if (lo < 0) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              } else {
                rune = internal::kRuneError;
                pos_ = save;
              }
            } else {
              rune = internal::kRuneError;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = internal::kRuneError;
          }
          internal::AppendRune(out, rune);
          break;
        }
        default:
          return Fail(Syntax("in string escape code"));
      }
    }
  }

  // Follows the JSON grammar strictly and reads no further than the number. After a leading 0 it
  // takes no more digits, so in [01] the 1 is reported by the caller as invalid after an array
  // element.
  bool ParseNumber(nlohmann::json& v) {
    size_t start = pos_;
    if (Peek() == '-') {
      pos_++;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Fail(Syntax("in numeric literal"));
    }
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      pos_++;
      if (AtEnd()) return Eof();
      if (!IsDigit(s_[pos_])) return Fail(Syntax("after decimal point in numeric literal"));
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      pos_++;
      if (AtEnd()) return Eof();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        pos_++;
        if (AtEnd()) return Eof();
      }
      if (!IsDigit(s_[pos_])) return Fail(Syntax("in exponent of numeric literal"));
      while (pos_ < s_.size() && IsDigit(s_[pos_])) pos_++;
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    switch (opts_.numbers) {
      case Numbers::kRaw:
        // Keeps the spelling, so 1.50 and integers of any length come back unchanged.
        v = MakeRawNumber(lit);
        return true;
      case Numbers::kNative:
        // Tries int64_t, then uint64_t, then double: 18446744073709551615 stays exact as uint64_t,
        // while a longer integer falls through to a double and may be rounded.
        if (integer) {
          int64_t i;
          if (ParseInt64(lit, i)) {
            v = i;
            return true;
          }
          uint64_t u;
          if (ParseUint64(lit, u)) {
            v = u;
            return true;
          }
        }
        [[fallthrough]];
      case Numbers::kFloat64: {
        double d;
        if (!ParseFloat64(lit, d)) {
          return Fail(Error("json: cannot unmarshal number " + std::string(lit) +
                            " into Go value of type float64"));
        }
        v = d;
        return true;
      }
    }
    return true;
  }

  std::string_view s_;
  ParseOptions opts_;
  size_t pos_ = 0;
  std::optional<Error> err_;
};

// Recursively builds a tree in which raw literals become native numbers; the first one that fits
// no type, such as 1e400, fails the whole conversion.
Result<nlohmann::json> ToNative(const nlohmann::json& v) {
  if (IsRawNumber(v)) {
    std::string_view lit = RawNumberText(v);
    NumberLiteral n = ClassifyNumber(lit);
    if (n.kind == NumberLiteral::Kind::kInt) return nlohmann::json(n.i);
    uint64_t u;
    // Tested before the float result because ClassifyNumber knows no uint64_t: it calls
    // 18446744073709551615 a float, which would round it to 2^64.
    if (ParseUint64(lit, u)) return nlohmann::json(u);
    if (n.kind == NumberLiteral::Kind::kFloat) return nlohmann::json(n.f);
    return Fail("json: cannot unmarshal number " + std::string(lit) +
                " into Go value of type float64");
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) {
      auto r = ToNative(e);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v.items()) {
      auto r = ToNative(e);
      if (!r) return r;
      out[k] = std::move(*r);
    }
    return out;
  }
  return v;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).Run();
}

// Null counts as an empty object; other values that are not objects give an error naming their
// type.
Result<nlohmann::json> ParseObject(std::string_view text, ParseOptions options) {
  auto v = Parse(text, options);
  if (!v) return v;
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(TypeWord(*v)) +
                " into Go value of type map[string]interface {}");
  }
  return v;
}

// Uses the library's own parser, so neither the depth limit nor the number modes above apply; its
// exceptions are turned into a failed Result.
Result<nlohmann::json> ParsePlain(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the "[json.exception.parse_error.101] " tag; the rest reads well.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Fail(std::string(what));
  }
}

nlohmann::json MakeRawNumber(std::string_view literal) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()),
                                internal::kRawNumberSubtype);
}

bool IsRawNumber(const nlohmann::json& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == internal::kRawNumberSubtype;
}

// The view points into v, so it is valid only while v lives unchanged. A value that is not a raw
// number gives an empty view.
std::string_view RawNumberText(const nlohmann::json& v) {
  if (!IsRawNumber(v)) return {};
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

bool IsNumber(const nlohmann::json& v) { return v.is_number() || IsRawNumber(v); }

std::string NumberText(const nlohmann::json& v) {
  if (IsRawNumber(v)) return std::string(RawNumberText(v));
  if (!v.is_number()) return {};
  std::string out;
  // Must come before the integer test: is_number_integer is true for unsigned values too, and
  // reading 18446744073709551615 as int64_t would give -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (!Writer::AppendDouble(out, v.get<double>()))
    return value::FormatFloat(v.get<double>(), 'g', -1);
  return out;
}

Result<nlohmann::json> ToNativeNumbers(const nlohmann::json& v) { return ToNative(v); }

// The spelling decides: 4 is an int, 4.0 and 1e2 are floats although whole, and an integer outside
// int64_t becomes a float. If neither parse succeeds, kind keeps its initial value.
NumberLiteral ClassifyNumber(std::string_view literal) {
  NumberLiteral n;
  if (ParseInt64(literal, n.i)) {
    n.kind = NumberLiteral::Kind::kInt;
  } else if (ParseFloat64(literal, n.f)) {
    n.kind = NumberLiteral::Kind::kFloat;
  }
  return n;
}

bool ParseInt64(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return false;
  uint64_t acc = 0;
  for (; i < text.size(); i++) {
    if (!IsDigit(text[i])) return false;
    unsigned d = static_cast<unsigned>(text[i] - '0');
    // Rearranged from acc * 10 + d > max so that the test itself cannot overflow. With acc at
    // 1844674407370955161, a 5 is accepted, giving the maximum, and a 6 is refused.
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    acc = acc * 10 + d;
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative side reaches one further, to 9223372036854775808, a magnitude that int64_t
    // cannot hold as a positive number; it is mapped to min() without being negated.
    if (acc > kMaxPos + 1) return false;
    out = acc == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
  } else {
    if (acc > kMaxPos) return false;
    out = static_cast<int64_t>(acc);
  }
  return true;
}

// Takes digits alone, so -1 and +1 both fail.
bool ParseUint64(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t acc = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    acc = acc * 10 + d;
  }
  out = acc;
  return true;
}

bool ParseFloat64(std::string_view text, double& out) { return ParseFloatT(text, out); }
bool ParseFloat32(std::string_view text, float& out) { return ParseFloatT(text, out); }

// The strict counterpart of DecimalShape: JSON allows no plus sign, no leading zeros and no bare
// point, so +1, 01, .5 and 5. are refused.
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  if (s[i] == '0') {
    i++;
  } else {
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) i++;
  }
  return i == s.size();
}

std::string_view KindName(const nlohmann::json& v) { return TypeWord(v); }

}  // namespace zelk::pkg::json
