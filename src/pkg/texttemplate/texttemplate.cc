/*
 * Turns template text into a flat list of nodes, then renders that list against a value. Parse
 * hands the text to a Parser, which cuts it at the delimiters into literal text and field
 * references, applies trim markers and drops comments. Execute copies literals through and, for a
 * reference, calls Walk to follow its path and Print to format the result. Both steps stop at
 * their first error and return it with the template's name and a line. Nodes own copies of their
 * text, so the source may go once Parse returns.
 */
#include "pkg/texttemplate/texttemplate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace zelk::pkg::texttemplate {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// These names only pick the error message in Operand: a lone keyword is reported as an unsupported
// action, another lone identifier as an undefined function.
constexpr std::array<std::string_view, 13> kKeywords = {
    "block", "break", "continue", "define",   "else", "end", "false",
    "if",    "nil",   "range",    "template", "true", "with"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

bool IsIdentifier(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  for (char c : s) {
    if (!IsIdentChar(c)) return false;
  }
  return true;
}

// Characters the action language knows outside quoted text; anything else is refused by name.
bool IsActionChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above are let through here, so text outside ASCII is judged later, as part
  // of the operand.
  if (u >= 0x80 || IsIdentChar(c) || IsSpace(c)) return true;
  switch (c) {
    case '.':
    case '|':
    case '(':
    case ')':
    case '=':
    case ':':
    case ',':
    case '$':
    case '-':
    case '+':
      return true;
    default:
      return false;
  }
}

// "U+0025 '%'" for a character, "U+0001" for one that does not print.
std::string RuneText(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isprint(u)) return fmt::format("U+{:04X} '{}'", u, c);
  return fmt::format("U+{:04X}", u);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Makes one left-to-right pass and gives its nodes away at the end, so an object is good for one
// Run. The text is held as a view and must outlive the parser.
class Parser {
 public:
  Parser(std::string name, std::string_view text) : name_(std::move(name)), text_(text) {}

  // Trimming works across rounds: `trim_next`, set by one action's close, strips the start of the
  // next literal, while a left marker strips the end of the literal before it. In "a {{- .X -}} b"
  // the literals "a " and " b" become "a" and "b".
  Result<std::vector<Template::Node>> Run() {
    size_t pos = 0;
    bool trim_next = false;
    // The `<=` lets an empty text, or one that ends in an action, make a last round with an empty
    // literal, which AddLiteral ignores.
    while (pos <= text_.size()) {
      const size_t open = text_.find(kLeftDelim, pos);
      std::string_view literal =
          text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (trim_next) literal = TrimLeftSpace(literal);
      if (open == std::string_view::npos) {
        AddLiteral(literal);
        break;
      }
      size_t after = open + kLeftDelim.size();
      const bool trim_before = HasLeftTrimMarker(after);
      if (trim_before) literal = TrimRightSpace(literal);
      AddLiteral(literal);
      // A comment starts right after the delimiter, or after its trim marker and one blank.
      if (text_.substr(after + (trim_before ? 2 : 0), kLeftComment.size()) == kLeftComment) {
        auto end = Comment(open, after + (trim_before ? 2 : 0) + kLeftComment.size(), trim_next);
        if (!end) return Unexpected(end.error());
        pos = *end;
        continue;
      }
      // Only the dash is skipped; Operand trims the blank after it. A dash without a blank, as in
      // "{{-3}}", is no marker and stays in the action.
      if (trim_before) ++after;
      auto end = Action(open, after, trim_next);
      if (!end) return Unexpected(end.error());
      pos = *end;
    }
    return std::move(nodes_);
  }

 private:
  bool HasLeftTrimMarker(size_t at) const {
    return at + 1 < text_.size() && text_[at] == '-' && IsSpace(text_[at + 1]);
  }

  // The close of an action at `at`: " -}}" (trimming) or "}}"; its length, 0 when none is there.
  size_t RightDelimAt(size_t at, bool& trim) const {
    // The bound on `at + 1` also keeps `at + 2` within the text, as substr throws when its start
    // lies past the end. `trim` is written only when a close is found.
    if (at + 1 < text_.size() && IsSpace(text_[at]) && text_[at + 1] == '-' &&
        text_.substr(at + 2, kRightDelim.size()) == kRightDelim) {
      trim = true;
      return 2 + kRightDelim.size();
    }
    if (text_.substr(at, kRightDelim.size()) == kRightDelim) {
      trim = false;
      return kRightDelim.size();
    }
    return 0;
  }

  // Offsets are asked for in increasing order, so the count goes on from the last one.
  int LineAt(size_t offset) const {
    offset = std::min(offset, text_.size());
    if (offset < counted_to_) {
      counted_to_ = 0;
      lines_before_ = 1;
    }
    for (; counted_to_ < offset; ++counted_to_) {
      if (text_[counted_to_] == '\n') ++lines_before_;
    }
    return lines_before_;
  }

  // Zero-based column in bytes. For "ab\n{{.X}}" the dot is at offset 5 and the newline at 2, so
  // the column is 5 - 2 - 1 = 2. Offset 0 is handled apart, as nothing lies before it.
  int ColumnAt(size_t offset) const {
    const size_t nl = text_.rfind('\n', offset == 0 ? 0 : offset - 1);
    if (nl == std::string_view::npos || offset == 0) return static_cast<int>(offset);
    return static_cast<int>(offset - nl - 1);
  }

  Error ParseError(size_t offset, std::string_view message) const {
    return Error(fmt::format("template: {}:{}: {}", name_, LineAt(offset), message));
  }

  void AddLiteral(std::string_view text) {
    if (text.empty()) return;
    if (!nodes_.empty() && nodes_.back().literal) {
      nodes_.back().text.append(text);
      return;
    }
    Template::Node node;
    node.text = std::string(text);
    nodes_.push_back(std::move(node));
  }

  // A comment whose text starts at `body`; returns where the text after it starts.
  Result<size_t> Comment(size_t open, size_t body, bool& trim_next) const {
    const size_t end = text_.find(kRightComment, body);
    if (end == std::string_view::npos) return Fail(ParseError(open, "unclosed comment"));
    const size_t close = end + kRightComment.size();
    const size_t len = RightDelimAt(close, trim_next);
    if (len == 0) return Fail(ParseError(open, "comment ends before closing delimiter"));
    return close + len;
  }

  // An action whose text starts at `body`; returns where the text after it starts.
  Result<size_t> Action(size_t open, size_t body, bool& trim_next) {
    size_t i = body;
    for (;;) {
      if (i >= text_.size()) return Fail(ParseError(open, "unclosed action"));
      const char c = text_[i];
      // Quoted text is skipped whole before a close is looked for, so that "}}" inside quotes
      // doesn't end the action. Operand still refuses a quoted operand.
      if (c == '"' || c == '`' || c == '\'') {
        auto end = SkipQuoted(open, i);
        if (!end) return Unexpected(end.error());
        i = *end;
        continue;
      }
      // The close must be tested before IsActionChar, which refuses braces.
      if (const size_t len = RightDelimAt(i, trim_next); len > 0) {
        auto made = Operand(body, i);
        if (!made) return Unexpected(made.error());
        return i + len;
      }
      if (!IsActionChar(c)) {
        return Fail(ParseError(i, "unrecognized character in action: " + RuneText(c)));
      }
      ++i;
    }
  }

  // Past the quoted text opening at `at`.
  Result<size_t> SkipQuoted(size_t open, size_t at) const {
    const char quote = text_[at];
    for (size_t i = at + 1; i < text_.size(); ++i) {
      const char c = text_[i];
      // A backslash hides the next character, so an escaped quote doesn't end the text. Backquoted
      // text has no escapes and may span lines.
      if (quote != '`' && c == '\\') {
        ++i;
        continue;
      }
      if (quote != '`' && c == '\n') break;
      if (c == quote) return i + 1;
    }
    return Fail(ParseError(open, quote == '"'   ? "unterminated quoted string"
                                 : quote == '`' ? "unterminated raw quoted string"
                                                : "unterminated character constant"));
  }

  // Accepts a lone dot or a chain of dotted names and turns the rest into an error. ".A.B" gives
  // the path A, B; "." gives an empty path, for which Walk returns the data itself; ".A..B" has an
  // empty part and is refused as unsupported.
  Result<void> Operand(size_t body, size_t end) {
    std::string_view content = text_.substr(body, end - body);
    const std::string_view lead = TrimLeftSpace(content);
    const size_t start = body + (content.size() - lead.size());
    content = TrimRightSpace(lead);
    if (content.empty()) return Fail(ParseError(start, "missing value for command"));
    if (content[0] == '.') {
      std::vector<std::string> path;
      bool ok = true;
      if (content.size() > 1) {
        size_t p = 1;
        for (;;) {
          const size_t dot = content.find('.', p);
          const std::string_view part = content.substr(p, dot - p);
          if (!IsIdentifier(part)) {
            ok = false;
            break;
          }
          path.emplace_back(part);
          if (dot == std::string_view::npos) break;
          p = dot + 1;
        }
      }
      if (ok) {
        Template::Node node;
        node.literal = false;
        node.text = std::string(content);
        node.path = std::move(path);
        node.line = LineAt(start);
        node.column = ColumnAt(start);
        nodes_.push_back(std::move(node));
        return {};
      }
    }
    if (IsIdentifier(content)) {
      bool keyword = false;
      for (auto k : kKeywords) keyword = keyword || k == content;
      if (!keyword) {
        return Fail(ParseError(start, fmt::format("function \"{}\" not defined", content)));
      }
    }
    return Fail(ParseError(start, fmt::format("unsupported action {{{{{}}}}}: only field "
                                              "references such as .A.B are evaluated",
                                              content)));
  }

  std::string name_;
  std::string_view text_;
  std::vector<Template::Node> nodes_;
  // `lines_before_` is 1 plus the newlines in the first `counted_to_` bytes. Both are mutable so
  // that LineAt, which is const, can resume its count.
  mutable size_t counted_to_ = 0;
  mutable int lines_before_ = 1;
};

// %T of a value, with the "*" of a pointer to a record.
std::string TypeOf(const value::Value& v) {
  std::string name = value::TypeName(v);
  if (v.kind() == value::Value::Kind::kRecord && v.AsRecord().pointer && !name.starts_with("*")) {
    name = std::string("*").append(name);
  }
  return name;
}

// The value at `path` below `data`; a missing map key or a nil on the way gives nil.
Result<value::Value> Walk(const value::Value& data, const std::vector<std::string>& path) {
  value::Value cur = data;
  for (const auto& name : path) {
    switch (cur.kind()) {
      case value::Value::Kind::kNil:
        // The remaining names are passed over and the result stays nil.
        break;
      case value::Value::Kind::kRecord: {
        const value::Field* found = nullptr;
        for (const auto& f : cur.AsRecord().fields) {
          if (f.name == name) {
            found = &f;
            break;
          }
        }
        if (found == nullptr) {
          return Failf("can't evaluate field {} in type {}", name, TypeOf(cur));
        }
        // `found` points into `cur`, so the value is copied out before `cur` is overwritten.
        value::Value next = found->value;
        cur = std::move(next);
        break;
      }
      case value::Value::Kind::kMap: {
        value::Value next;
        bool string_keys = true;
        // Keys are compared one by one until a match or the first key that isn't a string, which
        // is an error. A name without a match leaves `next` nil, while a record without the field
        // fails.
        for (const auto& [k, v] : cur.AsMap()) {
          if (k.kind() != value::Value::Kind::kString) {
            string_keys = false;
            break;
          }
          if (k.AsString() == name) {
            next = v;
            break;
          }
        }
        if (!string_keys) {
          return Failf("can't evaluate field {} in type {}", name, TypeOf(cur));
        }
        cur = std::move(next);
        break;
      }
      default:
        return Failf("can't evaluate field {} in type {}", name, TypeOf(cur));
    }
  }
  return cur;
}

std::string Print(const value::Value& v) {
  if (v.IsNil()) return "<no value>";
  // A pointer to a record prints as the record it points to.
  if (v.kind() == value::Value::Kind::kRecord && v.AsRecord().pointer) {
    // The flag is cleared on a copy, as the caller's value is const; records nested deeper keep
    // theirs.
    value::Record r = v.AsRecord();
    r.pointer = false;
    return value::Sprint(value::Value(std::move(r)));
  }
  return value::Sprint(v);
}

}  // namespace

Result<Template> Parse(std::string name, std::string_view text) {
  Parser parser(name, text);
  auto nodes = parser.Run();
  if (!nodes) return Unexpected(nodes.error());
  Template t;
  t.name_ = std::move(name);
  t.nodes_ = std::move(*nodes);
  return t;
}

Result<std::string> Template::Execute(const value::Value& data) const {
  std::string out;
  for (const auto& node : nodes_) {
    if (node.literal) {
      out.append(node.text);
      continue;
    }
    auto v = Walk(data, node.path);
    if (!v) {
      // Walk reports only the cause; the position recorded at parse time is added here. The output
      // built so far is dropped.
      return Failf("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name_, node.line,
                   node.column, name_, node.text, v.error().Text());
    }
    out.append(Print(*v));
  }
  return out;
}

}  // namespace zelk::pkg::texttemplate
