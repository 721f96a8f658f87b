#include "zelk-plugin-lib/v2/internal/metrictree/tree.h"

#include <algorithm>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace zelk::plugin_lib::v2::internal::metrictree {
namespace {

// Frees a chain or tree of nodes without recursion: rules are as deep as their texts are long.
void DestroyNodes(std::unique_ptr<Node> root) {
  std::vector<std::unique_ptr<Node>> stack;
  if (root) stack.push_back(std::move(root));
  while (!stack.empty()) {
    std::unique_ptr<Node> n = std::move(stack.back());
    stack.pop_back();
    if (n->subNodes) {
      for (auto& [key, child] : *n->subNodes) stack.push_back(std::move(child));
    }
  }
}

// The nodes from the root down to `n`.
std::vector<const Node*> PathTo(const Node* n) {
  std::vector<const Node*> path;
  for (; n != nullptr; n = n->parent) path.push_back(n);
  std::reverse(path.begin(), path.end());
  return path;
}

// Group names from the leaf up into `groups`, one per level: a node's level is its index from
// the root. Levels without a [group] keep what `groups` holds.
template <typename Groups>
void groupIndicator(const Node* leaf, Groups& groups) {
  for (const Node* n = leaf; n != nullptr; n = n->parent) {
    const auto& e = *n->currentElement;
    if (e.Kind() == ElementKind::kDynamicAny) {
      // "[group]" without its brackets.
      const std::string& text = e.String();
      groups[n->level] = std::string_view(text).substr(1, text.size() - 2);
    }
  }
}

// Stores `child` below `parent`, which has a child table.
void Attach(Node* parent, std::unique_ptr<Node> child) {
  child->parent = parent;
  if (child->currentElement->Kind() == ElementKind::kDynamicAny) {
    const std::string& key = child->currentElement->String();
    auto& groups = parent->groupChildren;
    auto at = std::lower_bound(
        groups.begin(), groups.end(), key,
        [](const Node* n, const std::string& k) { return n->currentElement->String() < k; });
    groups.insert(at, child.get());
  }
  std::string key = child->currentElement->String();
  parent->subNodes->emplace(std::move(key), std::move(child));
}

std::string path(const Node* leaf) {
  std::string out;
  for (const Node* n : PathTo(leaf)) {
    out += '/';
    out += n->currentElement->String();
  }
  return out;
}

}  // namespace

TreeValidator::TreeValidator(TreeStrategy strategy,
                             std::shared_ptr<const TreeValidator> definition_tree)
    : strategy_(strategy), definitionTree_(std::move(definition_tree)) {}

TreeValidator::~TreeValidator() { DestroyNodes(std::move(head_)); }

std::unique_ptr<Node> TreeValidator::createNodes(const std::vector<ElementPtr>& elements,
                                                 size_t from, size_t level) const {
  // Built from the last element up, so a long rule costs no recursion.
  std::unique_ptr<Node> chain;
  for (size_t k = elements.size(); k-- > from;) {
    auto n = std::make_unique<Node>();
    n->currentElement = elements[k];
    n->level = level + (k - from);
    if (!chain) {
      n->nodeType = NodeType::kLeaf;
      if ((constraints_ & onlyLeavesCanHoldValues) == 0) n->subNodes.emplace();
    } else {
      if (strategy_ == TreeStrategy::kFilter) {
        n->nodeType = NodeType::kFilterLevel;
      } else {
        n->nodeType =
            chain->currentElement->IsDynamic() ? NodeType::kDynamicLevel : NodeType::kStaticLevel;
      }
      n->subNodes.emplace();
      Attach(n.get(), std::move(chain));
    }
    chain = std::move(n);
  }
  return chain;
}

Result<void> TreeValidator::AddRule(std::string_view ns) {
  const bool filter = strategy_ == TreeStrategy::kFilter;
  auto parsed = ParseNamespace(ns, filter);
  if (!parsed) return Unexpected(parsed.error());
  if (!filter) {
    if (!parsed->IsUsableForDefinition(constraints_)) {
      return Failf("can't add rule ({}) - some namespace elements are not allowed in definition",
                   ns);
    }
  } else {
    if (!parsed->IsUsableForFiltering(definitionTree_->HasRules())) {
      return Failf(
          "can't add rule ({}) - some namespace elements are not allowed in filtering when metric "
          "definition wasn't provided",
          ns);
    }
    if (!definitionTree_->IsPartiallyValid(ns)) {
      return Failf("can't add rule ({}) - not compatible with any metric definition", ns);
    }
  }

  const std::vector<ElementPtr>& elements = parsed->elements;
  if (!head_) {
    head_ = createNodes(elements, 0, 0);
    return {};
  }

  // Walk down along the elements the tree already holds.
  Node* node = head_.get();
  size_t i = 0;
  while (true) {
    if (elements.size() - i < 2) {
      return Fail("can't find a place to update tree (tree already contains rule)");
    }
    if (elements[i]->String() != node->currentElement->String()) return Fail("not implemented");
    if (!node->subNodes) break;
    auto it = node->subNodes->find(elements[i + 1]->String());
    if (it == node->subNodes->end()) break;
    node = it->second.get();
    ++i;
  }

  // Every check runs before anything is attached, so a refused rule leaves the tree alone.
  if (!node->subNodes) {
    return Fail("can't find a place to update tree (a rule already ends at this level)");
  }
  const bool dynamic = elements[i + 1]->IsDynamic();
  if (node->nodeType == NodeType::kStaticLevel && dynamic) {
    return Fail("only static elements may added at current level");
  }
  if (node->nodeType == NodeType::kDynamicLevel && dynamic) {
    return Fail("there can be only one dynamic element at current level");
  }
  Attach(node, createNodes(elements, i + 1, node->level + 1));
  return {};
}

template <typename Stack>
void TreeValidator::pushChildren(const Node& n, const SplitNamespaceView::Pieces& pieces,
                                 Stack& stack) const {
  const size_t level = n.level + 1;
  // A child below the text's last element is never tried.
  if (level + 1 >= pieces.size()) return;
  const std::string_view e = pieces[level + 1];
  const bool plain = e != "*" && e != "**" && !containsRegexp(e);
  if (strategy_ != TreeStrategy::kDefinition || !plain) {
    for (const auto& [key, child] : *n.subNodes) stack.push_back(child.get());
    return;
  }
  // A definition tree's children agree with a plain text only when they are the name it spells
  // or a [group]: those alone are tried, in the order of the child table, so the search meets
  // them as a walk over every child would. A plain text agrees with no other kind.
  const Node* named = nullptr;
  if (!containsGroup(e)) {
    auto it = n.subNodes->find(e);
    if (it != n.subNodes->end() &&
        it->second->currentElement->Kind() == ElementKind::kStaticSpecific) {
      named = it->second.get();
    }
  }
  bool pending = named != nullptr;
  for (const Node* g : n.groupChildren) {
    if (pending && e < g->currentElement->String()) {
      stack.push_back(named);
      pending = false;
    }
    stack.push_back(g);
  }
  if (pending) stack.push_back(named);
}

TreeValidator::found TreeValidator::search(const SplitNamespaceView& split, bool full) const {
  const auto& pieces = split.pieces;
  const size_t count = pieces.size() - 1;
  if (!head_) return {.valid = true};

  const bool definitions = strategy_ == TreeStrategy::kDefinition;
  bool expanded = false;
  // Searches of a metric's few levels stay off the heap.
  boost::container::small_vector<const Node*, 16> stack{head_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->level >= count) continue;
    std::string_view e = pieces[n->level + 1];
    bool matches =
        e == "*" || (definitions ? n->currentElement->Compatible(e) : n->currentElement->Match(e));
    if (!matches) continue;
    if (n->level == count - 1) {
      if (!full) return {.valid = true};
      if (n->nodeType == NodeType::kLeaf) return {.valid = true, .leaf = n};
    }
    if (n->currentElement->Kind() == ElementKind::kStaticRecursiveAny) return {.valid = true};
    if (n->subNodes) pushChildren(*n, pieces, stack);
    expanded = true;
  }
  return {.valid = (constraints_ & rejectUndefinedNamespaces) == 0 && expanded};
}

Validity TreeValidator::IsValid(std::string_view ns) const {
  SplitNamespaceView split;
  if (!SplitNamespace(ns, split)) return {};
  const found f = search(split, true);
  // One empty group per element unless a rule supplied them.
  Validity out{.valid = f.valid, .groups = std::vector<std::string>(split.pieces.size() - 1)};
  if (f.leaf != nullptr) groupIndicator(f.leaf, out.groups);
  return out;
}

ValidityView TreeValidator::IsValid(const SplitNamespaceView& split) const {
  const found f = search(split, true);
  ValidityView out{.valid = f.valid, .groups = {}};
  out.groups.resize(split.pieces.size() - 1);
  if (f.leaf != nullptr) groupIndicator(f.leaf, out.groups);
  return out;
}

bool TreeValidator::IsPartiallyValid(std::string_view ns) const {
  SplitNamespaceView split;
  if (!SplitNamespace(ns, split)) return false;
  return search(split, false).valid;
}

Result<void> TreeValidator::IsUsableForAddition(std::string_view ns, bool wildcards_allowed) const {
  SplitNamespaceView split;
  if (auto r = SplitNamespace(ns, split); !r) {
    return Unexpected(Wrapf(r.error(), "invalid format of namespace: {}"));
  }
  return IsUsableForAddition(ns, split, wildcards_allowed);
}

Result<void> TreeValidator::IsUsableForAddition(std::string_view ns,
                                                const SplitNamespaceView& split,
                                                bool wildcards_allowed) const {
  // A namespace of plain names, as collectors mostly add, parses to static elements only, which
  // every tree accepts: no elements need to be parsed or cached for it.
  const auto& pieces = split.pieces;
  if (pieces.size() - 1 >= kMinNamespaceElements &&
      std::all_of(pieces.begin() + 1, pieces.end(),
                  [](std::string_view p) { return isValidIdentifier(p); })) {
    return {};
  }
  // With definitions an element may name a group that may go without a value with the empty one.
  const std::function<bool(std::string_view)> empty_ok = [this](std::string_view group) {
    return emptyValueGroups_.contains(group);
  };
  const bool empty_values = HasRules() && !emptyValueGroups_.empty();
  auto parsed = ParseNamespace(ns, split, false, empty_values ? &empty_ok : nullptr);
  if (!parsed) return Unexpected(Wrapf(parsed.error(), "invalid format of namespace: {}"));
  if (!parsed->IsUsableForAddition(constraints_, HasRules(), wildcards_allowed)) {
    return Fail("metric not usable for addition");
  }
  return {};
}

std::vector<std::string> TreeValidator::ListRules() const {
  std::vector<std::string> rules;
  if (!head_) return rules;
  std::vector<const Node*> stack{head_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->nodeType == NodeType::kLeaf) rules.push_back(path(n));
    if (n->subNodes) {
      for (const auto& [key, child] : *n->subNodes) stack.push_back(child.get());
    }
  }
  std::sort(rules.begin(), rules.end());
  return rules;
}

std::shared_ptr<TreeValidator> NewMetricDefinition() {
  return std::make_shared<TreeValidator>(TreeStrategy::kDefinition, nullptr);
}

std::shared_ptr<TreeValidator> NewMetricFilter(
    std::shared_ptr<const TreeValidator> definition_tree) {
  if (!definition_tree) definition_tree = NewMetricDefinition();
  return std::make_shared<TreeValidator>(TreeStrategy::kFilter, std::move(definition_tree));
}

Result<bool> MatchNsToFilter(std::string_view ns, std::string_view filter) {
  auto parsed = ParseNamespace(ns, false);
  if (!parsed) return Unexpected(parsed.error());
  if (!parsed->IsUsableForAddition(kDefaultConstraints, true, false)) {
    return Failf("invalid format of the namespace: {}", ns);
  }
  auto split = SplitNamespace(filter);
  if (!split) return Unexpected(Wrapf(split.error(), "invalid filter: {}"));

  std::vector<ElementPtr> filter_elements;
  if (split->pieces.size() == 2) {
    const std::string& only = split->pieces[1];
    if (only.empty() || only == "*" || only == "**") return true;
    auto e = ParseElement(only, false);
    if (!e) return Unexpected(Wrapf(e.error(), "invalid filter: {}"));
    filter_elements.push_back(std::move(*e));
  } else {
    auto f = ParseNamespace(filter, true);
    if (!f) return Unexpected(f.error());
    filter_elements = std::move(f->elements);
  }

  if (parsed->elements.size() < filter_elements.size()) {
    return Fail("namespace should have at least the same number of elements as filter");
  }
  for (size_t i = 0; i < filter_elements.size(); ++i) {
    if (!filter_elements[i]->Match(parsed->elements[i]->String())) return false;
  }
  return true;
}

}  // namespace zelk::plugin_lib::v2::internal::metrictree
