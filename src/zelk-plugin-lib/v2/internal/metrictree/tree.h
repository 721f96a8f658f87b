// The metric selector tree: a collector plugin's metric definitions and a task's requested-metric
// filters kept as trees of parsed elements, and the questions the library asks of them.
//
//   auto defs = NewMetricDefinition();
//   defs->AddRule("/a/[cpu]/usage");
//   auto filters = NewMetricFilter(defs);   // rules must agree with some definition
//   filters->AddRule("/a/*/usage");
//   auto [valid, groups] = defs->IsValid("/a/cpu0/usage");   // true, {"", "cpu", ""}
//   filters->IsValid("/a/cpu0/usage").valid;                 // true
//   MatchNsToFilter("/a/b/c", "/a/b");                       // true: a filter matches a prefix
//
// A tree has no lock: its owner adds every rule before the tree is searched, after which any
// number of threads may search it at once. A failed AddRule leaves the tree as it was.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/internal/metrictree/element.h"
#include "zelk-plugin-lib/v2/internal/metrictree/namespace.h"

namespace zelk::plugin_lib::v2::internal::metrictree {

enum class TreeStrategy {
  kDefinition = 1,
  kFilter = 2,
};

enum class NodeType {
  kStaticLevel = 1,   // inner node of a definition tree made with a static child
  kDynamicLevel = 2,  // inner node of a definition tree made with a dynamic child
  kFilterLevel = 3,   // inner node of a filter tree
  kLeaf = 4,          // last element of a rule
};

struct Node {
  Node* parent = nullptr;
  ElementPtr currentElement;
  NodeType nodeType = NodeType::kLeaf;
  size_t level = 0;
  // Children keyed by their element's text form. A leaf made while only leaves could hold values
  // has no table at all.
  std::optional<std::map<std::string, std::unique_ptr<Node>, std::less<>>> subNodes;
  // The children of subNodes that are [group] elements, in key order: with the child of a name,
  // the only ones a definition tree's search need try for a plain element text.
  std::vector<const Node*> groupChildren;
};

struct Validity {
  bool valid = false;
  // Per level from the root, the group name where the matched rule has [group], else "". One
  // empty text per element when no particular rule supplied them; empty when the text does not
  // split.
  std::vector<std::string> groups;
};

// The same answer with the group names as views into the tree's own elements, which live as long
// as the tree (rules added later leave them in place): a search costs no allocation.
struct ValidityView {
  bool valid = false;
  boost::container::small_vector<std::string_view, 8> groups;
};

class TreeValidator {
 public:
  TreeValidator(TreeStrategy strategy, std::shared_ptr<const TreeValidator> definition_tree);
  ~TreeValidator();
  TreeValidator(const TreeValidator&) = delete;
  TreeValidator& operator=(const TreeValidator&) = delete;

  // Adds a definition (definition tree) or a filter rule (filter tree). Errors: those of parsing,
  // "can't add rule (<text>) - some namespace elements are not allowed in definition", "... not
  // allowed in filtering when metric definition wasn't provided", "... - not compatible with any
  // metric definition", "can't find a place to update tree (tree already contains rule)", "not
  // implemented" (a second first element), "only static elements may added at current level",
  // "there can be only one dynamic element at current level".
  Result<void> AddRule(std::string_view ns);

  // Whether the text matches a whole rule; a tree without rules accepts everything.
  Validity IsValid(std::string_view ns) const;
  // The same for a text already split with SplitNamespace, for callers that ask several trees.
  ValidityView IsValid(const SplitNamespaceView& split) const;
  // Whether the text matches the start of some rule.
  bool IsPartiallyValid(std::string_view ns) const;
  // Whether the text may be added as a metric (wildcards not allowed) or asked about with "*"
  // elements (wildcards allowed). Errors: "invalid format of namespace: <parse error>", "metric
  // not usable for addition".
  Result<void> IsUsableForAddition(std::string_view ns, bool wildcards_allowed) const;
  // The same for `ns` already split with SplitNamespace.
  Result<void> IsUsableForAddition(std::string_view ns, const SplitNamespaceView& split,
                                   bool wildcards_allowed) const;
  // Every rule as "/" and its elements' text forms joined with "/", in ascending byte order.
  std::vector<std::string> ListRules() const;

  // Rules added afterwards may continue below a leaf.
  void AllowValuesAtAnyNamespaceLevel() { constraints_ &= ~onlyLeavesCanHoldValues; }
  // Searches run afterwards accept a text that goes past every rule once one of its elements
  // matched.
  void AllowAddingUndefinedMetrics() { constraints_ &= ~rejectUndefinedNamespaces; }
  // IsUsableForAddition accepts [group=] (the group without a value) for this group, when the
  // tree has rules; other groups' empty values stay refused.
  void AllowEmptyGroupValue(std::string_view group) { emptyValueGroups_.emplace(group); }

  bool HasRules() const { return head_ != nullptr; }
  TreeStrategy strategy() const { return strategy_; }
  TreeConstraints constraints() const { return constraints_; }

 private:
  // The search behind IsValid and IsPartiallyValid: whether the pieces match, and the leaf of the
  // rule that supplied the groups (null when no particular rule did).
  struct found {
    bool valid = false;
    const Node* leaf = nullptr;
  };
  found search(const SplitNamespaceView& split, bool full) const;
  // Pushes the children of the matching node `n` that may match the text's next element.
  template <typename Stack>
  void pushChildren(const Node& n, const SplitNamespaceView::Pieces& pieces, Stack& stack) const;
  std::unique_ptr<Node> createNodes(const std::vector<ElementPtr>& elements, size_t from,
                                    size_t level) const;

  TreeStrategy strategy_;
  TreeConstraints constraints_ = kDefaultConstraints;
  // For a filter tree, the definitions its rules must agree with.
  std::shared_ptr<const TreeValidator> definitionTree_;
  std::unique_ptr<Node> head_;
  std::set<std::string, std::less<>> emptyValueGroups_;
};

// An empty definition tree.
std::shared_ptr<TreeValidator> NewMetricDefinition();
// An empty filter tree bound to `definition_tree` (an empty one of its own when null).
std::shared_ptr<TreeValidator> NewMetricFilter(
    std::shared_ptr<const TreeValidator> definition_tree);

// Whether the namespace text starts with elements the filter's elements match. "/", "/*" and
// "/**" match every usable namespace. Errors: those of parsing the namespace, "invalid format of
// the namespace: <ns>", "invalid filter: <reason>", "namespace should have at least the same
// number of elements as filter".
Result<bool> MatchNsToFilter(std::string_view ns, std::string_view filter);

}  // namespace zelk::plugin_lib::v2::internal::metrictree
