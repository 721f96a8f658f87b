/*
 * Builds the syntax tree of a document from operations that give ranges of code points. The value
 * operations leave a node in val_, with string text gathered first in s_ and moved into a node by
 * SetString; AddArrayVal or AddKeyValue then takes val_. Headers and inline tables change
 * current_table_, which is where AddKeyValue files its pair under key_. The tree owns its tables
 * through shared pointers, while current_table_, table_map_ and stack_ hold plain pointers into
 * it. Conflicts show up when a name is already taken in a table's Fields or in table_map_.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/builder.h"

#include <algorithm>
#include <utility>

namespace zelk::plugins::bridge::toml {
namespace {

constexpr std::string_view kInvalidSyntax = "invalid syntax";

// The value of one hexadecimal digit, or -1 for other characters, so the caller can tell a bad
// digit from zero. Letters count on from 10: 'c' - 'a' + 10 is 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text without every "_" (numbers may group their digits).
std::string WithoutUnderscores(std::string text) {
  std::erase(text, '_');
  return text;
}

// The text without the carriage returns and line feeds it starts with.
void TrimLeadingBreaks(std::string& s) {
  // Counts the breaks first and erases them in one go; a text of nothing but breaks becomes empty.
  size_t n = 0;
  while (n < s.size() && (s[n] == '\r' || s[n] == '\n')) n++;
  s.erase(0, n);
}

// Words the error by what already holds the key. A table is named with its type and line, a
// key-value pair with its line alone.
Error KeyConflict(std::string_view key, const ast::Field& field) {
  if (auto* t = std::get_if<std::shared_ptr<ast::Table>>(&field)) {
    return Errorf("key `{}' is in conflict with {} table in line {}", key, (*t)->Type, (*t)->Line);
  }
  if (auto* kv = std::get_if<std::shared_ptr<ast::KeyValue>>(&field)) {
    return Errorf("key `{}' is in conflict with line {}", key, (*kv)->Line);
  }
  return Errorf("BUG: key `{}' is in conflict but it's unknown type `{}'", key,
                ast::TypeName(field));
}

}  // namespace

// The result has at least one segment, even for an empty name, so callers may use back() and
// size() - 1 unchecked.
std::vector<std::string> splitTableKey(std::string_view name) {
  std::vector<std::string> segments;
  std::string segment;
  bool quoted = false;
  for (char c : name) {
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      segment += c;
    } else if (c == '.') {
      segments.push_back(std::move(segment));
      // The string was just moved from; clearing it gives the next segment a known empty start.
      segment.clear();
    } else if (c != ' ' && c != '\t') {
      segment += c;
    }
  }
  // The last segment has no dot behind it and is added here. For "a..b" the loop has pushed "a"
  // and "", and this adds "b".
  segments.push_back(std::move(segment));
  return segments;
}

Result<std::string> Unquote(std::string_view quoted, bool raw_breaks) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return Fail(std::string(kInvalidSyntax));
  }
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    // The outer quotes are already cut off, so a quote met here stands unescaped inside the text.
    // Escaped ones never reach this test, because the escape branch steps over both characters.
    if (c == '"' || (c == '\n' && !raw_breaks)) return Fail(std::string(kInvalidSyntax));
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    // A text such as "tail\" passes the check of its outer quotes, but its body then ends in a
    // lone backslash with nothing to escape.
    if (i + 1 >= in.size()) return Fail(std::string(kInvalidSyntax));
    char e = in[i + 1];
    // Steps past the backslash and its letter. The continue in the cases below goes on with the
    // outer loop, as a switch does not take continue for itself.
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
      case 'U': {
        const size_t digits = e == 'u' ? 4 : 8;
        // The check above leaves i at most in.size(), so this subtraction cannot wrap around.
        if (in.size() - i < digits) return Fail(std::string(kInvalidSyntax));
        char32_t r = 0;
        for (size_t k = 0; k < digits; k++) {
          int h = HexValue(in[i + k]);
          if (h < 0) return Fail(std::string(kInvalidSyntax));
          r = r * 16 + static_cast<char32_t>(h);
        }
        i += digits;
        // Surrogates and numbers past the last code point are not Unicode scalar values and have
        // no valid UTF-8 form, so they are refused before the encoding.
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return Fail(std::string(kInvalidSyntax));
        ast::AppendUtf8(out, r);
        continue;
      }
      default:
        return Fail(std::string(kInvalidSyntax));
    }
  }
  return out;
}

Builder::Builder(ast::Document document)
    : document_(std::move(document)), root_(std::make_shared<ast::Table>()) {
  const auto size = static_cast<int64_t>(document_->size());
  root_->Line = 1;
  root_->Type = ast::TableType::kNormal;
  // Leaves out the last code point, the end marker; an empty document gives the empty range 0 to 0
  // instead of a negative end.
  root_->Data = Span(0, size > 0 ? size - 1 : 0);
  current_table_ = root_.get();
  // The root is entered under the empty name as a normal table, so a header whose name is empty is
  // refused as a conflict with it.
  table_map_.emplace("", root_.get());
}

// Ranges are cut to the document and a reversed one becomes empty: with 10 code points, 8 to 20
// gives the last two. The view points into document_ and must not outlive it.
std::u32string_view Builder::View(int64_t begin, int64_t end) const {
  const auto size = static_cast<int64_t>(document_->size());
  begin = std::clamp<int64_t>(begin, 0, size);
  end = std::clamp<int64_t>(end, begin, size);
  return std::u32string_view(*document_)
      .substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string Builder::Slice(int64_t begin, int64_t end) const { return ast::Utf8(View(begin, end)); }

// Inside the class this name hides the namespace's function that makes a failed result. That is
// why the methods write zelk::Fail(Fail(...)): the inner call adds the line, the outer one makes
// the result.
Error Builder::Fail(const Error& err) const {
  return Error::Wrap(fmt::format("toml: line {}: {}", line_, err.Text()), err);
}

// The key stays in key_ until AddKeyValue or StartInlineTable reads it, so it must be set before
// the value's operations run.
void Builder::SetKey(int64_t begin, int64_t end) {
  key_.clear();
  for (char32_t r : View(begin, end)) ast::AppendUtf8(key_, r);
}

void Builder::SetString(int64_t begin, int64_t end) {
  val_ = std::make_shared<ast::String>(ast::Position{begin, end}, std::move(s_), Span(begin, end));
  // s_ must be empty again here, because AddMultilineBasicBody appends to it and the next string
  // would otherwise begin with this one.
  s_ = std::string();
}

// No number is worked out here. The node gets the digits without underscores, "1_000" as "1000",
// while its Data still covers the text as written.
void Builder::SetInt64(int64_t begin, int64_t end) {
  ast::Text data = Span(begin, end);
  std::string value = WithoutUnderscores(data.Utf8());
  val_ =
      std::make_shared<ast::Integer>(ast::Position{begin, end}, std::move(value), std::move(data));
}

void Builder::SetFloat64(int64_t begin, int64_t end) {
  ast::Text data = Span(begin, end);
  std::string value = WithoutUnderscores(data.Utf8());
  val_ = std::make_shared<ast::Float>(ast::Position{begin, end}, std::move(value), std::move(data));
}

void Builder::SetBool(int64_t begin, int64_t end) {
  ast::Text data = Span(begin, end);
  std::string value = data.Utf8();
  val_ =
      std::make_shared<ast::Boolean>(ast::Position{begin, end}, std::move(value), std::move(data));
}

void Builder::SetTime(int64_t begin, int64_t end) {
  ast::Text data = Span(begin, end);
  std::string value = data.Utf8();
  val_ =
      std::make_shared<ast::Datetime>(ast::Position{begin, end}, std::move(value), std::move(data));
}

// The range must take in both double quotes, since Unquote refuses a text without them.
Result<void> Builder::SetBasicString(int64_t begin, int64_t end) {
  auto s = Unquote(Slice(begin, end));
  if (!s) return zelk::Fail(Fail(s.error()));
  s_ = std::move(*s);
  return {};
}

// Appends, so a body may arrive in several pieces; SetMultilineString then decodes them as one
// text.
void Builder::AddMultilineBasicBody(int64_t begin, int64_t end) {
  for (char32_t r : View(begin, end)) ast::AppendUtf8(s_, r);
}

Result<void> Builder::SetMultilineString() {
  // Trimming comes before decoding, so a break written as the escape \n at the start of the body
  // is kept.
  TrimLeadingBreaks(s_);
  // Raw line breaks of the body stay as they are; escapes are decoded.
  auto s = Unquote("\"" + s_ + "\"", true);
  if (!s) return zelk::Fail(Fail(s.error()));
  s_ = std::move(*s);
  return {};
}

// Literal text is taken as it stands, with no escapes decoded.
void Builder::SetLiteralString(int64_t begin, int64_t end) { s_ = Slice(begin, end); }

void Builder::SetMultilineLiteralString(int64_t begin, int64_t end) {
  s_ = Slice(begin, end);
  TrimLeadingBreaks(s_);
}

// Open arrays form a stack with the innermost at the back. A stack that is not empty also tells
// StartInlineTable that its table is an array element.
void Builder::StartArray() { arrays_.push_back(std::make_shared<ast::Array>()); }

// Moving val_ out leaves it null, which is how a later element that made no value is recognised.
void Builder::AddArrayVal() {
  // An inline table in an array leaves no value of its own: it went into the tree as a table.
  if (arrays_.empty() || !val_) return;
  // Each value is appended once; the node is not needed here afterwards.
  arrays_.back()->Value.push_back(std::move(val_));
}

// Closes the innermost array and makes it the current value, so an enclosing array can take it in
// turn. In [[1], [2]] the inner array holding 1 lands in val_ and AddArrayVal appends it to the
// outer one.
void Builder::SetArray(int64_t begin, int64_t end) {
  if (arrays_.empty()) return;
  std::shared_ptr<ast::Array> array = std::move(arrays_.back());
  arrays_.pop_back();
  array->Position = {begin, end};
  array->Data = Span(begin, end);
  val_ = std::move(array);
}

Result<void> Builder::AddKeyValue() {
  // EndInlineTable sets this flag: the inline table is already in the tree under the key, and a
  // pair stored now would conflict with it.
  if (skip_) {
    skip_ = false;
    return {};
  }
  // One lookup both tests and reserves the key. On a conflict the earlier definition stays
  // untouched and val_ is not consumed.
  auto [it, inserted] = current_table_->Fields.try_emplace(key_);
  if (!inserted) return zelk::Fail(Fail(KeyConflict(key_, it->second)));
  it->second = std::make_shared<ast::KeyValue>(ast::KeyValue{key_, std::move(val_), line_});
  return {};
}

// Walks the first `count` segments down from `parent`, making the tables that are missing, and
// returns the last one reached. A key that holds a plain value cannot be walked through and fails.
Result<ast::Table*> Builder::lookupTable(ast::Table* parent,
                                         const std::vector<std::string>& segments, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const std::string& segment = segments[i];
    auto [it, inserted] = parent->Fields.try_emplace(segment);
    if (inserted) {
      auto table = std::make_shared<ast::Table>();
      table->Line = line_;
      table->Name = segment;
      parent = table.get();
      it->second = std::move(table);
    } else if (auto* t = std::get_if<std::shared_ptr<ast::Table>>(&it->second)) {
      parent = t->get();
    } else if (auto* list = std::get_if<ast::TableList>(&it->second); list && !list->empty()) {
      // A path through an array of tables continues in its newest element: after two [[a]]
      // headers, [a.b] belongs to the second.
      parent = list->back().get();
    } else {
      return zelk::Fail(Fail(KeyConflict(segment, it->second)));
    }
  }
  return parent;
}

Result<void> Builder::setTable(ast::Table* parent, const std::string& name) {
  std::vector<std::string> segments = splitTableKey(name);
  // With [a] given twice, the second header finds the first under "a" in both lookups and is
  // refused.
  if (auto t = table_map_.find(name); t != table_map_.end()) {
    auto u = table_map_.find(segments.back());
    if (t->second->Type == ast::TableType::kArray ||
        (u != table_map_.end() && u->second->Type == ast::TableType::kNormal)) {
      return zelk::Fail(Fail(Errorf("table `{}' is in conflict with {} table in line {}", name,
                                    t->second->Type, t->second->Line)));
    }
  }
  // The last segment is resolved too, so a table made on the way to another may still be opened.
  // [a.b] creates `a` but enters just "a.b" in table_map_, and a later [a] then reaches that same
  // table.
  auto table = lookupTable(parent, segments, segments.size());
  if (!table) return zelk::Fail(table.error());
  current_table_ = *table;
  table_map_.insert_or_assign(name, *table);
  return {};
}

Result<void> Builder::setArrayTable(ast::Table* parent, const std::string& name,
                                    ast::Position position) {
  if (auto t = table_map_.find(name);
      t != table_map_.end() && t->second->Type == ast::TableType::kNormal) {
    return zelk::Fail(Fail(Errorf("table `{}' is in conflict with {} table in line {}", name,
                                  t->second->Type, t->second->Line)));
  }
  std::vector<std::string> segments = splitTableKey(name);
  // Stops one segment short, at the table that holds the list; the last segment names the list
  // itself.
  auto reached = lookupTable(parent, segments, segments.size() - 1);
  if (!reached) return zelk::Fail(reached.error());
  auto table = std::make_shared<ast::Table>();
  table->Position = position;
  table->Line = line_;
  table->Name = segments.back();
  table->Type = ast::TableType::kArray;
  // The plain pointer is taken before the shared one is moved into the tree, where the table lives
  // from then on.
  ast::Table* created = table.get();
  auto [it, inserted] = (*reached)->Fields.try_emplace(segments.back());
  if (inserted) {
    it->second = ast::TableList{std::move(table)};
  } else if (auto* list = std::get_if<ast::TableList>(&it->second)) {
    list->push_back(std::move(table));
  } else if (std::holds_alternative<std::shared_ptr<ast::KeyValue>>(it->second)) {
    return zelk::Fail(Fail(KeyConflict(segments.back(), it->second)));
  } else {
    return zelk::Fail(Fail(Errorf("BUG: key `{}' is in conflict but it's unknown type `{}'",
                                  segments.back(), ast::TypeName(it->second))));
  }
  current_table_ = created;
  // The name now leads to the newest element, which is also the one later conflict messages cite.
  table_map_.insert_or_assign(name, created);
  return {};
}

// Header names are full names, so the walk starts at the root whatever table is current.
Result<void> Builder::SetTable(int64_t begin, int64_t end) {
  return setTable(root_.get(), Slice(begin, end));
}

Result<void> Builder::SetArrayTable(int64_t begin, int64_t end) {
  return setArrayTable(root_.get(), Slice(begin, end), ast::Position{begin, end});
}

// Writes to the current table, so it must run after the header's table was opened and before
// another one becomes current.
void Builder::SetTableString(int64_t begin, int64_t end) {
  current_table_->Position = {begin, end};
  current_table_->Data = Span(begin, end);
}

Result<void> Builder::StartInlineTable() {
  // An inline table before this one may have left the flag set; without the reset, the first pair
  // in here would be dropped.
  skip_ = false;
  // Keys inside the braces overwrite key_ and pairs go to the new table, so both are saved first.
  // Nested inline tables stack up and are restored innermost first.
  stack_.push_back(InlineEntry{key_, current_table_});
  return openInlineTable(current_table_, key_, !arrays_.empty());
}

// An inline table is checked against what its own parent holds under its name: tables of other
// parents that share the key are no conflict. Only inline tables of the root are entered under
// their name, which is then their full name, so that a later header naming them is refused.
Result<void> Builder::openInlineTable(ast::Table* parent, const std::string& name, bool in_array) {
  std::vector<std::string> segments = splitTableKey(name);
  auto reached = lookupTable(parent, segments, segments.size() - 1);
  if (!reached) return zelk::Fail(reached.error());
  const std::string& last = segments.back();
  auto table = std::make_shared<ast::Table>();
  table->Line = line_;
  table->Name = last;
  table->Type = in_array ? ast::TableType::kArray : ast::TableType::kNormal;
  ast::Table* created = table.get();
  auto [it, inserted] = (*reached)->Fields.try_emplace(last);
  auto* list = std::get_if<ast::TableList>(&it->second);
  if (inserted) {
    if (in_array) {
      it->second = ast::TableList{std::move(table)};
    } else {
      it->second = std::move(table);
    }
  } else if (list && in_array) {
    // Each inline table of an array is the next element of the array of tables.
    list->push_back(std::move(table));
  } else if (std::holds_alternative<std::shared_ptr<ast::KeyValue>>(it->second)) {
    return zelk::Fail(Fail(KeyConflict(last, it->second)));
  } else {
    // What is left is a table, or a list met outside an array; the message cites the table itself
    // or the list's newest element.
    const ast::Table& existing =
        list ? *list->back() : *std::get<std::shared_ptr<ast::Table>>(it->second);
    return zelk::Fail(Fail(Errorf("table `{}' is in conflict with {} table in line {}", name,
                                  existing.Type, existing.Line)));
  }
  current_table_ = created;
  if (parent == root_.get()) table_map_.insert_or_assign(name, created);
  return {};
}

// Returns to the table and key from before the opening brace, then tells the AddKeyValue that ends
// the pair to store nothing.
void Builder::EndInlineTable() {
  if (stack_.empty()) return;
  key_ = std::move(stack_.back().key);
  current_table_ = stack_.back().table;
  stack_.pop_back();
  skip_ = true;
}

}  // namespace zelk::plugins::bridge::toml
