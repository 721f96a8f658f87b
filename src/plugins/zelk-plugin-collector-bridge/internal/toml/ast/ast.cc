/*
 * Converts text between UTF-8 and code points, cuts the views that nodes keep of their document,
 * and reads typed values out of scalar nodes. A node stores only text, so a number, boolean or
 * time is parsed anew on each call, and malformed content shows up there as a failed Result.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"

#include <algorithm>

#include "pkg/json/internal.h"
#include "pkg/json/json.h"
#include "pkg/netutil/port.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::plugins::bridge::toml::ast {

void AppendUtf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  // The JSON writer's encoder is the platform's one UTF-8 writer.
  pkg::json::internal::AppendRune(out, r);
}

std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  // Each step consumes at least one byte, so the byte count bounds the number of code points and
  // the string never has to grow.
  out.reserve(text.size() + 1);
  while (!text.empty()) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // take them for ASCII.
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      out.push_back(static_cast<char32_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    size_t size = 1;
    out.push_back(pkg::stringutils::DecodeRune(text, size));
    text.remove_prefix(size);
  }
  return out;
}

std::string Utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t r : text) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else {
      AppendUtf8(out, r);
    }
  }
  return out;
}

Text::Text(Document doc, int64_t begin, int64_t end) : doc_(std::move(doc)) {
  if (!doc_) return;
  const auto size = static_cast<int64_t>(doc_->size());
  // Begin is clamped first because end is then clamped against it: with 10 code points, (8, 3)
  // becomes the empty range at 8, and (-2, 4) becomes [0, 4).
  begin = std::clamp<int64_t>(begin, 0, size);
  end = std::clamp<int64_t>(end, begin, size);
  view_ = std::u32string_view(*doc_).substr(static_cast<size_t>(begin),
                                            static_cast<size_t>(end - begin));
}

// Copies the text into a document of its own, so the caller's buffer may go away afterwards.
Text::Text(std::u32string_view text)
    : Text(std::make_shared<const std::u32string>(text), 0, static_cast<int64_t>(text.size())) {}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "String";
    case Kind::kInteger:
      return "Integer";
    case Kind::kFloat:
      return "Float";
    case Kind::kBoolean:
      return "Boolean";
    case Kind::kDatetime:
      return "Datetime";
    case Kind::kArray:
      return "Array";
  }
  return "";
}

Result<int64_t> Integer::Int() const {
  // The port reader is the platform's plain base-10 reader of a signed 64-bit integer.
  return pkg::netutil::ParsePortNumber(Value);
}

Result<double> Float::Float64() const {
  double d = 0;
  std::string_view v = Value;
  // The reader says only yes or no, so a refused text is scanned again to choose the message.
  // "1e999" has a digit and only number characters, hence "value out of range"; "abc" and a lone
  // "+" give "invalid syntax".
  if (!pkg::json::ParseFloat64(v, d)) {
    // The reader refuses only malformed text and magnitudes beyond the largest float.
    bool well_formed = !v.empty();
    size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    bool digits = false;
    for (; i < v.size() && well_formed; i++) {
      char c = v[i];
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
        well_formed = false;
      }
    }
    return Failf("strconv.ParseFloat: parsing {}: {}", pkg::value::Quote(v),
                 well_formed && digits ? "value out of range" : "invalid syntax");
  }
  return d;
}

Result<bool> Boolean::Bool() const {
  const std::string& s = Value;
  // The spellings are matched exactly, without trimming or case folding, so "tRUE" fails.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Failf("strconv.ParseBool: parsing {}: invalid syntax", pkg::value::Quote(s));
}

Result<pkg::timefmt::TimePoint> Datetime::Time() const { return pkg::timefmt::ParseRFC3339(Value); }

std::string_view TableTypeName(TableType type) {
  return type == TableType::kArray ? "array" : "normal";
}

std::string_view TypeName(const Field& field) {
  // The numbers follow the order of the alternatives in Field; reordering that variant would
  // silently change these names.
  switch (field.index()) {
    case 0:
      return "*ast.Table";
    case 1:
      return "[]*ast.Table";
    default:
      return "*ast.KeyValue";
  }
}

}  // namespace zelk::plugins::bridge::toml::ast
