/*
 * Parses the text of one namespace element into an immutable object and lets that object judge
 * other element texts. Brackets are looked at first, then braces, then the wildcards and plain
 * names; the filter flag changes only the kind made from a name or a braced expression.
 * ParseElement puts a bounded cache for each mode in front of the parser and parses with no lock
 * held. Match and Compatible take the other side as raw text and split it on each call, so they
 * never touch the caches.
 */
#include "zelk-plugin-lib/v2/internal/metrictree/element.h"

#include <re2/re2.h>

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

namespace zelk::plugin_lib::v2::internal::metrictree {
namespace {

using Regexp = std::shared_ptr<const re2::RE2>;

// Needs two characters or more, which containsGroup or containsRegexp has established before each
// use; on an empty text substr would throw.
std::string_view Inner(std::string_view s) { return s.substr(1, s.size() - 2); }

// PartialMatch does not anchor: the expression 0 is found in "a10b". Whoever wants the whole text
// matched writes ^ and $ in the expression.
bool Matches(const re2::RE2& re, std::string_view s) { return re2::RE2::PartialMatch(s, re); }

// The group and value of a text that parses as [group=value] in definition mode.
struct GroupValue {
  // Both are views into the text that was split, so they are valid only as long as that text
  // lives.
  std::string_view group;
  std::string_view value;
};
// Splits at the first "=", so "[cpu=a=b]" gives "cpu" and "a=b". Yields nothing for "[cpu]", for
// "[cpu=]" and for "[cpu={x}]", whose value is an expression and not a concrete value.
std::optional<GroupValue> AsDynamicSpecific(std::string_view s) {
  if (!containsGroup(s)) return std::nullopt;
  std::string_view inner = Inner(s);
  size_t eq = inner.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  GroupValue gv{inner.substr(0, eq), inner.substr(eq + 1)};
  if (!isValidIdentifier(gv.group) || containsRegexp(gv.value) ||
      !isValidGroupIdentifier(gv.value)) {
    return std::nullopt;
  }
  return gv;
}

// A bracketed text's group and the value after the first "=", when it has one.
std::optional<GroupValue> BracketedPair(std::string_view s) {
  std::string_view inner = Inner(s);
  size_t eq = inner.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Neither part is checked here, and both may be empty; the callers compare the group and judge
  // the value themselves.
  return GroupValue{inner.substr(0, eq), inner.substr(eq + 1)};
}

// A name in definition mode. Compatible takes a braced expression as agreeing without running it,
// so "cpu" agrees with "{x}"; Match demands the very same text.
class staticSpecificElement final : public namespaceElement {
 public:
  explicit staticSpecificElement(std::string_view name)
      : namespaceElement(ElementKind::kStaticSpecific, std::string(name)) {}
  bool Compatible(std::string_view s) const override {
    if (containsGroup(s)) return false;
    return containsRegexp(s) || s == "*" || s == "**" || s == String();
  }
  bool IsDynamic() const override { return false; }
  bool Match(std::string_view s) const override { return s == String(); }
};

class staticSpecificAcceptingGroupElement final : public namespaceElement {
 public:
  explicit staticSpecificAcceptingGroupElement(std::string_view name)
      : namespaceElement(ElementKind::kStaticSpecificAcceptingGroup, std::string(name)) {}
  bool Compatible(std::string_view) const override { return false; }
  bool IsDynamic() const override { return false; }
  bool Match(std::string_view s) const override {
    if (s == String()) return true;
    auto gv = AsDynamicSpecific(s);
    // The group is not compared: "cpu0" matches "[cpu=cpu0]" and "[other=cpu0]" alike.
    return gv && gv->value == String();
  }
};

class staticAnyElement final : public namespaceElement {
 public:
  explicit staticAnyElement(bool recursive)
      : namespaceElement(recursive ? ElementKind::kStaticRecursiveAny : ElementKind::kStaticAny,
                         recursive ? "**" : "*") {}
  bool Compatible(std::string_view) const override { return false; }
  bool IsDynamic() const override { return false; }
  bool Match(std::string_view s) const override {
    // A value in brackets such as "[cpu=cpu0]" passes, since only braces at the edges, non-ASCII
    // bytes and the empty text are refused. Both wildcards judge a single element the same way;
    // how many elements "**" spans is not decided here.
    return s != "*" && s != "**" && isValidGroupIdentifier(s);
  }
};

class staticRegexpElement final : public namespaceElement {
 public:
  // In the format string a doubled brace prints one, so the expression ^cpu gets the text "{^cpu}"
  // back, equal to what was parsed.
  staticRegexpElement(std::string_view expr, Regexp re, bool accepting_group)
      : namespaceElement(
            accepting_group ? ElementKind::kStaticRegexpAcceptingGroup : ElementKind::kStaticRegexp,
            fmt::format("{{{}}}", expr)),
        re_(std::move(re)) {}
  bool Compatible(std::string_view) const override { return false; }
  bool IsDynamic() const override { return false; }
  bool Match(std::string_view s) const override {
    if (Kind() == ElementKind::kStaticRegexp) {
      // The character check comes on top of the expression: "{^cpu}" refuses "cpu 0" because of
      // the space.
      return !containsGroup(s) && isValidIdentifier(s) && Matches(*re_, s);
    }
    // In definition mode an identifier is a static name; nothing else that is not [group=value]
    // can match.
    if (isValidIdentifier(s)) return Matches(*re_, s);
    auto gv = AsDynamicSpecific(s);
    // Only the value is searched, so "{^cpu}" matches "[g=cpu0]" but not "[g=xcpu]".
    return gv && Matches(*re_, gv->value);
  }

 private:
  Regexp re_;
};

class dynamicAnyElement final : public namespaceElement {
 public:
  explicit dynamicAnyElement(std::string_view group)
      : namespaceElement(ElementKind::kDynamicAny, fmt::format("[{}]", group)), group_(group) {}
  bool Compatible(std::string_view s) const override {
    if (!containsGroup(s)) return true;
    std::string_view inner = Inner(s);
    // Without "=" find gives npos and substr keeps the whole inner text, so "[cpu]" and
    // "[cpu=cpu0]" both yield "cpu" for the comparison.
    return inner.substr(0, inner.find('=')) == group_;
  }
  bool IsDynamic() const override { return true; }
  bool Match(std::string_view s) const override {
    if (containsGroup(s)) {
      // The empty value too: an added metric may carry its group without a value.
      if (auto gv = BracketedPair(s))
        return gv->group == group_ && (gv->value.empty() || isValidGroupIdentifier(gv->value));
    }
    // A bracketed text without "=" ends up here too and fails, as brackets are not identifier
    // characters: "[cpu]" does not match the text "[cpu]".
    return isValidIdentifier(s);
  }

 private:
  std::string group_;
};

class dynamicSpecificElement final : public namespaceElement {
 public:
  dynamicSpecificElement(std::string_view group, std::string_view value)
      : namespaceElement(ElementKind::kDynamicSpecific, fmt::format("[{}={}]", group, value)),
        group_(group),
        value_(value) {}
  bool Compatible(std::string_view) const override { return false; }
  bool IsDynamic() const override { return false; }
  bool Match(std::string_view s) const override {
    if (containsGroup(s)) {
      auto gv = BracketedPair(s);
      // The value may be empty when the element came from EmptyGroupValueElement; it then matches
      // "[group=]" of the same group.
      return gv && gv->group == group_ && gv->value == value_;
    }
    return s == value_;
  }

 private:
  std::string group_;
  std::string value_;
};

class dynamicRegexpElement final : public namespaceElement {
 public:
  dynamicRegexpElement(std::string_view group, std::string_view expr, Regexp re)
      : namespaceElement(ElementKind::kDynamicRegexp, fmt::format("[{}={{{}}}]", group, expr)),
        group_(group),
        re_(std::move(re)) {}
  bool Compatible(std::string_view) const override { return false; }
  bool IsDynamic() const override { return true; }
  bool Match(std::string_view s) const override {
    if (containsGroup(s)) {
      auto gv = BracketedPair(s);
      // An empty value still has to satisfy the expression: "[cpu={^c}]" refuses "[cpu=]", while
      // an expression that accepts the empty text lets it through.
      return gv && gv->group == group_ &&
             (gv->value.empty() || isValidGroupIdentifier(gv->value)) && Matches(*re_, gv->value);
    }
    // Outside brackets there is no character check, so "[cpu={c}]" matches "a b c".
    return Matches(*re_, s);
  }

 private:
  std::string group_;
  Regexp re_;
};

Result<Regexp> Compile(std::string_view expr) {
  re2::RE2::Options options;
  // RE2 would otherwise write a bad expression to its log; here the error goes back to the caller
  // in the result, read through ok() and error().
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return Failf("invalid regular expression ({}): {}", expr, re->error());
  return re;
}

// Texts are looked up by value without building a key.
struct TextHash {
  using is_transparent = void;
  // The standard gives a string and a view of the same characters equal hashes, so stored keys and
  // looked-up views meet in the same bucket.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Drops entries in the order they were stored; a look-up does not renew one. With room for two,
// storing a, b and then c drops a, even if a was just read. The map and the queue hold the same
// keys and change together under the exclusive lock. Elements already handed out survive eviction
// and Reset through their shared pointers.
class ElementCache {
 public:
  ElementPtr Get(std::string_view text) {
    std::shared_lock lock(mu_);
    auto it = map_.find(text);
    return it == map_.end() ? nullptr : it->second;
  }

  void Put(std::string_view text, ElementPtr e) {
    std::unique_lock lock(mu_);
    // Two threads may miss the same text and both parse it; the later one stops here, before it
    // evicts an entry for nothing. Capacity zero turns storing off, and without that test the loop
    // below would take the front of an empty queue.
    if (capacity_ == 0 || map_.contains(text)) return;
    while (map_.size() >= capacity_) {
      // The map entry goes first, while the front of the queue still holds its key.
      map_.erase(order_.front());
      order_.pop_front();
    }
    auto [it, inserted] = map_.emplace(std::string(text), std::move(e));
    if (inserted) order_.push_back(it->first);
  }

  void Reset(size_t capacity) {
    std::unique_lock lock(mu_);
    capacity_ = capacity;
    map_.clear();
    order_.clear();
  }

  size_t Size() {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  std::shared_mutex mu_;
  size_t capacity_ = kDefaultElementCacheCapacity;
  std::unordered_map<std::string, ElementPtr, TextHash, std::equal_to<>> map_{100};
  // Keys in the order they were stored; the front goes first when the cache is full.
  std::deque<std::string> order_;
};

// One cache per mode, because the same text parses into different kinds: "cpu" from one mode would
// match wrongly in the other. The statics are built on first use, which the language makes safe
// between threads.
ElementCache& CacheOf(bool filter) {
  static ElementCache definitions;
  static ElementCache filters;
  return filter ? filters : definitions;
}

}  // namespace

bool isValidIdentifier(std::string_view s) {
  // Every element of every metric added is checked: one look-up per character.
  static constexpr auto kAllowed = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.' || c == '+' || c == '/';
    }
    return t;
  }();
  if (s.empty()) return false;
  for (char c : s) {
    // char may be signed, and a byte above 127 would then index before the table; the cast keeps
    // it in 0 to 255.
    if (!kAllowed[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool isValidGroupIdentifier(std::string_view s) {
  // The empty test must come first, since front and back need a character. Braces count only at
  // the edges: "x}y" is accepted.
  if (s.empty() || s.front() == '{' || s.back() == '}') return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 127) return false;
  }
  return true;
}

bool containsGroup(std::string_view s) {
  return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

bool containsRegexp(std::string_view s) {
  return s.size() >= 2 && s.front() == '{' && s.back() == '}';
}

Result<ElementPtr> parseNamespaceElement(std::string_view text, bool filter) {
  if (containsGroup(text)) {
    std::string_view inner = Inner(text);
    size_t eq = inner.find('=');
    if (eq == std::string_view::npos) {
      if (!isValidIdentifier(inner)) {
        return Failf("invalid character(s) used for group value [{}]", inner);
      }
      return std::make_shared<const dynamicAnyElement>(inner);
    }
    std::string_view group = inner.substr(0, eq);
    // The first "=" splits, so later ones belong to the value: "[cpu=a b=c]" has the value "a
    // b=c".
    std::string_view rest = inner.substr(eq + 1);
    if (!isValidIdentifier(group)) {
      return Failf("invalid character(s) used for group name [{}]", group);
    }
    // Must precede the value check below, which refuses braces at the edges. A half-open "[g={x]"
    // is not an expression and fails there.
    if (containsRegexp(rest)) {
      std::string_view expr = Inner(rest);
      auto re = Compile(expr);
      if (!re) return Unexpected(re.error());
      return std::make_shared<const dynamicRegexpElement>(group, expr, std::move(*re));
    }
    if (!isValidGroupIdentifier(rest)) {
      return Failf("invalid character(s) used for group value [{}]", rest);
    }
    return std::make_shared<const dynamicSpecificElement>(group, rest);
  }
  if (containsRegexp(text)) {
    std::string_view expr = Inner(text);
    auto re = Compile(expr);
    if (!re) return Unexpected(re.error());
    return std::make_shared<const staticRegexpElement>(expr, std::move(*re), filter);
  }
  // A single element does not know its place in the namespace, so "**" is accepted here wherever
  // it stands.
  if (text == "**") return std::make_shared<const staticAnyElement>(true);
  if (text == "*") return std::make_shared<const staticAnyElement>(false);
  if (isValidIdentifier(text)) {
    if (filter) return std::make_shared<const staticSpecificAcceptingGroupElement>(text);
    return std::make_shared<const staticSpecificElement>(text);
  }
  return Failf("invalid character(s) used for element [{}]", text);
}

Result<ElementPtr> ParseElement(std::string_view text, bool filter) {
  ElementCache& cache = CacheOf(filter);
  if (ElementPtr e = cache.Get(text)) return e;
  // Runs without a lock, so a slow expression does not hold up other look-ups. Threads that miss
  // together may each return an element of their own; compare elements by text, not by address.
  auto parsed = parseNamespaceElement(text, filter);
  if (parsed) cache.Put(text, *parsed);
  return parsed;
}

ElementPtr EmptyGroupValueElement(std::string_view text,
                                  const std::function<bool(std::string_view group)>& allowed) {
  // The shortest fitting text is "[g=]", four characters, with "=" right before the closing
  // bracket.
  if (!containsGroup(text) || text.size() < 4 || text[text.size() - 2] != '=') return nullptr;
  std::string_view group = Inner(text);
  group.remove_suffix(1);
  // A second "=" as in "[a==]" leaves the group "a=", which is no identifier, so `allowed` is
  // asked only about well-formed names.
  if (!isValidIdentifier(group) || !allowed(group)) return nullptr;
  // Built directly, because parseNamespaceElement refuses an empty value.
  return std::make_shared<const dynamicSpecificElement>(group, "");
}

void SetElementCacheCapacity(size_t capacity) {
  CacheOf(false).Reset(capacity);
  CacheOf(true).Reset(capacity);
}

size_t ElementCacheSize(bool filter) { return CacheOf(filter).Size(); }

}  // namespace zelk::plugin_lib::v2::internal::metrictree
