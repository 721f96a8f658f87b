// The builder that turns the parser's replayed actions into the syntax tree of ast/. The parser
// calls one operation per action, in document order; the builder assembles strings and decodes
// their escapes, makes value nodes, collects arrays, opens tables, arrays of tables and inline
// tables, and refuses documents that define a key or a table twice or mix the two.
//
//   Builder b(document);              // line 1, the root as current table
//   b.SetKey(0, 1);                   // "a"
//   b.SetInt64(4, 5);                 // 1
//   if (auto r = b.AddKeyValue(); !r) return r;   // "toml: line 1: key `a' is in conflict ..."
//   std::shared_ptr<ast::Table> root = b.Root();
//
// Every failure carries "toml: line %d: " with the line count at the failing operation and ends
// the build: the caller stops replaying and keeps no tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"

namespace zelk::plugins::bridge::toml {

// The segments of a dotted table name: "." outside double quotes ends a segment (empty ones are
// kept), double quotes switch quoting and are dropped, blanks and tabs outside quotes are dropped.
std::vector<std::string> splitTableKey(std::string_view name);

// Decodes the escapes of a double-quoted text given with its quotes: \" \\ \b \f \n \r \t,
// \uXXXX and \UXXXXXXXX naming a Unicode scalar value. A raw line feed (unless
// `raw_breaks`), a raw double quote, an unknown escape or a bad code point fails with
// "invalid syntax".
Result<std::string> Unquote(std::string_view quoted, bool raw_breaks = false);

class Builder {
 public:
  // A builder over the code points of one document (which end with the end-of-text marker): line
  // 1, a root table holding the document less its last code point, the root as current table.
  explicit Builder(ast::Document document);

  std::shared_ptr<ast::Table> Root() const { return root_; }
  int64_t Line() const { return line_; }

  void SetKey(int64_t begin, int64_t end);
  void SetString(int64_t begin, int64_t end);
  void SetInt64(int64_t begin, int64_t end);
  void SetFloat64(int64_t begin, int64_t end);
  void SetBool(int64_t begin, int64_t end);
  void SetTime(int64_t begin, int64_t end);
  Result<void> SetBasicString(int64_t begin, int64_t end);
  void AddMultilineBasicBody(int64_t begin, int64_t end);
  Result<void> SetMultilineString();
  void SetLiteralString(int64_t begin, int64_t end);
  void SetMultilineLiteralString(int64_t begin, int64_t end);
  void StartArray();
  void AddArrayVal();
  void SetArray(int64_t begin, int64_t end);
  Result<void> AddKeyValue();
  Result<void> SetTable(int64_t begin, int64_t end);
  Result<void> SetArrayTable(int64_t begin, int64_t end);
  void SetTableString(int64_t begin, int64_t end);
  Result<void> StartInlineTable();
  void EndInlineTable();
  void AddLineCount(int64_t count) { line_ += count; }
  // `err` behind "toml: line %d: ".
  Error Fail(const Error& err) const;

 private:
  struct InlineEntry {
    std::string key;
    ast::Table* table;
  };

  std::u32string_view View(int64_t begin, int64_t end) const;
  std::string Slice(int64_t begin, int64_t end) const;
  ast::Text Span(int64_t begin, int64_t end) const { return ast::Text(document_, begin, end); }
  Result<ast::Table*> lookupTable(ast::Table* parent, const std::vector<std::string>& segments,
                                  size_t count);
  Result<void> setTable(ast::Table* parent, const std::string& name);
  Result<void> setArrayTable(ast::Table* parent, const std::string& name, ast::Position position);
  Result<void> openInlineTable(ast::Table* parent, const std::string& name, bool in_array);

  ast::Document document_;
  std::shared_ptr<ast::Table> root_;
  ast::Table* current_table_;
  std::string key_;
  std::shared_ptr<ast::Value> val_;
  std::string s_;
  std::vector<std::shared_ptr<ast::Array>> arrays_;
  std::unordered_map<std::string, ast::Table*> table_map_;
  std::vector<InlineEntry> stack_;
  bool skip_ = false;
  int64_t line_ = 1;
};

}  // namespace zelk::plugins::bridge::toml
