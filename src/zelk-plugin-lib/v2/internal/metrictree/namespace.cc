/*
 * Cuts a namespace text at its own leading character, parses the pieces into elements, and judges
 * by element kind what the result may be used for. The view split does the scanning; the copying
 * split and both parsers build on it. Piece 0 is the empty text before the leading separator, so
 * element i comes from piece i + 1. Parsing does not judge usability: a caller parses first, then
 * asks the IsUsableFor method that fits its purpose.
 */
#include "zelk-plugin-lib/v2/internal/metrictree/namespace.h"

#include <algorithm>

#include <utility>

#include "pkg/stringutils/stringutils.h"

namespace zelk::plugin_lib::v2::internal::metrictree {
namespace {

bool IsStaticSpecific(const ElementPtr& e) { return e->Kind() == ElementKind::kStaticSpecific; }

// Common to all three uses: at least two elements, the first a name.
bool HasNamedStart(const std::vector<ElementPtr>& elements, bool either_mode) {
  // The size test must come first, since front() on an empty vector is undefined; a Namespace
  // without elements is thus simply unusable.
  if (elements.size() < kMinNamespaceElements) return false;
  ElementKind first = elements.front()->Kind();
  return first == ElementKind::kStaticSpecific ||
         (either_mode && first == ElementKind::kStaticSpecificAcceptingGroup);
}

}  // namespace

Result<void> SplitNamespace(std::string_view ns, SplitNamespaceView& out) {
  // Cleared before any check, so a reused view never shows an earlier text's pieces after an
  // error. The separator is assigned only once accepted, so after an error it keeps its former
  // value.
  out.pieces.clear();
  if (ns.empty()) return Fail("namespace too short");
  char sep = ns.front();
  if (kNamespaceSeparators.find(sep) == std::string_view::npos) {
    // Name the first character whole, not its first byte.
    size_t size = 1;
    pkg::stringutils::DecodeRune(ns, size);
    return Failf("invalid namespace separator {}. Allowed ones are: {}", ns.substr(0, size),
                 kNamespaceSeparators);
  }
  out.separator = sep;
  // One pass over the text: a metric's pieces are too short for a search per piece to pay.
  const char* start = ns.data();
  const char* const end = ns.data() + ns.size();
  for (const char* p = start; p != end; ++p) {
    if (*p != sep) continue;
    out.pieces.emplace_back(start, static_cast<size_t>(p - start));
    start = p + 1;
  }
  // The tail has no separator after it, so the loop leaves it over. It is added even when empty:
  // "/a/" gives "", "a", "", and a lone "/" gives two empty pieces.
  out.pieces.emplace_back(start, static_cast<size_t>(end - start));
  return {};
}

Result<SplitNamespaceResult> SplitNamespace(std::string_view ns) {
  SplitNamespaceView view;
  if (auto r = SplitNamespace(ns, view); !r) return Unexpected(r.error());
  SplitNamespaceResult out;
  out.separator = view.separator;
  out.pieces.assign(view.pieces.begin(), view.pieces.end());
  return out;
}

Result<Namespace> ParseNamespace(std::string_view ns, bool filter) {
  SplitNamespaceView split;
  if (auto r = SplitNamespace(ns, split); !r) return Unexpected(r.error());
  return ParseNamespace(ns, split, filter);
}

Result<Namespace> ParseNamespace(
    std::string_view ns, const SplitNamespaceView& split, bool filter,
    const std::function<bool(std::string_view group)>* empty_value_groups) {
  const auto& pieces = split.pieces;
  // Needs a successful split, which holds at least two pieces; with none, the unsigned subtraction
  // would wrap around. "/a" has two pieces, so n is 1 and it is refused.
  size_t n = pieces.size() - 1;
  if (n < kMinNamespaceElements) {
    return Failf("namespace doesn't contain valid numbers of elements (min. {}): {}",
                 kMinNamespaceElements, ns);
  }
  Namespace out;
  out.elements.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto e = ParseElement(pieces[i + 1], filter);
    // The fallback runs only after ordinary parsing failed, so it never changes the meaning of an
    // element that parses. If it yields nothing, `e` still holds the first error for the message
    // below.
    if (!e && empty_value_groups != nullptr && i > 0) {
      if (ElementPtr empty = EmptyGroupValueElement(pieces[i + 1], *empty_value_groups)) {
        e = std::move(empty);
      }
    }
    if (!e) return Failf("can't parse namespace ({}), error at index {}: {}", ns, i, e.error());
    if ((*e)->Kind() == ElementKind::kStaticRecursiveAny && i != n - 1) {
      return Fail("recursive any-matcher (**) can be placed only as the last element");
    }
    out.elements.push_back(std::move(*e));
  }
  return out;
}

bool Namespace::IsUsableForDefinition(TreeConstraints constraints) const {
  if (!HasNamedStart(elements, false)) return false;
  // Writing i + 1 < size() avoids unsigned subtraction and leaves the last element out; with two
  // elements the body never runs.
  for (size_t i = 1; i + 1 < elements.size(); ++i) {
    ElementKind k = elements[i]->Kind();
    if (k != ElementKind::kStaticSpecific && k != ElementKind::kDynamicAny) return false;
  }
  if ((constraints & lastNamespaceElementMustBeStatic) != 0) {
    return IsStaticSpecific(elements.back());
  }
  return true;
}

bool Namespace::IsUsableForAddition(TreeConstraints constraints, bool groups_allowed,
                                    bool wildcards_allowed) const {
  if (!HasNamedStart(elements, false)) return false;
  for (size_t i = 1; i + 1 < elements.size(); ++i) {
    ElementKind k = elements[i]->Kind();
    bool ok = k == ElementKind::kStaticSpecific ||
              (wildcards_allowed && k == ElementKind::kStaticAny) ||
              (groups_allowed && k == ElementKind::kDynamicSpecific);
    if (!ok) return false;
  }
  // Allowing wildcards also lifts the rule on the last element: with the flag set, "/a/b/[x=1]" is
  // refused without wildcards but accepted with them.
  if (!wildcards_allowed && (constraints & lastNamespaceElementMustBeStatic) != 0) {
    return IsStaticSpecific(elements.back());
  }
  return true;
}

bool Namespace::IsUsableForFiltering(bool definitions_exist) const {
  if (!HasNamedStart(elements, true)) return false;
  if (definitions_exist) return true;
  // Unlike the two checks above, this loop includes the last element, so "/a/[x]" is refused when
  // no definitions exist.
  for (size_t i = 1; i < elements.size(); ++i) {
    if (elements[i]->IsDynamic()) return false;
  }
  return true;
}

}  // namespace zelk::plugin_lib::v2::internal::metrictree
