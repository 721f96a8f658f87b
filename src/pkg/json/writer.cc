/*
 * Builds JSON text in one output string, while a stack of open containers decides where commas,
 * line breaks and indentation go. Value calls pass through BeforeValue and key calls through
 * BeforeKey; after_key_ links them, so a value that follows its key adds no separator. Errors do
 * not interrupt the writing: the first one is kept and Finish returns it in place of the text,
 * which lets calls be chained unchecked. Json feeds a whole tree through these same calls, whereas
 * Indent works on finished text without a Writer.
 */
#include "pkg/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pkg/json/internal.h"
#include "pkg/json/json.h"
#include "pkg/value/value.h"

namespace zelk::pkg::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out unchanged: printable ASCII except the quote and the backslash, and, when
// escaping for HTML, except <, > and &.
constexpr std::array<bool, 256> MakeSafeTable(bool html) {
  // Entries start as false, so control characters and bytes from 0x80 on stay excluded without
  // being named. The loop also admits 0x7F, which JSON allows unescaped.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable(false);
constexpr std::array<bool, 256> kHtmlSafe = MakeSafeTable(true);

// The shortest digits of a float and the position of its decimal point: the value is
// 0.<digits> * 10^point.
struct Decimal {
  char digits[32];
  int n = 0;
  // 1500 is stored as digits "15" with point 4, and 0.001 as digits "1" with point -2.
  int point = 0;
};

// Expects a finite, positive value, since a minus sign would be taken for a digit; AppendFloat
// sees to that. Being a template matters: 0.1f yields the single digit 1 as a float, but a long
// run of digits once widened to double.
template <typename F>
Decimal ShortestDecimal(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // "d[.ddd]e[+-]XX"
  Decimal d;
  const char* p = buf;
  const char* end = r.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.n++] = *p;
    p++;
  }
  int exp = 0;
  if (p < end) {
    p++;
    // The sign is read by hand because std::from_chars does not accept a leading plus.
    bool neg = *p == '-';
    p++;
    std::from_chars(p, end, exp);
    if (neg) exp = -exp;
  }
  // Trailing zeros of the mantissa carry no information ("1e+21" has one digit).
  while (d.n > 1 && d.digits[d.n - 1] == '0') d.n--;
  // Scientific form has the point after the first digit and Decimal has it before, hence the one:
  // 1.5e3 has exponent 3 and point 4.
  d.point = exp + 1;
  return d;
}

// Returns false and leaves `out` untouched for NaN and the infinities, which JSON cannot express,
// so the caller picks what to write instead.
template <typename F>
bool AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  // Zero lies below the 1e-6 limit and would otherwise come out as "0e+0". The sign needs signbit
  // because -0.0 < 0 is false.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }
  bool exponent = v < F(1e-6) || v >= F(1e21);
  Decimal d = ShortestDecimal(v);
  if (exponent) {
    out += d.digits[0];
    if (d.n > 1) {
      out += '.';
      out.append(d.digits + 1, static_cast<size_t>(d.n - 1));
    }
    int e = d.point - 1;
    out += 'e';
    // Negative exponents carry no padding zero ("1e-7"); positive ones here are always >= 21.
    out += e < 0 ? '-' : '+';
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, e < 0 ? -e : e);
    out.append(eb, r.ptr);
    return true;
  }
  // The point falls before, after or inside the digits. 0.001 (digits "1", point -2) gives "0." +
  // "00" + "1"; 1500 (digits "15", point 4) gives "15" + "00"; 1.5 (digits "15", point 1) gives
  // "1" + "." + "5".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.digits, static_cast<size_t>(d.n));
  } else if (d.point >= d.n) {
    out.append(d.digits, static_cast<size_t>(d.n));
    out.append(static_cast<size_t>(d.point - d.n), '0');
  } else {
    out.append(d.digits, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits + d.point, static_cast<size_t>(d.n - d.point));
  }
  return true;
}

std::string UnsupportedFloatText(double v) {
  // NaN has to be tested first, as it compares false with 0 and would be named "-Inf" below.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

namespace {

// Whether any byte of `word` is a control character, '"', '\\', a byte from 0x80 on, or (for
// HTML safety) '<', '>' or '&'. May say yes for a word that holds none (the tests below can
// borrow into a neighbouring byte), never no for one that holds one.
inline bool MayNeedEscaping(uint64_t word, bool escape_html) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_byte = [](uint64_t w, unsigned char c) {
    // The XOR turns a matching byte into zero, and subtracting one from zero sets its high bit:
    // for a quote, 0x22 ^ 0x22 = 0 and 0 - 1 gives 0xFF. For 'a', 0x61 ^ 0x22 = 0x43 and 0x42
    // keeps the high bit clear. The ~x term drops bytes whose high bit was set before the
    // subtraction.
    const uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHighs;
  };
  // The second term finds control characters the same way: 0x0A - 0x20 wraps to 0xEA with the high
  // bit set, while 0x20 - 0x20 leaves zero.
  uint64_t hit = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) | has_byte(word, '"') |
                 has_byte(word, '\\');
  if (escape_html) hit |= has_byte(word, '<') | has_byte(word, '>') | has_byte(word, '&');
  return hit != 0;
}

}  // namespace

void Writer::AppendString(std::string& out, std::string_view s, bool escape_html) {
  const std::array<bool, 256>& safe = escape_html ? kHtmlSafe : kSafe;
  out += '"';
  // Everything before `start` is already in `out`, and the bytes from `start` to `i` are to be
  // copied unchanged. Each escape first flushes that run and then moves `start` past the byte it
  // replaced, so plain text is copied in bulk.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Eight plain bytes at a time; a word holding any byte that may need escaping or decoding
    // goes byte by byte below.
    while (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy permits reading from any alignment. The byte order does not matter, because the
      // only question is whether some byte matches.
      std::memcpy(&word, s.data() + i, 8);
      if (MayNeedEscaping(word, escape_html)) break;
      i += 8;
    }
    // The loop above can end exactly at the end of the text, where s[i] would be out of range.
    if (i >= s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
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
        default:
          // Other control characters and, for HTML safety, <, > and &.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    internal::Rune r = internal::DecodeRune(s.substr(i));
    // The size tells a broken byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8 and is copied unchanged.
    if (r.r == internal::kRuneError && r.size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; keep them escaped.
    if (r.r == 0x2028 || r.r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[r.r & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

bool Writer::AppendDouble(std::string& out, double v) { return AppendFloat(out, v); }
bool Writer::AppendFloat32(std::string& out, float v) { return AppendFloat(out, v); }

void Writer::SetError(std::string text) {
  if (!error_) error_.emplace(std::move(text));
}

void Writer::NewLine(size_t depth) {
  out_ += '\n';
  for (size_t i = 0; i < depth; i++) out_ += options_.indent;
}

void Writer::BeforeValue() {
  // The key has already written the separator and counted the member, so the value only clears the
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (!options_.indent.empty()) NewLine(stack_.size());
  top.count++;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

Writer& Writer::EndObject() {
  // A key still waiting for its value also blocks the close, since the text would otherwise end in
  // a bare colon.
  if (stack_.empty() || !stack_.back().object || after_key_) {
    SetError("json: writer: unbalanced EndObject");
    return *this;
  }
  // The count must be read before the pop removes it. An empty container gets no line break and
  // stays "{}"; otherwise the break comes after the pop, so the brace is indented like the line
  // that opened the object.
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had && !options_.indent.empty()) NewLine(stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::EndArray() {
  // after_key_ needs no check here: a key is only accepted directly inside an object, and opening
  // an array clears the flag.
  if (stack_.empty() || stack_.back().object) {
    SetError("json: writer: unbalanced EndArray");
    return *this;
  }
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had && !options_.indent.empty()) NewLine(stack_.size());
  out_ += ']';
  return *this;
}

// On false nothing has been written, and the callers drop the key.
bool Writer::BeforeKey() {
  if (stack_.empty() || !stack_.back().object || after_key_) {
    SetError("json: writer: key outside an object");
    return false;
  }
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (!options_.indent.empty()) NewLine(stack_.size());
  top.count++;
  return true;
}

Writer& Writer::Key(std::string_view key) {
  if (!BeforeKey()) return *this;
  AppendString(out_, key, options_.escape_html);
  out_ += options_.indent.empty() ? ":" : ": ";
  after_key_ = true;
  return *this;
}

// Copies the key without escaping, so its text must hold nothing that AppendString would change.
Writer& Writer::ConstKey(PlainKey key) {
  if (!BeforeKey()) return *this;
  out_ += '"';
  out_ += key.text();
  out_ += options_.indent.empty() ? "\":" : "\": ";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, options_.escape_html);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    // The null keeps the surrounding text well formed, but the recorded error still makes Finish
    // fail.
    SetError("json: unsupported value: " + UnsupportedFloatText(v));
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Float32(float v) {
  BeforeValue();
  if (!AppendFloat32(out_, v)) {
    SetError("json: unsupported value: " + UnsupportedFloatText(v));
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is copied unchecked and counted as one value, so it must be exactly one complete JSON
// value.
Writer& Writer::RawJson(std::string_view text) {
  BeforeValue();
  out_ += text;
  return *this;
}

Writer& Writer::Json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return Null();
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<int64_t>());
    case T::number_unsigned:
      return Uint(v.get<uint64_t>());
    case T::number_float:
      return Double(v.get<double>());
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::array:
      BeginArray();
      for (const auto& e : v) Json(e);
      return EndArray();
    case T::object:
      BeginObject();
      for (const auto& [k, e] : v.items()) {
        Key(k);
        Json(e);
      }
      return EndObject();
    case T::binary: {
      std::string_view lit = RawNumberText(v);
      if (IsRawNumber(v)) {
        // RawJson does not look at its text, so the literal is checked first: 1.50 passes with its
        // zero, while "1." is recorded as an error.
        if (!IsNumberLiteral(lit)) {
          SetError("json: invalid number literal " + value::Quote(lit));
          return Null();
        }
        return RawJson(lit);
      }
      SetError("json: unsupported type: binary");
      return Null();
    }
    case T::discarded:
      break;
  }
  SetError("json: unsupported type: discarded");
  return Null();
}

// Only null counts as empty; an empty string, array or object does not.
bool Writer::IsJsonEmpty(const nlohmann::json& v) { return v.is_null(); }

// Callable only on an expiring Writer, because the output is moved out of it. A recorded error
// takes precedence over an unclosed container.
Result<std::string> Writer::Finish() && {
  if (error_) return Unexpected(*error_);
  if (!stack_.empty() || after_key_) return Fail("json: writer: unclosed object or array");
  return std::move(out_);
}

Result<std::string> Marshal(const nlohmann::json& v, const WriterOptions& options) {
  Writer w(options);
  w.Json(v);
  return std::move(w).Finish();
}

// Works byte by byte without parsing, so strings and numbers keep their exact spelling. It reports
// no errors and expects valid JSON.
std::string Indent(std::string_view json, std::string_view indent) {
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  auto new_line = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  bool in_text = false;
  bool escaped = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_text) {
      out += c;
      // The flag covers exactly one byte after a backslash: in "a\"b" the inner quote does not end
      // the text, and in "a\\" the second backslash clears the flag so that the quote closes it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (is_space(c)) continue;
    switch (c) {
      case '"':
        in_text = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        // Looks past blanks for an immediate close, so "[ ]" becomes "[]". Moving `i` onto the
        // closing bracket skips its own case, which would lower a depth that was never raised.
        size_t next = i + 1;
        while (next < json.size() && is_space(json[next])) ++next;
        if (next < json.size() && (json[next] == '}' || json[next] == ']')) {
          out += json[next];
          i = next;
          break;
        }
        ++depth;
        new_line();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so that the bracket lines up with the line that opened
        // it.
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

Result<std::string> MarshalIndent(const nlohmann::json& v) { return Marshal(v, IndentedOptions()); }

}  // namespace zelk::pkg::json
