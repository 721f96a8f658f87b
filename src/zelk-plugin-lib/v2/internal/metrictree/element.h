// The elements of metric selectors: the grammar of one namespace element, the kinds it parses
// into and how each kind matches a concrete element or agrees with one.
//
//   Result<ElementPtr> e = ParseElement("[cpu={^cpu[0-9]+$}]", /*filter=*/true);
//   (*e)->Match("cpu0");         // true
//   (*e)->Match("[cpu=cpu1]");   // true: group and value
//   (*e)->String();              // "[cpu={^cpu[0-9]+$}]"
//
// Element texts are parsed once per text and mode and kept in two process-wide caches, which
// are bounded because namespaces from outside (names of processes, files, containers) reach them.
// Lookups share a lock; parsing happens outside it. Parsed elements are immutable and shared.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugin_lib::v2::internal::metrictree {

// What an element text parsed into. In definition mode a name is kStaticSpecific and {expr} is
// kStaticRegexp; in filter mode they are the accepting-group kinds, which also match a
// [group=value] element by its value.
enum class ElementKind {
  kStaticSpecific,                // name
  kStaticSpecificAcceptingGroup,  // name (filter mode)
  kStaticAny,                     // *
  kStaticRecursiveAny,            // ** (last element only)
  kStaticRegexp,                  // {expr}
  kStaticRegexpAcceptingGroup,    // {expr} (filter mode)
  kDynamicAny,                    // [group]
  kDynamicSpecific,               // [group=value]
  kDynamicRegexp,                 // [group={expr}]
};

class namespaceElement {
 public:
  virtual ~namespaceElement() = default;
  // Whether a definition element agrees with the element text `s` (used by definition trees).
  virtual bool Compatible(std::string_view s) const = 0;
  // Only [group] and [group={expr}] are dynamic; [group=value] names one fixed value.
  virtual bool IsDynamic() const = 0;
  // Whether a filter element matches the element text `s` (used by filter trees and
  // MatchNsToFilter).
  virtual bool Match(std::string_view s) const = 0;
  // The element's text form, which also keys a tree's children: name, "*", "**", "{expr}",
  // "[group]", "[group=value]", "[group={expr}]".
  const std::string& String() const { return text_; }
  ElementKind Kind() const { return kind_; }

 protected:
  namespaceElement(ElementKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

 private:
  ElementKind kind_;
  std::string text_;
};

using ElementPtr = std::shared_ptr<const namespaceElement>;

// A non-empty text of A-Z, a-z, 0-9, "-", "_", ".", "+" and "/" only.
bool isValidIdentifier(std::string_view s);
// A non-empty ASCII text whose first character is not "{" and whose last is not "}".
bool isValidGroupIdentifier(std::string_view s);
// Begins with "[" and ends with "]" (so at least two characters).
bool containsGroup(std::string_view s);
// Begins with "{" and ends with "}".
bool containsRegexp(std::string_view s);

// Parses one element text in filter mode or definition mode, without the caches. Errors:
// "invalid character(s) used for group value [<v>]", "invalid character(s) used for group name
// [<g>]", "invalid regular expression (<expr>): <reason>", "invalid character(s) used for element
// [<text>]".
Result<ElementPtr> parseNamespaceElement(std::string_view text, bool filter);

// parseNamespaceElement through the cache of its mode. Failures are not cached.
Result<ElementPtr> ParseElement(std::string_view text, bool filter);

// The element [group=] of a metric being added, for a group whose plugin lets it go without a
// value (an object that lacks the value yet, such as a pod not on a node): that group with the
// empty value. Null for any other text and for a group `allowed` refuses. Everywhere else
// (definitions, filters, selectors, other groups) the empty value stays refused; not cached.
ElementPtr EmptyGroupValueElement(std::string_view text,
                                  const std::function<bool(std::string_view group)>& allowed);

// Each cache keeps at most this many elements (4096 unless changed); when full, the oldest entry
// goes. Changing the bound empties both caches.
inline constexpr size_t kDefaultElementCacheCapacity = 4096;
void SetElementCacheCapacity(size_t capacity);
// Entries in the cache of one mode.
size_t ElementCacheSize(bool filter);

}  // namespace zelk::plugin_lib::v2::internal::metrictree
