// The grammar of the bridge's TOML dialect and its two-pass parser. The first pass (`Parse`)
// recognises the text by recursive descent with ordered choice and backtracking and records a flat
// list of tokens, one per matched rule, capture and action; the second pass (`Execute`) replays
// the tokens of the successful parse in order and calls one builder operation per action token.
// The builder never sees an alternative the first pass abandoned.
//
//   tomlParser p(text);                       // the text as code points, 32767 zero tokens
//   if (auto err = p.Parse()) return err->Line();   // where the grammar stopped
//   if (auto r = p.Execute(); !r) ...         // "toml: line 2: key `a' is in conflict ..."
//   std::shared_ptr<ast::Table> root = p.Root();
//
// Arrays and inline tables nest at most kMaxNesting deep together; deeper text is a parse failure
// rather than a deep recursion. Texts longer than a signed 32-bit position can address fail
// likewise. Every walk of the token list runs on the calling thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/builder.h"

namespace zelk::plugins::bridge::toml {

// Rule numbers: 0 is the zero token, 1 to 59 the grammar's rules, 60 to 84 its actions and
// captures, 85 to 87 the text pieces of the pre-order walk.
enum pegRule : uint8_t {
  ruleUnknown,
  ruleTOML,
  ruleExpression,
  rulenewline,
  rulews,
  rulewsnl,
  rulecomment,
  rulekeyval,
  rulekey,
  rulebareKey,
  rulequotedKey,
  ruleval,
  ruletable,
  rulestdTable,
  rulearrayTable,
  ruleinlineTable,
  ruleinlineTableKeyValues,
  ruletableKey,
  ruletableKeySep,
  ruleinlineTableValSep,
  ruleinteger,
  ruleint,
  rulefloat,
  rulefrac,
  ruleexp,
  rulestring,
  rulebasicString,
  rulebasicChar,
  ruleescaped,
  rulebasicUnescaped,
  ruleescape,
  rulemlBasicString,
  rulemlBasicBody,
  ruleliteralString,
  ruleliteralChar,
  rulemlLiteralString,
  rulemlLiteralBody,
  rulemlLiteralChar,
  rulehexdigit,
  rulehexQuad,
  ruleboolean,
  ruledateFullYear,
  ruledateMonth,
  ruledateMDay,
  ruletimeHour,
  ruletimeMinute,
  ruletimeSecond,
  ruletimeSecfrac,
  ruletimeNumoffset,
  ruletimeOffset,
  rulepartialTime,
  rulefullDate,
  rulefullTime,
  ruledatetime,
  ruledigit,
  ruledigitDual,
  ruledigitQuad,
  rulearray,
  rulearrayValues,
  rulearraySep,
  ruleAction0,
  rulePegText,
  ruleAction1,
  ruleAction23 = ruleAction1 + 22,
  rulePre_,
  rule_In_,
  rule_Suf,
};

inline constexpr int kRuleCount = 85;  // the rules, captures and actions: 0 to 84
inline constexpr int kNameCount = 88;

// The rule's name ("Unknown", "TOML", ..., "Action23", "Pre_", "_In_", "_Suf").
std::string_view RuleName(int rule);

// One recorded match. `next` holds the depth at which it was recorded; in the grouping by depth
// it holds the token's index in the list instead.
struct token32 {
  pegRule rule = ruleUnknown;
  int32_t begin = 0;
  int32_t end = 0;
  int32_t next = 0;

  // "\33[34m<rule>\33[m <begin> <end> <next>".
  std::string String() const;
};

// A node of the debug tree: its first child (`up`) and next sibling (`next`).
struct node32 {
  token32 token;
  std::unique_ptr<node32> up;
  std::unique_ptr<node32> next;

  node32() = default;
  explicit node32(token32 t) : token(t) {}
  node32(const node32&) = delete;
  node32& operator=(const node32&) = delete;
  // Frees children and siblings without recursing once per node.
  ~node32();

  // Prints the node and its following siblings with their children, one blank per level, as
  // "\33[34m<rule>\33[m <quoted text>".
  void Print(std::ostream& out, std::u32string_view buffer) const;
};

// One step of the pre-order walk: a token or a piece of text between tokens (`Pre_`, `_In_`,
// `_Suf`), with the walk's depth in `token.next`, and the cursors of the walk (per depth, how many
// tokens of it were visited), valid during the callback.
struct walkState {
  token32 token;
  bool leaf = false;
  const std::vector<int32_t>* depths = nullptr;
};

// The tokens of one parse. The list starts at 32767 zero tokens with 16-bit counters and doubles
// when full (65534, 131068, ...), switching to 32-bit counters at the first growth. The length
// is a number: storage grows with what is recorded, and slots without storage read as zero tokens.
class tokenList {
 public:
  tokenList();

  // Stores a token at `index`, growing the list first when the index is beyond its length.
  void Add(pegRule rule, int32_t begin, int32_t end, int32_t depth, int32_t index) {
    const auto i = static_cast<size_t>(index);
    const token32 t{rule, begin, end, depth};
    if (index < length_ && i < tree_.size()) {
      tree_[i] = t;  // a slot written before, by an attempt that was given up
    } else if (index < length_ && i == tree_.size() && i < tree_.capacity()) {
      tree_.push_back(t);
    } else {
      Grow(index, t);
    }
  }
  void Expand(int32_t index);
  // Room for `count` tokens ahead of recording, so a parse need not copy its list as it grows.
  void Reserve(size_t count) { tree_.reserve(count); }
  void trim(int32_t length);

  int64_t Length() const { return length_; }
  // 16 until the list first grows, then 32.
  int Width() const { return wide_ ? 32 : 16; }
  token32 At(int64_t index) const {
    return index < static_cast<int64_t>(tree_.size()) ? tree_[static_cast<size_t>(index)]
                                                      : token32{};
  }
  // The tokens written so far, in list order.
  std::span<const token32> Written() const {
    return std::span<const token32>(tree_).first(
        std::min(tree_.size(), static_cast<size_t>(length_)));
  }
  // The tokens in list order (up to its length), read on the caller's thread.
  template <typename F>
  void Tokens(F&& f) const {
    for (int64_t i = 0; i < length_; i++) f(At(i));
  }

  // The tokens grouped by depth, each group followed by a zero token, `next` holding the list
  // index. Made on first use and kept.
  const std::vector<std::vector<token32>>& Order() const;
  // Per level from the deepest (an empty one) to level 0, the last token of that level.
  std::vector<token32> Error() const;

  // The pre-order walk over the grouping; `f` gets each state on the calling thread.
  void PreOrder(const std::function<void(const walkState&)>& f) const;
  std::unique_ptr<node32> AST() const;
  void Print(std::ostream& out) const;
  // Per walk state its position and the rules above it, in colour; every position of the text.
  void PrintSyntax(std::ostream& out) const;
  // The root token, then one line per walk state, indented by its depth, with its quoted text.
  void PrintSyntaxTree(std::ostream& out, std::u32string_view buffer) const;

 private:
  // Stores `t` at `index`, growing the list's length or its storage first.
  [[gnu::noinline]] void Grow(int32_t index, token32 t);

  std::vector<token32> tree_;
  int64_t length_;
  bool wide_ = false;
  mutable std::optional<std::vector<std::vector<token32>>> ordered_;
};

// Line and symbol (1-based characters within the line) of a position.
struct textPosition {
  int64_t line = 0;
  int64_t symbol = 0;
};
using textPositionMap = std::map<int64_t, textPosition>;

// Translates positions (code point indices into `text`) into lines and symbols in one pass; the
// list is sorted in place. Positions at or beyond the end of the text get no entry.
textPositionMap translatePositions(std::u32string_view text, std::vector<int64_t>& positions);

class tomlParser;

// A text the grammar did not match; it reads the parser, which must outlive it.
class parseError {
 public:
  explicit parseError(const tomlParser* p) : p_(p) {}
  // "\nparse error near \33[34m<rule>\33[m (line L symbol S - line L symbol S):\n<excerpt>\n..."
  // for every error token.
  std::string Error() const;
  // The line of the failure: the largest line of the error tokens' positions, at least the
  // builder's line count.
  int64_t Line() const;

 private:
  const tomlParser* p_;
};

class tomlParser {
 public:
  static constexpr int kMaxNesting = 1000;
  static constexpr int64_t kMaxLength = INT32_MAX;

  // The text (UTF-8; invalid bytes read as U+FFFD) as code points, followed by the end-of-text
  // marker U+0004 unless it already ends with one; a builder over them. `max_length` bounds the
  // code points a parse accepts.
  explicit tomlParser(std::string_view text, int64_t max_length = kMaxLength);

  // Runs the start rule (`TOML` unless another rule with a function of its own is named). On
  // success the token list is cut to what the match recorded.
  std::optional<parseError> Parse(int rule = ruleTOML);
  // Parse state back to 0; the token list keeps its contents.
  void Reset();
  // Replays the actions of the successful parse into the builder; the first builder failure ends
  // it and is returned.
  Result<void> Execute();

  std::shared_ptr<ast::Table> Root() const { return builder_.Root(); }
  const Builder& builder() const { return builder_; }
  const tokenList& tokens() const { return tokens_; }
  std::string_view Buffer() const { return text_; }
  const std::u32string& buffer() const { return *buffer_; }
  std::u32string_view text() const {
    return std::u32string_view(*buffer_).substr(0, static_cast<size_t>(text_length_));
  }

  // The debug entry points: the syntax tree and the per-position listing of the parse.
  void PrintSyntaxTree(std::ostream& out) const { tokens_.PrintSyntaxTree(out, *buffer_); }
  void Highlighter(std::ostream& out) const { tokens_.PrintSyntax(out); }

 private:
  class Grammar;
  friend class Grammar;

  std::string_view text_;
  // A text over the length limit is not decoded: its parse fails at once.
  bool too_long_;
  ast::Document buffer_;
  // The code points of the text itself (the buffer less an appended end-of-text marker).
  int64_t text_length_;
  int nesting_ = 0;
  Builder builder_;
  tokenList tokens_;
  int32_t position_ = 0;
  int32_t token_index_ = 0;
  int32_t depth_ = 0;
};

}  // namespace zelk::plugins::bridge::toml
