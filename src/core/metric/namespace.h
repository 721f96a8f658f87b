// Metric namespaces: the ordered list of elements that names a metric, its text forms and the
// matching of namespace texts that tag tables are keyed by.
//
//   Namespace ns = Namespace().AddStaticElements({"intel", "cpu"}).AddDynamicElement("core", "");
//   ns.String();      // "/intel/cpu/*"
//   ns.StringFull();  // "/intel/cpu/[core=*]"
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::core::metric {

// One element of a namespace. An element is dynamic when it has a name: it then stands for a
// group of metrics (its value is "*" when it is advertised).
struct NamespaceElement {
  std::string Value{};
  std::string Description{};
  std::string Name{};

  bool IsDynamic() const { return !Name.empty(); }

  friend bool operator==(const NamespaceElement&, const NamespaceElement&) = default;
};

// The characters a namespace text may be joined with, in order of preference. The first one that
// no element value contains is the separator; when every one of them is taken it is "/" after all.
inline constexpr std::string_view kSeparatorCandidates[] = {
    "/", "|", "%", ":",      "-",      ";",      "_",      "^",      ">",      "<",
    "+", "=", "&", "\u32BD", "\u00C4", "\u5927", "\u5C0F", "\u1D79", "\u260D", "\u30D2"};

// A metric's name. A value: the Add... operations return a longer namespace and leave the one
// they are called on as it was.
class Namespace {
 public:
  Namespace() = default;
  Namespace(std::vector<NamespaceElement> elements)  // NOLINT: a namespace is its elements
      : elements_(std::move(elements)) {}
  Namespace(std::initializer_list<NamespaceElement> elements) : elements_(elements) {}

  // The separator, then the element values joined by it: "/a/b". The empty namespace is "/".
  std::string String() const;
  // Like String, with a dynamic element written "[name=value]": "/a/[host=*]". The separator is
  // chosen from the values only.
  std::string StringFull() const;
  // The element values, in order.
  std::vector<std::string> Strings() const;
  // One item per element: the value of a static element, "[name=value]" of a dynamic one.
  std::vector<std::string> StringsFull() const;
  // Whether any element is dynamic, and the positions (from 0, ascending) of those that are.
  std::pair<bool, std::vector<int>> IsDynamic() const;

  Namespace AddStaticElement(std::string value) const;
  Namespace AddStaticElements(std::initializer_list<std::string_view> values) const;
  Namespace AddStaticElements(const std::vector<std::string>& values) const;
  // Appends a dynamic element: value "*", the description and the name.
  Namespace AddDynamicElement(std::string name, std::string description) const;

  // The element at `position`; an element with three empty texts outside the namespace.
  NamespaceElement Element(int position) const;

  // The separator String and StringFull join with.
  std::string_view Separator() const;

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  const NamespaceElement& operator[](size_t i) const { return elements_[i]; }
  NamespaceElement& operator[](size_t i) { return elements_[i]; }
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }
  const std::vector<NamespaceElement>& elements() const { return elements_; }

  friend bool operator==(const Namespace&, const Namespace&) = default;

 private:
  std::vector<NamespaceElement> elements_;
};

using Tags = std::map<std::string, std::string>;
// Tag tables keyed by namespace text: the tags of an entry apply to every metric whose namespace
// the key matches.
using TagsByNamespace = std::map<std::string, Tags>;

// Whether the namespace text `key` (as tag tables are keyed) applies to `ns`. The key's first
// character is its separator; one leading and one trailing separator are ignored and the parts
// left form a prefix pattern in which "*" (in the key or as the element's value) matches any
// element. A key shorter than two bytes applies to every namespace.
bool MatchesTagKey(std::string_view key, const Namespace& ns);

// The tags of a metric named `ns`: its own tags, overridden by the tags of every entry of `first`
// whose key matches `ns`, overridden in turn by those of every matching entry of `second`.
Tags CombineAllTags(const Namespace& ns, const Tags& own, const TagsByNamespace& first,
                    const TagsByNamespace& second);

}  // namespace zelk::core::metric
