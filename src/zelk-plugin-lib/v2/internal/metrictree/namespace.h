// Metric selectors as texts: splitting a namespace text at its separator and parsing it into
// elements, and what a parsed namespace may be used for.
//
//   auto parts = SplitNamespace(".a.b");         // {"", "a", "b"}, separator '.'
//   SplitNamespaceView view;                     // the same pieces as views into the text
//   SplitNamespace(".a.b", view);
//   auto ns = ParseNamespace("/a/[cpu]/usage", /*filter=*/false);
//   ns->IsUsableForDefinition(kDefaultConstraints);   // true
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/internal/metrictree/element.h"

namespace zelk::plugin_lib::v2::internal::metrictree {

// The 13 characters that may begin a namespace text and separate its elements.
inline constexpr std::string_view kNamespaceSeparators = "/\\._@-#&^?'%|";
// A namespace needs at least this many elements.
inline constexpr size_t kMinNamespaceElements = 2;

// Flags of a tree.
using TreeConstraints = uint32_t;
inline constexpr TreeConstraints lastNamespaceElementMustBeStatic = 2;
inline constexpr TreeConstraints onlyLeavesCanHoldValues = 4;
inline constexpr TreeConstraints rejectUndefinedNamespaces = 8;
// The flags of a new tree.
inline constexpr TreeConstraints kDefaultConstraints =
    onlyLeavesCanHoldValues | rejectUndefinedNamespaces;

struct SplitNamespaceResult {
  // The text split at every separator; the first piece is the empty text before the leading
  // separator, and consecutive separators give empty pieces.
  std::vector<std::string> pieces;
  char separator = '/';
};

// The same split as views into the text, for the paths that split every metric a collector adds:
// a namespace of up to 8 pieces (7 elements) costs no allocation. The text must outlive it.
struct SplitNamespaceView {
  using Pieces = boost::container::small_vector<std::string_view, 8>;
  Pieces pieces;
  char separator = '/';
};

// Errors: "namespace too short" for the empty text, "invalid namespace separator <c>. Allowed ones
// are: <the 13 characters>".
Result<SplitNamespaceResult> SplitNamespace(std::string_view ns);
// The same into `out`, whose earlier pieces are dropped; on an error `out` holds no pieces.
Result<void> SplitNamespace(std::string_view ns, SplitNamespaceView& out);

struct Namespace {
  // Each element between the first and the last is a name or [group]; the last is a name when
  // `lastNamespaceElementMustBeStatic` is set.
  bool IsUsableForDefinition(TreeConstraints constraints) const;
  // Each element between the first and the last is a name, "*" when wildcards are allowed, or
  // [group=value] when groups are allowed; without wildcards and with
  // `lastNamespaceElementMustBeStatic` set the last must be a name.
  bool IsUsableForAddition(TreeConstraints constraints, bool groups_allowed,
                           bool wildcards_allowed) const;
  // The first element is a name of either mode; without definitions no later element may be
  // dynamic.
  bool IsUsableForFiltering(bool definitions_exist) const;

  std::vector<ElementPtr> elements;
};

// Parses a namespace text in filter mode or definition mode. Errors: those of SplitNamespace,
// "namespace doesn't contain valid numbers of elements (min. 2): <text>", "can't parse namespace
// (<text>), error at index <i>: <element error>", "recursive any-matcher (**) can be placed only
// as the last element".
Result<Namespace> ParseNamespace(std::string_view ns, bool filter);
// The same for `ns` already split with SplitNamespace. With `empty_value_groups` (a metric being
// added to a plugin with definitions) an element after the first may be [group=] for a group it
// accepts (EmptyGroupValueElement).
Result<Namespace> ParseNamespace(
    std::string_view ns, const SplitNamespaceView& split, bool filter,
    const std::function<bool(std::string_view group)>* empty_value_groups = nullptr);

}  // namespace zelk::plugin_lib::v2::internal::metrictree
