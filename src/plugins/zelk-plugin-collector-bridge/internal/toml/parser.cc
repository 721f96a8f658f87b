/*
 * Parses in two phases. Parse runs Grammar, a recursive matcher with ordered choice and
 * backtracking, over the decoded text and writes a flat list of tokens; Execute then replays that
 * list and calls the builder, which makes the tree. A rule's token follows those of the rules
 * inside it, so an action finds its text in the latest capture before it. The buffer ends in a
 * marker that stops the scanning loops. Parse must succeed before Execute runs; after a failed
 * parse the tokens left in the list tell parseError how far matching got.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"

#include <algorithm>
#include <utility>

#include "pkg/stringutils/stringutils.h"

namespace zelk::plugins::bridge::toml {
namespace {

// Indexed by rule number, so the order here must be that of the rule enumeration; an entry moved
// or left out would put the wrong name on the rules after it.
constexpr std::array<std::string_view, kNameCount> kRuleNames = {
    "Unknown",
    "TOML",
    "Expression",
    "newline",
    "ws",
    "wsnl",
    "comment",
    "keyval",
    "key",
    "bareKey",
    "quotedKey",
    "val",
    "table",
    "stdTable",
    "arrayTable",
    "inlineTable",
    "inlineTableKeyValues",
    "tableKey",
    "tableKeySep",
    "inlineTableValSep",
    "integer",
    "int",
    "float",
    "frac",
    "exp",
    "string",
    "basicString",
    "basicChar",
    "escaped",
    "basicUnescaped",
    "escape",
    "mlBasicString",
    "mlBasicBody",
    "literalString",
    "literalChar",
    "mlLiteralString",
    "mlLiteralBody",
    "mlLiteralChar",
    "hexdigit",
    "hexQuad",
    "boolean",
    "dateFullYear",
    "dateMonth",
    "dateMDay",
    "timeHour",
    "timeMinute",
    "timeSecond",
    "timeSecfrac",
    "timeNumoffset",
    "timeOffset",
    "partialTime",
    "fullDate",
    "fullTime",
    "datetime",
    "digit",
    "digitDual",
    "digitQuad",
    "array",
    "arrayValues",
    "arraySep",
    "Action0",
    "PegText",
    "Action1",
    "Action2",
    "Action3",
    "Action4",
    "Action5",
    "Action6",
    "Action7",
    "Action8",
    "Action9",
    "Action10",
    "Action11",
    "Action12",
    "Action13",
    "Action14",
    "Action15",
    "Action16",
    "Action17",
    "Action18",
    "Action19",
    "Action20",
    "Action21",
    "Action22",
    "Action23",
    "Pre_",
    "_In_",
    "_Suf",
};

constexpr char32_t kEndOfText = 4;
constexpr int32_t kInitialTokens = 32767;

// The text's code points followed by the end-of-text marker unless the text ends with one.
// Whether the text has more than `max_length` code points; counted only when its bytes could be
// that many, so that a text too long is never decoded.
bool TooLong(std::string_view text, int64_t max_length) {
  // A code point takes at least one byte, so a text with no more bytes than the limit needs no
  // count. With a limit of 8, ten bytes holding eight characters are counted and accepted.
  if (static_cast<int64_t>(text.size()) <= max_length) return false;
  int64_t count = 0;
  while (!text.empty()) {
    size_t size = 1;
    pkg::stringutils::DecodeRune(text, size);
    text.remove_prefix(size);
    if (++count > max_length) return true;
  }
  return false;
}

ast::Document Buffered(std::string_view text) {
  auto out = std::make_shared<std::u32string>(ast::CodePoints(text));
  // With the marker as its last element, the buffer can be scanned without length checks: no
  // character test of the grammar matches it, so loops and lookahead stop there.
  if (out->empty() || out->back() != kEndOfText) out->push_back(kEndOfText);
  return out;
}

}  // namespace

std::string_view RuleName(int rule) {
  return rule >= 0 && rule < kNameCount ? kRuleNames[static_cast<size_t>(rule)] : "";
}

std::string token32::String() const {
  return fmt::format("\33[34m{}\33[m {} {} {}", RuleName(rule), begin, end, next);
}

// --- token list ---

tokenList::tokenList() : length_(kInitialTokens) {}

// Doubles once per call, which is enough because the grammar's token index rises by one at a time.
// An index of 32767 takes the length from 32767 to 65534.
void tokenList::Expand(int32_t index) {
  if (index < length_) return;
  // The 16-bit list turns into a 32-bit one twice as long; a 32-bit one doubles.
  wide_ = true;
  length_ *= 2;
}

void tokenList::Grow(int32_t index, token32 t) {
  Expand(index);
  const auto i = static_cast<size_t>(index);
  // The storage grows only as far as the index needs; length_ is nominal and may be far larger.
  if (i >= tree_.size()) tree_.resize(i + 1);
  tree_[i] = t;
}

// Drops tokens that backtracking left beyond the final index, and the cached grouping along with
// them, as it could still list them.
void tokenList::trim(int32_t length) {
  length_ = length;
  if (static_cast<size_t>(length) < tree_.size()) tree_.resize(static_cast<size_t>(length));
  ordered_.reset();
}

// Groups the tokens by depth in two passes, first counting to size the groups and then filling
// them; the result is cached until trim. In the list, next holds a token's depth; in the copies
// made here it holds the token's index in the list.
const std::vector<std::vector<token32>>& tokenList::Order() const {
  if (ordered_) return *ordered_;
  size_t count = 0;
  std::vector<int32_t> per_depth;
  for (; count < tree_.size() && static_cast<int64_t>(count) < length_; count++) {
    const token32& t = tree_[count];
    if (t.rule == ruleUnknown) break;
    const auto depth = static_cast<size_t>(std::max(t.next, 0));
    if (depth >= per_depth.size()) per_depth.resize(depth + 1, 0);
    per_depth[depth]++;
  }
  // One empty level below the deepest.
  per_depth.push_back(0);
  std::vector<std::vector<token32>> ordered(per_depth.size());
  for (size_t level = 0; level < per_depth.size(); level++) {
    ordered[level].reserve(static_cast<size_t>(per_depth[level]) + 1);
  }
  for (size_t i = 0; i < count; i++) {
    token32 t = tree_[i];
    const auto depth = static_cast<size_t>(std::max(t.next, 0));
    t.next = static_cast<int32_t>(i);
    ordered[depth].push_back(t);
  }
  // Each group ends in an empty token, which Error has to step over.
  for (auto& group : ordered) group.push_back(token32{});
  ordered_ = std::move(ordered);
  return *ordered_;
}

// Takes the last token of each depth, deepest first. A group's final entry is the empty one, so
// the last real token is second from the end; a depth without tokens gives an empty token.
std::vector<token32> tokenList::Error() const {
  const auto& ordered = Order();
  std::vector<token32> tokens;
  tokens.reserve(ordered.size());
  for (size_t level = ordered.size(); level-- > 0;) {
    const auto& group = ordered[level];
    tokens.push_back(group.size() >= 2 ? group[group.size() - 2] : token32{});
  }
  return tokens;
}

// --- positions and errors ---

textPositionMap translatePositions(std::u32string_view text, std::vector<int64_t>& positions) {
  // Sorting lets one pass over the text serve all positions; it reorders the caller's vector.
  std::sort(positions.begin(), positions.end());
  textPositionMap map;
  size_t next = 0;
  int64_t line = 1;
  int64_t symbol = 0;
  // Positions before the text (negative ones) never match.
  while (next < positions.size() && positions[next] < 0) next++;
  for (size_t i = 0; i < text.size() && next < positions.size(); i++) {
    if (text[i] == '\n') {
      line++;
      symbol = 0;
    } else {
      symbol++;
    }
    // Positions may repeat, as one token can end where another begins. Equal ones are passed
    // together, or next would stay on a value already behind i and nothing later would match.
    if (static_cast<int64_t>(i) == positions[next]) {
      map[positions[next]] = textPosition{line, symbol};
      while (next < positions.size() && positions[next] == static_cast<int64_t>(i)) next++;
    }
  }
  return map;
}

namespace {

std::vector<int64_t> Positions(const std::vector<token32>& tokens) {
  std::vector<int64_t> positions;
  positions.reserve(tokens.size() * 2);
  for (const token32& t : tokens) {
    positions.push_back(t.begin);
    positions.push_back(t.end);
  }
  return positions;
}

}  // namespace

// Lists the last token of each depth with its range and text. The parser is read through a
// pointer, so the error may be used only while the parser exists and its tokens are unchanged.
std::string parseError::Error() const {
  std::vector<token32> tokens = p_->tokens().Error();
  std::vector<int64_t> positions = Positions(tokens);
  const std::u32string_view text = p_->text();
  textPositionMap map = translatePositions(text, positions);
  auto at = [&](int64_t pos) {
    auto it = map.find(pos);
    return it == map.end() ? textPosition{} : it->second;
  };
  std::string out = "\n";
  for (const token32& t : tokens) {
    textPosition b = at(t.begin);
    textPosition e = at(t.end);
    const auto size = static_cast<int64_t>(text.size());
    // Clamped so that substr gets a start within the text and a length that is not negative.
    const int64_t from = std::clamp<int64_t>(t.begin, 0, size);
    const int64_t to = std::clamp<int64_t>(t.end, from, size);
    out += fmt::format(
        "parse error near \33[34m{}\33[m (line {} symbol {} - line {} symbol {}):\n{}\n",
        RuleName(t.rule), b.line, b.symbol, e.line, e.symbol,
        ast::Utf8(text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from))));
  }
  return out;
}

// Takes the furthest line touched by the last token of any depth. A failed parse keeps tokens of
// abandoned alternatives, so these can lie well past the point it backed up to. The builder's line
// is the lower bound, and the only source when no token was written, as for a text over the limit.
int64_t parseError::Line() const {
  std::vector<int64_t> positions = Positions(p_->tokens().Error());
  textPositionMap map = translatePositions(p_->text(), positions);
  int64_t line = p_->builder().Line();
  for (const auto& [pos, tp] : map) line = std::max(line, tp.line);
  return line;
}

// --- the grammar ---

class tomlParser::Grammar {
 public:
  // Copies the parser's cursor into members for the length of one run; the destructor writes them
  // back, so the parser's own fields are out of date in between.
  explicit Grammar(tomlParser& p)
      : p_(p), buf_(p.buffer_->data()), pos_(p.position_), tok_(p.token_index_), depth_(p.depth_) {}
  ~Grammar() {
    p_.position_ = pos_;
    p_.token_index_ = tok_;
    p_.depth_ = depth_;
  }

  // Only the TOML rule asks for the end of the text; another rule succeeds on a matching start and
  // leaves the rest. A rule not listed counts as a failed match.
  bool Start(int rule) {
    switch (rule) {
      case ruleTOML:
        return TOML();
      case ruleExpression:
        return Expression();
      case rulenewline:
        return newline();
      case rulews:
        return ws();
      case rulewsnl:
        return wsnl();
      case rulecomment:
        return comment();
      case rulekeyval:
        return keyval();
      case rulekey:
        return key();
      case ruleval:
        return val();
      case ruletableKey:
        return tableKey();
      case ruleinteger:
        return integer();
      case rulefrac:
        return frac();
      case ruleexp:
        return exp();
      case rulebasicChar:
        return basicChar();
      case ruleescape:
        return escape();
      case rulehexdigit:
        return hexdigit();
      case rulehexQuad:
        return hexQuad();
      case ruletimeHour:
        return timeHour();
      case ruletimeMinute:
        return timeMinute();
      case ruledigit:
        return digit();
      case ruledigitDual:
        return digitDual();
      default:
        return false;
    }
  }

 private:
  struct Saved {
    int32_t pos, tok, depth;
  };
  Saved Save() const { return {pos_, tok_, depth_}; }
  // Setting tok_ back does not erase tokens, it only lets later ones overwrite them; what stays
  // behind is what parseError reads.
  void Restore(Saved s) {
    pos_ = s.pos;
    tok_ = s.tok;
    depth_ = s.depth;
  }

  char32_t Cur() const { return buf_[pos_]; }
  bool Char(char32_t c) {
    if (buf_[pos_] != c) return false;
    pos_++;
    return true;
  }
  bool Range(char32_t lo, char32_t hi) {
    char32_t c = buf_[pos_];
    if (c < lo || c > hi) return false;
    pos_++;
    return true;
  }
  bool Either(char32_t a, char32_t b) {
    char32_t c = buf_[pos_];
    if (c != a && c != b) return false;
    pos_++;
    return true;
  }
  // A literal sequence; the end-of-text marker never matches, so no read passes it.
  bool Literal(std::u32string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
      if (buf_[pos_ + static_cast<int32_t>(i)] != s[i]) return false;
    }
    pos_ += static_cast<int32_t>(s.size());
    return true;
  }

  void Record(pegRule rule, int32_t begin, int32_t end, int32_t depth) {
    p_.tokens_.Add(rule, begin, end, depth, tok_);
    tok_++;
  }
  // Records the action of number n (0 to 23).
  bool Act(int n) {
    // PegText sits between Action0 and Action1 in the rule order, so n cannot simply be added to
    // ruleAction0: 1 would give PegText. An action's token is empty and only marks when it is due.
    Record(n == 0 ? ruleAction0 : static_cast<pegRule>(ruleAction1 + n - 1), pos_, pos_, depth_);
    return true;
  }

  // Runs the body one level deeper and records the rule afterwards, so that its token comes after
  // those of the rules in it. A failed body leaves position, token index and depth as they were.
  template <typename F>
  bool Rule(pegRule rule, F&& body) {
    const Saved s = Save();
    depth_++;
    if (body()) {
      depth_--;
      Record(rule, s.pos, pos_, depth_);
      return true;
    }
    Restore(s);
    return false;
  }
  // Of nested captures the outermost is recorded last, and is therefore the one in force for the
  // action after it.
  template <typename F>
  bool Capture(F&& body) {
    return Rule(rulePegText, std::forward<F>(body));
  }
  template <typename F>
  bool Opt(F&& body) {
    const Saved s = Save();
    if (!body()) Restore(s);
    return true;
  }
  // The body must consume something whenever it matches, or the loop does not end. A failed last
  // round is undone, so half a round, such as a separator without a key, is not consumed.
  template <typename F>
  bool Star(F&& body) {
    for (;;) {
      const Saved s = Save();
      if (!body()) {
        Restore(s);
        return true;
      }
    }
  }
  template <typename F>
  bool Plus(F&& body) {
    const Saved s = Save();
    if (!body()) {
      Restore(s);
      return false;
    }
    return Star(std::forward<F>(body));
  }
  // Ordered choice: the first match is final, and later alternatives are not tried even if the
  // text after it fails. Each failed one is undone before the next starts.
  template <typename... F>
  bool Choice(F&&... alternatives) {
    const Saved s = Save();
    return ((alternatives() || (Restore(s), false)) || ...);
  }

  // Arrays and inline tables together nest at most kMaxNesting deep.
  template <typename F>
  bool Nested(F&& body) {
    // Checked before recursing, which bounds the call depth on a long run of brackets. The count
    // is taken back on failure as well, so abandoned attempts do not use up the limit.
    if (p_.nesting_ >= kMaxNesting) return false;
    p_.nesting_++;
    bool matched = body();
    p_.nesting_--;
    return matched;
  }

  static bool IsBare(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  }
  static bool IsCommentChar(char32_t c) { return c == '\t' || (c >= 0x20 && c <= 0x10FFFF); }

  bool TOML() {
    return Rule(ruleTOML, [&] {
      if (!Expression()) return false;
      // An expression may be empty, so blank lines and a final line break are covered here too.
      Star([&] { return newline() && Expression(); });
      Opt([&] { return newline(); });
      // Whatever the expressions could not take makes the parse fail here. Text behind a marker of
      // its own is not matched at all.
      if (Cur() != kEndOfText) return false;
      return Act(0) && true;
    });
  }

  bool Expression() {
    return Rule(ruleExpression, [&] {
      return Choice(
          [&] {
            // The captured text runs from the header to the last pair of its block. A comment on a
            // line of its own ends the block: after [t], x = 1 and such a line, the range stops
            // behind x = 1, and later pairs come in as expressions of their own.
            return Capture([&] {
                     ws();
                     if (!table()) return false;
                     ws();
                     Opt([&] { return comment(); });
                     return Star([&] {
                       wsnl();
                       if (!keyval()) return false;
                       ws();
                       return Opt([&] { return comment(); });
                     });
                   }) &&
                   Act(1);
          },
          [&] {
            ws();
            if (!keyval()) return false;
            ws();
            return Opt([&] { return comment(); });
          },
          [&] {
            ws();
            return Opt([&] { return comment(); });
          });
    });
  }

  bool newline() {
    return Rule(rulenewline, [&] {
      return Capture([&] { return Plus([&] { return Either('\r', '\n'); }); }) && Act(2);
    });
  }

  bool ws() {
    return Rule(rulews, [&] {
      while (Either(' ', '\t')) {
      }
      return true;
    });
  }

  bool wsnl() {
    return Rule(rulewsnl, [&] {
      // Each break is captured by itself and counts as one line, whereas newline takes a whole run
      // and counts its length.
      for (;;) {
        if (Either(' ', '\t')) continue;
        if (Cur() == '\r' || Cur() == '\n') {
          Capture([&] { return Either('\r', '\n'); });
          Act(3);
          continue;
        }
        return true;
      }
    });
  }

  bool comment() {
    return Rule(rulecomment, [&] {
      if (!Char('#')) return false;
      return Capture([&] {
        while (IsCommentChar(Cur())) pos_++;
        return true;
      });
    });
  }

  bool keyval() {
    return Rule(rulekeyval, [&] { return key() && ws() && Char('=') && ws() && val() && Act(4); });
  }

  bool key() {
    return Rule(rulekey,
                [&] { return Choice([&] { return bareKey(); }, [&] { return quotedKey(); }); });
  }

  bool bareKey() {
    return Rule(rulebareKey, [&] {
      return Capture([&] {
               if (!IsBare(Cur())) return false;
               while (IsBare(Cur())) pos_++;
               return true;
             }) &&
             Act(5);
    });
  }

  bool quotedKey() {
    return Rule(rulequotedKey, [&] {
      return Char('"') && Capture([&] { return Plus([&] { return basicChar(); }); }) && Char('"') &&
             Act(6);
    });
  }

  bool val() {
    return Rule(ruleval, [&] {
      // Longer forms are tried first: integer would take 1979 from a date, or 1 from 1.5, and
      // leave the rest unmatched.
      if (Capture([&] { return datetime(); })) return Act(7);
      if (Capture([&] { return float_(); })) return Act(8);
      switch (Cur()) {
        case '"':
        case '\'':
          return Capture([&] { return string(); }) && Act(10);
        case '[':
          return Capture([&] { return array(); }) && Act(12);
        case 't':
        case 'f':
          return Capture([&] { return boolean(); }) && Act(11);
        case '{':
          // No capture is needed, since the actions at the braces open and close the table in the
          // builder.
          return inlineTable();
        default:
          return Capture([&] { return integer(); }) && Act(9);
      }
    });
  }

  // On [[a]] the first alternative fails at the second bracket, where a key must start, and
  // arrayTable takes over.
  bool table() {
    return Rule(ruletable,
                [&] { return Choice([&] { return stdTable(); }, [&] { return arrayTable(); }); });
  }

  bool stdTable() {
    return Rule(rulestdTable, [&] {
      // The keys inside record captures of their own, but this one is recorded after them, so
      // Action13 gets the whole dotted text, as in a.b.
      return Char('[') && ws() && Capture([&] { return tableKey(); }) && ws() && Char(']') &&
             Act(13);
    });
  }

  bool arrayTable() {
    return Rule(rulearrayTable, [&] {
      return Literal(U"[[") && ws() && Capture([&] { return tableKey(); }) && ws() &&
             Literal(U"]]") && Act(14);
    });
  }

  bool inlineTable() {
    return Nested([&] {
      return Rule(ruleinlineTable, [&] {
        // Action15 comes right after the brace, so that the builder has opened the new table
        // before the first pair arrives.
        return Char('{') && Act(15) && ws() && inlineTableKeyValues() && ws() && Char('}') &&
               Act(16);
      });
    });
  }

  bool inlineTableKeyValues() {
    return Rule(ruleinlineTableKeyValues, [&] {
      // The comma is optional and may trail. Without one, the blanks tried for it are given back,
      // and a key cannot start with a blank: {a = 1b = 2} matches and {a = 1 b = 2} does not.
      return Star([&] { return keyval() && Opt([&] { return inlineTableValSep(); }); });
    });
  }

  bool tableKey() {
    return Rule(ruletableKey,
                [&] { return key() && Star([&] { return tableKeySep() && key(); }); });
  }

  bool tableKeySep() {
    return Rule(ruletableKeySep, [&] { return ws() && Char('.') && ws(); });
  }

  bool inlineTableValSep() {
    return Rule(ruleinlineTableValSep, [&] { return ws() && Char(',') && ws(); });
  }

  bool integer() {
    return Rule(ruleinteger, [&] {
      Opt([&] { return Either('-', '+'); });
      return int_();
    });
  }

  // digit / "_" digit
  bool DigitGroup() {
    return Choice([&] { return digit(); }, [&] { return Char('_') && digit(); });
  }

  bool int_() {
    return Rule(ruleint, [&] {
      // A number of several digits may not start with 0. For 7 the first alternative fails as no
      // digit follows, and the second takes it; for 01 the second takes 0 and leaves the 1.
      return Choice([&] { return Range('1', '9') && Plus([&] { return DigitGroup(); }); },
                    [&] { return digit(); });
    });
  }

  bool float_() {
    return Rule(rulefloat, [&] {
      // An integer alone is not enough: a fraction or an exponent must follow. 1.5e-3 goes through
      // the first alternative and 1e5, having no fraction, through the second.
      return integer() && Choice([&] { return frac() && Opt([&] { return exp(); }); },
                                 [&] { return Opt([&] { return frac(); }) && exp(); });
    });
  }

  bool frac() {
    return Rule(rulefrac,
                [&] { return Char('.') && digit() && Star([&] { return DigitGroup(); }); });
  }

  bool exp() {
    return Rule(ruleexp, [&] {
      return Either('e', 'E') && Opt([&] { return Either('-', '+'); }) && digit() &&
             Star([&] { return DigitGroup(); });
    });
  }

  bool string() {
    return Rule(rulestring, [&] {
      // The triple quotes come first, since a plain string would match the first two as an empty
      // string and leave the third.
      return Choice([&] { return mlLiteralString(); }, [&] { return literalString(); },
                    [&] { return mlBasicString(); }, [&] { return basicString(); });
    });
  }

  bool basicString() {
    return Rule(rulebasicString, [&] {
      return Capture([&] { return Char('"') && Star([&] { return basicChar(); }) && Char('"'); }) &&
             Act(17);
    });
  }

  bool basicChar() {
    return Rule(rulebasicChar, [&] {
      return Choice([&] { return basicUnescaped(); }, [&] { return escaped(); });
    });
  }

  bool escaped() {
    return Rule(ruleescaped, [&] {
      return escape() && Choice(
                             [&] {
                               // Only the form is checked here. An escaped slash passes and is
                               // refused later, when the builder decodes the string.
                               switch (Cur()) {
                                 case '"':
                                 case '/':
                                 case '\\':
                                 case 'b':
                                 case 'f':
                                 case 'n':
                                 case 'r':
                                 case 't':
                                   pos_++;
                                   return true;
                                 default:
                                   return false;
                               }
                             },
                             [&] { return Char('U') && hexQuad() && hexQuad(); },
                             [&] { return Char('u') && hexQuad(); });
    });
  }

  bool basicUnescaped() {
    return Rule(rulebasicUnescaped, [&] {
      char32_t c = Cur();
      // The gaps are the quote, 0x22, and the backslash, 0x5C. Control characters below 0x20, the
      // tab among them, must be escaped.
      if ((c >= 0x20 && c <= 0x21) || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x10FFFF)) {
        pos_++;
        return true;
      }
      return false;
    });
  }

  bool escape() {
    return Rule(ruleescape, [&] { return Char('\\'); });
  }

  bool mlBasicString() {
    return Rule(rulemlBasicString, [&] {
      return Literal(U"\"\"\"") && mlBasicBody() && Literal(U"\"\"\"") && Act(18);
    });
  }

  bool mlBasicBody() {
    return Rule(rulemlBasicBody, [&] {
      // Characters and line breaks are captured and added one at a time. The second alternative
      // has no Action19, so a backslash at the end of a line, the break and the blanks and breaks
      // after it stay out of the value. An unescaped quote fits neither, so even a single one ends
      // the body.
      return Star([&] {
        return Choice(
            [&] {
              return Capture([&] {
                       return Choice([&] { return basicChar(); }, [&] { return newline(); });
                     }) &&
                     Act(19);
            },
            [&] { return escape() && newline() && wsnl(); });
      });
    });
  }

  bool literalString() {
    return Rule(ruleliteralString, [&] {
      return Char('\'') && Capture([&] { return Star([&] { return literalChar(); }); }) &&
             Char('\'') && Act(20);
    });
  }

  bool literalChar() {
    return Rule(ruleliteralChar, [&] {
      char32_t c = Cur();
      if (c == '\t' || (c >= 0x20 && c <= 0x26) || (c >= 0x28 && c <= 0x10FFFF)) {
        pos_++;
        return true;
      }
      return false;
    });
  }

  bool mlLiteralString() {
    return Rule(rulemlLiteralString, [&] {
      return Literal(U"'''") && Capture([&] { return mlLiteralBody(); }) && Literal(U"'''") &&
             Act(21);
    });
  }

  bool mlLiteralBody() {
    return Rule(rulemlLiteralBody, [&] {
      return Star([&] {
        // The body must stop by itself here, as mlLiteralChar also takes quotes. Each comparison
        // is made only if the one before it held, so the marker stops the lookahead.
        if (buf_[pos_] == '\'' && buf_[pos_ + 1] == '\'' && buf_[pos_ + 2] == '\'') return false;
        return Choice([&] { return mlLiteralChar(); }, [&] { return newline(); });
      });
    });
  }

  bool mlLiteralChar() {
    return Rule(rulemlLiteralChar, [&] {
      char32_t c = Cur();
      if (c == '\t' || (c >= 0x20 && c <= 0x10FFFF)) {
        pos_++;
        return true;
      }
      return false;
    });
  }

  bool hexdigit() {
    return Rule(rulehexdigit, [&] {
      char32_t c = Cur();
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
        pos_++;
        return true;
      }
      return false;
    });
  }

  bool hexQuad() {
    return Rule(rulehexQuad, [&] { return hexdigit() && hexdigit() && hexdigit() && hexdigit(); });
  }

  bool boolean() {
    return Rule(ruleboolean, [&] {
      return Choice([&] { return Literal(U"true"); }, [&] { return Literal(U"false"); });
    });
  }

  bool dateFullYear() {
    return Rule(ruledateFullYear, [&] { return digitQuad(); });
  }
  bool dateMonth() {
    return Rule(ruledateMonth, [&] { return digitDual(); });
  }
  bool dateMDay() {
    return Rule(ruledateMDay, [&] { return digitDual(); });
  }
  bool timeHour() {
    return Rule(ruletimeHour, [&] { return digitDual(); });
  }
  bool timeMinute() {
    return Rule(ruletimeMinute, [&] { return digitDual(); });
  }
  bool timeSecond() {
    return Rule(ruletimeSecond, [&] { return digitDual(); });
  }

  bool timeSecfrac() {
    return Rule(ruletimeSecfrac, [&] { return Char('.') && Plus([&] { return digit(); }); });
  }

  bool timeNumoffset() {
    return Rule(ruletimeNumoffset,
                [&] { return Either('-', '+') && timeHour() && Char(':') && timeMinute(); });
  }

  bool timeOffset() {
    return Rule(ruletimeOffset,
                [&] { return Choice([&] { return Char('Z'); }, [&] { return timeNumoffset(); }); });
  }

  bool partialTime() {
    return Rule(rulepartialTime, [&] {
      return timeHour() && Char(':') && timeMinute() && Char(':') && timeSecond() &&
             Opt([&] { return timeSecfrac(); });
    });
  }

  bool fullDate() {
    return Rule(rulefullDate, [&] {
      return dateFullYear() && Char('-') && dateMonth() && Char('-') && dateMDay();
    });
  }

  bool fullTime() {
    return Rule(rulefullTime, [&] { return partialTime() && timeOffset(); });
  }

  bool datetime() {
    return Rule(ruledatetime, [&] { return fullDate() && Char('T') && fullTime(); });
  }

  bool digit() {
    return Rule(ruledigit, [&] { return Range('0', '9'); });
  }
  bool digitDual() {
    return Rule(ruledigitDual, [&] { return digit() && digit(); });
  }
  bool digitQuad() {
    return Rule(ruledigitQuad, [&] { return digitDual() && digitDual(); });
  }

  bool array() {
    return Nested([&] {
      return Rule(rulearray, [&] {
        // Action22 starts the list before any element; its counterpart is Action12, which val
        // records after the closing bracket.
        return Char('[') && Act(22) && wsnl() && arrayValues() && wsnl() && Char(']');
      });
    });
  }

  bool arrayValues() {
    return Rule(rulearrayValues, [&] {
      return Star([&] {
        // The comma is optional. A comment is taken only right after a value or its separator and
        // must end in a line break, and a value after that break must start at once, since nothing
        // here takes blanks before it.
        return val() && Act(23) && Opt([&] { return arraySep(); }) &&
               Opt([&] { return Opt([&] { return comment(); }) && newline(); });
      });
    });
  }

  bool arraySep() {
    return Rule(rulearraySep, [&] { return ws() && Char(',') && wsnl(); });
  }

  tomlParser& p_;
  const char32_t* buf_;
  int32_t pos_;
  int32_t tok_;
  int32_t depth_;
};

// --- the parser ---

tomlParser::tomlParser(std::string_view text, int64_t max_length)
    : text_(text),
      too_long_(TooLong(text, max_length)),
      buffer_(Buffered(too_long_ ? std::string_view() : text)),
      // The text itself ends where the marker was appended, or with its own marker.
      text_length_(static_cast<int64_t>(buffer_->size()) -
                   (!too_long_ && !text.empty() && text.back() == '\x04' ? 0 : 1)),
      builder_(buffer_) {
  // A parse records about two tokens per character; the estimate is capped so that a huge text
  // does not reserve far more than it may need.
  constexpr size_t kMaxReserved = size_t{1} << 20;
  tokens_.Reserve(std::min(buffer_->size() * 2 + 16, kMaxReserved));
}

std::optional<parseError> tomlParser::Parse(int rule) {
  if (too_long_) return parseError(this);
  bool matched;
  {
    // The inner block ends the Grammar, whose destructor stores the token index that trim needs
    // below.
    Grammar g(*this);
    matched = g.Start(rule);
  }
  // The tokens stay untrimmed, because the error finds its line from them.
  if (!matched) return parseError(this);
  tokens_.trim(token_index_);
  return std::nullopt;
}

// Rewinds only what a Grammar starts from; tokens and builder keep their content. The nesting
// count is not touched, as each run returns it to where it began.
void tomlParser::Reset() {
  position_ = 0;
  token_index_ = 0;
  depth_ = 0;
}

// Replays the tokens in the order they were recorded and stops at the first error. Run it only
// after Parse has succeeded: until then the list may hold tokens of abandoned alternatives.
Result<void> tomlParser::Execute() {
  int32_t begin = 0;
  int32_t end = 0;
  Result<void> r;
  // After a successful parse every token up to the length was written.
  for (const token32& t : tokens_.Written()) {
    // Cases that end in continue have no result to check; those that end in break set r and go on
    // to the test below the switch.
    switch (static_cast<int>(t.rule)) {
      case rulePegText:
        begin = t.begin;
        end = t.end;
        continue;
      // Offset n stands for Action n + 1; Action0 does nothing and falls to the default.
      case ruleAction1 + 0:
        builder_.SetTableString(begin, end);
        continue;
      case ruleAction1 + 1:
        // The captured text holds nothing but CR and LF, so its length is the number of lines
        // added, two for a CR LF.
        builder_.AddLineCount(end - begin);
        continue;
      case ruleAction1 + 2:
        builder_.AddLineCount(end - begin);
        continue;
      case ruleAction1 + 3:
        r = builder_.AddKeyValue();
        break;
      case ruleAction1 + 4:
        builder_.SetKey(begin, end);
        continue;
      case ruleAction1 + 5:
        builder_.SetKey(begin, end);
        continue;
      case ruleAction1 + 6:
        builder_.SetTime(begin, end);
        continue;
      case ruleAction1 + 7:
        builder_.SetFloat64(begin, end);
        continue;
      case ruleAction1 + 8:
        builder_.SetInt64(begin, end);
        continue;
      case ruleAction1 + 9:
        builder_.SetString(begin, end);
        continue;
      case ruleAction1 + 10:
        builder_.SetBool(begin, end);
        continue;
      case ruleAction1 + 11:
        builder_.SetArray(begin, end);
        continue;
      case ruleAction1 + 12:
        r = builder_.SetTable(begin, end);
        break;
      case ruleAction1 + 13:
        r = builder_.SetArrayTable(begin, end);
        break;
      case ruleAction1 + 14:
        r = builder_.StartInlineTable();
        break;
      case ruleAction1 + 15:
        builder_.EndInlineTable();
        continue;
      case ruleAction1 + 16:
        r = builder_.SetBasicString(begin, end);
        break;
      case ruleAction1 + 17:
        // Takes no range: the pieces were added one by one through AddMultilineBasicBody, in the
        // actions before this one.
        r = builder_.SetMultilineString();
        break;
      case ruleAction1 + 18:
        builder_.AddMultilineBasicBody(begin, end);
        continue;
      case ruleAction1 + 19:
        builder_.SetLiteralString(begin, end);
        continue;
      case ruleAction1 + 20:
        builder_.SetMultilineLiteralString(begin, end);
        continue;
      case ruleAction1 + 21:
        builder_.StartArray();
        continue;
      case ruleAction1 + 22:
        builder_.AddArrayVal();
        continue;
      default:
        continue;
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace zelk::plugins::bridge::toml
