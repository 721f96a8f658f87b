#include "zelk-nvutils/maps/flatten_json.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <deque>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "zelk-nvutils/maps/maps.h"

namespace zelk::nvutils::maps {
namespace {

// As deep as the system's reader lets a document nest.
constexpr size_t kMaxDepth = 10000;

// Which bytes of a member name survive CleanPattern. The table is read off the pattern once, so
// a name costs a loop over its bytes instead of a run of the expression. Every byte of a
// non-ASCII character is outside the kept set.
const std::array<bool, 256>& KeptBytes() {
  static const std::array<bool, 256> kept = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x80; ++c) {
      const char ch = static_cast<char>(c);
      table[static_cast<size_t>(c)] =
          !re2::RE2::FullMatch(re2::StringPiece(&ch, 1), CleanPattern());
    }
    return table;
  }();
  return kept;
}

void AppendSanitized(std::string& out, std::string_view name) {
  const auto& kept = KeptBytes();
  for (unsigned char c : name) {
    if (!kept[c]) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
}

// The error the system's reader gives for `text`.
Error ReaderError(std::string_view text) {
  auto parsed = pkg::json::Parse(text, {.numbers = pkg::json::Numbers::kFloat64});
  if (!parsed) return parsed.error();
  return Error("invalid JSON");
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one JSON text that checks what it passes. A false return means the text is not
// JSON (or holds a number no double can take); the caller asks the system's reader for the text
// of the error, so the checks here only decide, and never word, a failure.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  bool AtEnd() const { return pos >= s.size(); }
  char Peek() const { return s[pos]; }
  void SkipSpace() {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
  }
  // Only blanks are left.
  bool AtEndAfterSpace() {
    SkipSpace();
    return AtEnd();
  }
  bool Expect(char c) {
    SkipSpace();
    if (AtEnd() || s[pos] != c) return false;
    ++pos;
    return true;
  }

  // At an opening quote. A text without escapes or non-ASCII bytes is viewed in place; any
  // other is decoded by the system's reader into `scratch`.
  bool String(std::string_view& out, std::string& scratch) {
    const size_t start = pos++;
    while (pos < s.size()) {
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        out = s.substr(start + 1, pos - start - 1);
        ++pos;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos;
    }
    while (pos < s.size() && s[pos] != '"') pos += s[pos] == '\\' ? 2 : 1;
    if (pos >= s.size()) return false;
    ++pos;
    auto decoded = pkg::json::Parse(s.substr(start, pos - start));
    if (!decoded) return false;
    scratch = decoded->get<std::string>();
    out = scratch;
    return true;
  }

  bool Digits() {
    const size_t start = pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    return pos > start;
  }

  bool Number(double& out) {
    const size_t start = pos;
    const bool negative = s[pos] == '-';
    if (negative) ++pos;
    if (AtEnd()) return false;
    if (s[pos] == '0') {
      ++pos;
    } else if (!Digits()) {
      return false;
    }
    bool integer = true;
    if (pos < s.size() && s[pos] == '.') {
      integer = false;
      ++pos;
      if (!Digits()) return false;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      integer = false;
      ++pos;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      if (!Digits()) return false;
    }
    const std::string_view literal = s.substr(start, pos - start);
    // Integers of up to 15 digits are exact in a double: no need for the general reader.
    if (integer && literal.size() - (negative ? 1 : 0) <= 15) {
      int64_t v = 0;
      std::from_chars(literal.data() + (negative ? 1 : 0), literal.data() + literal.size(), v);
      out = negative ? -static_cast<double>(v) : static_cast<double>(v);
      return true;
    }
    return pkg::json::ParseFloat64(literal, out);
  }

  bool Word(std::string_view word) {
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }

  bool Scalar(FlatValue& out) {
    std::string scratch;
    switch (Peek()) {
      case '"': {
        std::string_view text;
        if (!String(text, scratch)) return false;
        out = text.data() == scratch.data() ? std::move(scratch) : std::string(text);
        return true;
      }
      case 't':
        out = true;
        return Word("true");
      case 'f':
        out = false;
        return Word("false");
      case 'n':
        out = nullptr;
        return Word("null");
      default: {
        if (Peek() != '-' && !IsDigit(Peek())) return false;
        double d = 0;
        if (!Number(d)) return false;
        out = d;
        return true;
      }
    }
  }

  // At `"`: the member name and the colon after it.
  bool Key(std::string_view& name, std::string& scratch) {
    SkipSpace();
    return !AtEnd() && Peek() == '"' && String(name, scratch) && Expect(':');
  }

  // Checks and passes the value at pos, which sits `depth` containers deep. Nesting is followed
  // on a stack of closing brackets, not on the call stack.
  bool Skip(size_t depth) {
    SkipSpace();
    if (AtEnd()) return false;
    if (Peek() != '{' && Peek() != '[') {
      FlatValue ignored;
      return Scalar(ignored);
    }
    std::string closers;
    std::string scratch;
    std::string_view name;
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return false;
      const char open = Peek();
      if (open == '{' || open == '[') {
        if (depth + closers.size() >= kMaxDepth) return false;
        ++pos;
        const char close = open == '{' ? '}' : ']';
        SkipSpace();
        if (AtEnd()) return false;
        if (Peek() != close) {
          closers += close;
          if (open == '{' && !Key(name, scratch)) return false;
          continue;
        }
        ++pos;
      } else {
        FlatValue ignored;
        if (!Scalar(ignored)) return false;
      }
      // A value ended: close what ends with it, or go on to the next member.
      for (;;) {
        if (closers.empty()) return true;
        SkipSpace();
        if (AtEnd()) return false;
        if (Peek() == closers.back()) {
          ++pos;
          closers.pop_back();
          continue;
        }
        if (Peek() != ',') return false;
        ++pos;
        if (closers.back() == '}' && !Key(name, scratch)) return false;
        break;
      }
    }
  }

  // The whole text is one JSON value.
  bool Valid() {
    pos = 0;
    return Skip(0) && AtEndAfterSpace();
  }
};

// The kind of the value a text holds, as the reader's type errors name it.
std::string_view KindWord(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

// Splits an array (or an object) into its raw elements, named by position (or by member name).
Result<RawMembers> SplitRaw(std::string_view raw, bool object) {
  Scanner sc{raw};
  sc.SkipSpace();
  const char open = object ? '{' : '[';
  const char close = object ? '}' : ']';
  if (!sc.AtEnd() && sc.Peek() != open) {
    if (!sc.Valid()) return Unexpected(ReaderError(raw));
    sc.pos = 0;
    sc.SkipSpace();
    if (sc.Peek() == 'n') return RawMembers{};
    return Unexpected(Errorf("json: cannot unmarshal {} into Go value of type {}",
                             KindWord(sc.Peek()),
                             object ? "map[string]json.RawMessage" : "[]json.RawMessage"));
  }
  RawMembers members;
  auto fail = [&] { return Unexpected(ReaderError(raw)); };
  if (!sc.Expect(open)) return fail();
  sc.SkipSpace();
  if (!sc.AtEnd() && sc.Peek() == close) {
    ++sc.pos;
    if (!sc.AtEndAfterSpace()) return fail();
    return members;
  }
  std::string scratch;
  for (size_t index = 0;; ++index) {
    RawMember member;
    if (object) {
      std::string_view name;
      if (!sc.Key(name, scratch)) return fail();
      member.name = name;
    } else {
      member.name = std::to_string(index);
    }
    sc.SkipSpace();
    const size_t start = sc.pos;
    if (!sc.Skip(1)) return fail();
    member.text = raw.substr(start, sc.pos - start);
    members.push_back(std::move(member));
    sc.SkipSpace();
    if (sc.AtEnd()) return fail();
    if (sc.Peek() == close) {
      ++sc.pos;
      break;
    }
    if (sc.Peek() != ',') return fail();
    ++sc.pos;
  }
  if (!sc.AtEndAfterSpace()) return fail();
  return members;
}

// One flattening: the table being filled and the current path, kept as the joined key with the
// start of each element in it. Nesting is followed on a stack of frames, not on the call stack.
class Walker {
 public:
  // A null handler stands for the default one, which the walk does itself in one pass over the
  // text instead of handing out copies of every member's text.
  Walker(const DataHandler* slice, const DataHandler* map, const std::vector<std::string>& prefix)
      : slice_(slice), map_(map) {
    for (const std::string& element : prefix) Push(element);
  }

  // Walks the top-level array or object at sc.pos.
  bool Top(Scanner& sc) { return Open(sc) && Run(); }
  // Walks the members a handler made of the top-level value.
  bool TopMembers(RawMembers members) {
    frames_.push_back(Frame{.members = std::move(members)});
    return Run();
  }

  FlatTable& table() { return table_; }
  // Set when a handler failed or a text a handler gave is not JSON; otherwise a failure means
  // the document itself is not JSON.
  std::optional<Error>& error() { return error_; }

 private:
  // An array or object being walked: in place in a text (`sc` set), or as the members its
  // handler gave, each member's text read by `sub`.
  struct Frame {
    Scanner* sc = nullptr;
    bool object = false;
    RawMembers members;
    std::unique_ptr<Scanner> sub;
    size_t next = 0;
    // The current member added an element to the path.
    bool pushed = false;
    std::string scratch;
  };

  void Push(std::string_view element) {
    if (!starts_.empty()) key_ += '|';
    starts_.push_back(key_.size());
    key_ += element;
  }
  void Pop() {
    const size_t start = starts_.back();
    starts_.pop_back();
    key_.resize(starts_.empty() ? 0 : start - 1);
  }

  // The path of a member: the name is added unless the path already ends with it.
  void Enter(Frame& f, std::string_view name) {
    name_.clear();
    AppendSanitized(name_, name);
    f.pushed =
        starts_.empty() || std::string_view(key_).substr(starts_.back()) != std::string_view(name_);
    if (f.pushed) Push(name_);
  }
  void Leave(Frame& f) {
    if (f.pushed) Pop();
    f.pushed = false;
  }

  // The array or object at sc.pos: a frame walking it in place, or one with its handler's
  // members; an empty one in place adds nothing.
  bool Open(Scanner& sc) {
    if (frames_.size() >= kMaxDepth) return false;
    const bool object = sc.Peek() == '{';
    const DataHandler* handler = object ? map_ : slice_;
    if (handler != nullptr) {
      const size_t start = sc.pos;
      if (!sc.Skip(frames_.size())) return false;
      auto members = (*handler)(sc.s.substr(start, sc.pos - start));
      if (!members) {
        error_ = object ? Wrapf(members.error(), "processing map data failed: {}")
                        : Wrapf(members.error(), "processing slice data failed: {}");
        return false;
      }
      frames_.push_back(Frame{.members = std::move(*members)});
      return true;
    }
    ++sc.pos;
    sc.SkipSpace();
    if (!sc.AtEnd() && sc.Peek() == (object ? '}' : ']')) {
      ++sc.pos;
      return true;
    }
    frames_.push_back(Frame{.sc = &sc, .object = object});
    return true;
  }

  // The value at sc.pos under the current path: stored, or opened.
  bool Value(Scanner& sc) {
    sc.SkipSpace();
    if (sc.AtEnd()) return false;
    if (sc.Peek() == '{' || sc.Peek() == '[') return Open(sc);
    FlatValue v;
    if (!sc.Scalar(v)) return false;
    table_.insert_or_assign(key_, std::move(v));
    return true;
  }

  // Moves the top frame to its next member, or ends it.
  bool Step() {
    Frame& f = frames_.back();
    if (f.sc == nullptr) {
      if (f.sub != nullptr && !f.sub->AtEndAfterSpace()) return false;
      Leave(f);
      if (f.next == f.members.size()) {
        frames_.pop_back();
        return true;
      }
      const RawMember& member = f.members[f.next++];
      f.sub = std::make_unique<Scanner>(Scanner{member.text});
      Enter(f, member.name);
      return Value(*f.sub);
    }
    Scanner& sc = *f.sc;
    Leave(f);
    if (f.next > 0) {
      sc.SkipSpace();
      if (sc.AtEnd()) return false;
      if (sc.Peek() == (f.object ? '}' : ']')) {
        ++sc.pos;
        frames_.pop_back();
        return true;
      }
      if (sc.Peek() != ',') return false;
      ++sc.pos;
    }
    std::string_view name;
    std::array<char, 24> digits{};
    if (f.object) {
      if (!sc.Key(name, f.scratch)) return false;
    } else {
      auto end = std::to_chars(digits.data(), digits.data() + digits.size(), f.next).ptr;
      name = std::string_view(digits.data(), static_cast<size_t>(end - digits.data()));
    }
    ++f.next;
    Enter(f, name);
    return Value(sc);
  }

  bool Run() {
    while (!frames_.empty()) {
      if (Step()) continue;
      if (!error_) {
        // Not JSON: a text a handler gave, if the failure lies in one.
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
          if (it->sc != nullptr || it->sub == nullptr) continue;
          error_ =
              Wrapf(ReaderError(it->members[it->next - 1].text), "unmarshaling data failed: {}");
          break;
        }
      }
      return false;
    }
    return true;
  }

  const DataHandler* slice_;
  const DataHandler* map_;
  FlatTable table_;
  std::string key_;
  std::vector<size_t> starts_;
  std::string name_;
  // A deque keeps every frame (and the scanners frames point at) in place as it grows.
  std::deque<Frame> frames_;
  std::optional<Error> error_;
};

class jsonFlattener : public JSONFlattener {
 public:
  Result<FlatTable> FlattenJSON(std::string_view data,
                                const std::vector<std::string>& prefix) const override {
    Scanner sc{data};
    sc.SkipSpace();
    const bool container = !sc.AtEnd() && (sc.Peek() == '{' || sc.Peek() == '[');
    if (!container) {
      if (!sc.Valid()) return Unexpected(ReaderError(data));
      return Fail("invalid data format");
    }
    const bool object = sc.Peek() == '{';
    const DataHandler* slice = slice_default_ ? nullptr : &sliceHandler;
    const DataHandler* map = map_default_ ? nullptr : &mapHandler;
    Walker walker(slice, map, prefix);
    bool ok;
    if ((object ? map : slice) != nullptr) {
      // A handler of the top level gets the whole text, once it is known to be JSON.
      if (!sc.Valid()) return Unexpected(ReaderError(data));
      auto members = (object ? mapHandler : sliceHandler)(data);
      if (!members) return Unexpected(members.error());
      ok = walker.TopMembers(std::move(*members));
    } else {
      ok = walker.Top(sc) && sc.AtEndAfterSpace();
    }
    if (ok) return std::move(walker.table());
    // A document that is not JSON fails as such, whatever the walk met first.
    if (!walker.error() || !Scanner{data}.Valid()) return Unexpected(ReaderError(data));
    return Unexpected(std::move(*walker.error()));
  }

  void SetMapHandler(DataHandler handler) override {
    mapHandler = std::move(handler);
    map_default_ = false;
  }
  void SetSliceHandler(DataHandler handler) override {
    sliceHandler = std::move(handler);
    slice_default_ = false;
  }

 private:
  DataHandler sliceHandler = DefaultSliceHandler;
  DataHandler mapHandler = DefaultMapHandler;
  bool slice_default_ = true;
  bool map_default_ = true;
};

}  // namespace

std::unique_ptr<JSONFlattener> DefaultJSONFlattener() { return std::make_unique<jsonFlattener>(); }

Result<FlatTable> FlattenJSON(std::string_view data, const std::vector<std::string>& prefix) {
  return jsonFlattener().FlattenJSON(data, prefix);
}

Result<RawMembers> DefaultSliceHandler(std::string_view raw) { return SplitRaw(raw, false); }
Result<RawMembers> DefaultMapHandler(std::string_view raw) { return SplitRaw(raw, true); }

std::string SanitizeName(std::string_view name) {
  std::string out;
  AppendSanitized(out, name);
  return out;
}

}  // namespace zelk::nvutils::maps
