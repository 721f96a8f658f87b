// The writer of the system's JSON texts. Records are written field by field in their declared
// order through a streaming API; JSON value trees (nlohmann::json) are written with their object
// members in ascending byte order of their keys. Texts escape <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, control characters as \n, \r, \t or \u00XX,
// and every byte that is not valid UTF-8 as \ufffd. Floats take the shortest form that reads back
// to the same value, with an exponent only below 1e-6 or from 1e21 (2.0 writes 2, 1e21 writes
// 1e+21, 1e-7 writes 1e-7). A NaN or an infinity cannot be written: the writer then holds the
// error "json: unsupported value: NaN" (or +Inf, -Inf) and Finish returns it.
//
//   json::Writer w;
//   w.BeginObject().Field("name", name).FieldOmitEmpty("uri", uri).Key("tags").BeginArray();
//   for (const auto& t : tags) w.String(t);
//   w.EndArray().EndObject();
//   Result<std::string> text = std::move(w).Finish();
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace zelk::pkg::json {

struct WriterOptions {
  // Escape <, > and & (on by default, as everywhere in the system).
  bool escape_html = true;
  // Text repeated once per nesting level at the start of each line; empty writes one line.
  std::string indent;
};

// Options of the indented form: two spaces per level.
inline WriterOptions IndentedOptions() {
  return WriterOptions{.escape_html = true, .indent = "  "};
}

// `json` (a valid JSON text) laid out with `indent` once per nesting level: one member or
// element per line, ": " after each key, empty objects and lists kept as {} and [], texts copied
// unchanged. Pieces already laid out (raw JSON copied into a compact text) come out the same, so
// the whole answer is indented alike.
std::string Indent(std::string_view json, std::string_view indent);

// A key known when the program is built that needs no escaping: printable ASCII without ", \\, <,
// > or &. Anything else does not compile, so it may be written as it is.
//
//   w.ConstKey("task_state").String(state);
class PlainKey {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): made from the literal at the call.
  consteval PlainKey(const char* key) : text_(key) {
    for (char c : text_) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "json::PlainKey: the key needs escaping";
      }
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(WriterOptions options) : options_(std::move(options)) {}
  // A writer that writes into `buffer`, emptied first, so that its storage serves again (hand it
  // the text an earlier Finish gave).
  static Writer Into(std::string buffer, WriterOptions options = {}) {
    Writer w(std::move(options));
    buffer.clear();
    w.out_ = std::move(buffer);
    return w;
  }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member; must be followed by exactly one value.
  Writer& Key(std::string_view key);
  // Key(key) for a key that needs no escaping, copied as it is; the same bytes as Key.
  Writer& ConstKey(PlainKey key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  // A float32 value: shortest form at float32 precision (0.1f writes 0.1).
  Writer& Float32(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // Any JSON value tree; raw numbers (see json.h) are written with their own digits.
  Writer& Json(const nlohmann::json& v);
  // A text that is already valid JSON, copied unchanged.
  Writer& RawJson(std::string_view text);

  // Writes one value of a supported C++ type: integers of all widths, float, double, bool,
  // texts, nlohmann::json, std::optional<T> (null when empty), std::vector<T> (an array) and
  // std::map<std::string, T> (an object with sorted keys).
  template <typename T>
  Writer& Put(const T& v);

  // Key(key) followed by Put(v).
  template <typename T>
  Writer& Field(std::string_view key, const T& v) {
    Key(key);
    return Put(v);
  }
  // Field(key, v) unless v is empty as omitempty defines it: false, 0, an empty text, an empty
  // list or map, an empty optional or a null JSON value.
  template <typename T>
  Writer& FieldOmitEmpty(std::string_view key, const T& v) {
    if (IsEmptyValue(v)) return *this;
    return Field(key, v);
  }

  // Field and FieldOmitEmpty with a key that needs no escaping.
  template <typename T>
  Writer& ConstField(PlainKey key, const T& v) {
    ConstKey(key);
    return Put(v);
  }
  template <typename T>
  Writer& ConstFieldOmitEmpty(PlainKey key, const T& v) {
    if (IsEmptyValue(v)) return *this;
    return ConstField(key, v);
  }

  template <typename T>
  static bool IsEmptyValue(const T& v);

  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  // The text written so far (complete once every object and array is closed).
  const std::string& text() const { return out_; }
  // The finished text, or the first error met while writing.
  Result<std::string> Finish() &&;

  // Appends `s` as a JSON string (quotes included) with the system's escaping.
  static void AppendString(std::string& out, std::string_view s, bool escape_html = true);
  // Appends the JSON form of a float64; false (and nothing appended) for NaN and infinities.
  static bool AppendDouble(std::string& out, double v);
  static bool AppendFloat32(std::string& out, float v);

 private:
  struct Level {
    bool object;
    int count;
  };
  void BeforeValue();
  // The separator and layout before a member's key; false (and the error set) outside an object
  // or right after a key.
  bool BeforeKey();
  void NewLine(size_t depth);
  void SetError(std::string text);
  static bool IsJsonEmpty(const nlohmann::json& v);

  WriterOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

namespace writer_detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace writer_detail

template <typename T>
Writer& Writer::Put(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return Float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Json(v);
  } else if constexpr (writer_detail::IsOptional<T>::value) {
    if (!v.has_value()) return Null();
    return Put(*v);
  } else if constexpr (writer_detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) Put(e);
    return EndArray();
  } else if constexpr (writer_detail::IsStringMap<T>::value) {
    BeginObject();
    for (const auto& [k, e] : v) Field(k, e);
    return EndObject();
  } else {
    static_assert(sizeof(T) == 0, "Writer::Put: unsupported type");
  }
}

template <typename T>
bool Writer::IsEmptyValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return IsJsonEmpty(v);
  } else if constexpr (writer_detail::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

}  // namespace zelk::pkg::json
