// The syntax tree a TOML document becomes: value nodes, key/value pairs and tables. The builder of
// internal/toml grows it while the parser replays a document; the decoder reads it, and the v1
// bridge walks it and builds trees of its own.
//
//   std::shared_ptr<ast::Table> root = ...;              // from toml::Parse
//   auto it = root->Fields.find("servers");
//   if (auto* list = std::get_if<ast::TableList>(&it->second)) ...
//   if (auto* kv = std::get_if<std::shared_ptr<ast::KeyValue>>(&entry)) kv->Value->Source();
//
// Every offset counts code points into the document. A node's source text (`Data`) is a view of
// the document's code points, which every node keeps alive: a node outlives the parse and the
// other nodes without a copy of its text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::plugins::bridge::toml::ast {

// The code points of one document.
using Document = std::shared_ptr<const std::u32string>;

// The code points of UTF-8 text; each byte that does not begin a valid sequence is U+FFFD.
std::u32string CodePoints(std::string_view text);
// The UTF-8 form of code points (a value that is no Unicode scalar value is written as U+FFFD).
std::string Utf8(std::u32string_view text);
void AppendUtf8(std::string& out, char32_t r);

// A run of a document's code points; it keeps the document alive.
class Text {
 public:
  Text() = default;
  // The code points [begin, end) of `doc` (clamped to the document).
  Text(Document doc, int64_t begin, int64_t end);
  // Text of its own, for nodes built outside a parse.
  explicit Text(std::u32string_view text);

  std::u32string_view View() const { return view_; }
  std::string Utf8() const { return ast::Utf8(view_); }
  bool empty() const { return view_.empty(); }
  size_t size() const { return view_.size(); }

 private:
  Document doc_;
  std::u32string_view view_;
};

struct Position {
  int64_t Begin = 0;
  int64_t End = 0;
};

enum class Kind { kString, kInteger, kFloat, kBoolean, kDatetime, kArray };

// The node kind's name: "String", "Integer", "Float", "Boolean", "Datetime", "Array".
std::string_view KindName(Kind kind);

// Every value node.
class Value {
 public:
  virtual ~Value() = default;
  virtual Kind kind() const = 0;
  virtual const ast::Position& position() const = 0;
  virtual const Text& data() const = 0;

  int64_t Pos() const { return position().Begin; }
  int64_t End() const { return position().End; }
  // The node's source text as UTF-8.
  std::string Source() const { return data().Utf8(); }
};

// The fields every scalar node has. `Value` holds the string's decoded content, or for numbers the
// source text without "_", or for booleans and date-times the source text.
template <Kind K>
struct Scalar : ast::Value {
  ast::Position Position;
  std::string Value;
  Text Data;

  Scalar() = default;
  Scalar(ast::Position position, std::string value, Text data)
      : Position(position), Value(std::move(value)), Data(std::move(data)) {}

  Kind kind() const override { return K; }
  const ast::Position& position() const override { return Position; }
  const Text& data() const override { return Data; }
};

struct String : Scalar<Kind::kString> {
  using Scalar::Scalar;
};

struct Integer : Scalar<Kind::kInteger> {
  using Scalar::Scalar;
  // `Value` read as a signed decimal 64-bit integer; malformed or out-of-range text fails with
  // `strconv.ParseInt: parsing "x": invalid syntax` or `... value out of range`.
  Result<int64_t> Int() const;
};

struct Float : Scalar<Kind::kFloat> {
  using Scalar::Scalar;
  // `Value` read as a 64-bit float (`strconv.ParseFloat: parsing "x": invalid syntax`).
  Result<double> Float64() const;
};

struct Boolean : Scalar<Kind::kBoolean> {
  using Scalar::Scalar;
  // "1", "t", "T", "TRUE", "true", "True" and their false forms; anything else fails with
  // `strconv.ParseBool: parsing "x": invalid syntax`.
  Result<bool> Bool() const;
};

struct Datetime : Scalar<Kind::kDatetime> {
  using Scalar::Scalar;
  // `Value` read as an RFC 3339 date-time.
  Result<pkg::timefmt::TimePoint> Time() const;
};

struct Array : ast::Value {
  ast::Position Position;
  std::vector<std::shared_ptr<ast::Value>> Value;
  Text Data;

  Kind kind() const override { return Kind::kArray; }
  const ast::Position& position() const override { return Position; }
  const Text& data() const override { return Data; }
};

struct KeyValue {
  std::string Key;
  std::shared_ptr<ast::Value> Value;
  // The line count when the pair was stored.
  int64_t Line = 0;
};

enum class TableType : uint8_t { kNormal = 0, kArray = 1 };

// "normal" or "array" (what the type's `String` gives).
std::string_view TableTypeName(TableType type);

struct Table;
// An array of tables, in order of appearance.
using TableList = std::vector<std::shared_ptr<Table>>;
// What a table holds under a key.
using Field = std::variant<std::shared_ptr<Table>, TableList, std::shared_ptr<KeyValue>>;

// The type name of an entry, as conflict messages print it: "*ast.Table", "[]*ast.Table" or
// "*ast.KeyValue".
std::string_view TypeName(const Field& field);

struct Table {
  ast::Position Position;
  // The line count when the table was created.
  int64_t Line = 0;
  // The last segment of its dotted name; empty for the root.
  std::string Name;
  // Entries by key; empty until the first one is stored.
  std::map<std::string, Field, std::less<>> Fields;
  TableType Type = TableType::kNormal;
  // The root: the whole document; a table opened by a header: the header and its key/value
  // lines; implicit and inline tables: nothing.
  Text Data;

  std::string Source() const { return Data.Utf8(); }
};

}  // namespace zelk::plugins::bridge::toml::ast

template <>
struct fmt::formatter<zelk::plugins::bridge::toml::ast::TableType> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(zelk::plugins::bridge::toml::ast::TableType t, Ctx& ctx) const {
    std::string_view name = zelk::plugins::bridge::toml::ast::TableTypeName(t);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
