/*
 * Supplies the memcached rules for splitting and comparing path elements, and the text rendering
 * of a tree. The shared tree calls the rules through TreePolicy. String formats what StringArray
 * gathers by walking the tree with an action that records leaves.
 */
#include "plugins/zelk-plugin-collector-memcache/metrictree/metric_tree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk::plugins::memcache::metrictree {

// Only the first bar separates, so "*a|b|c" gives the node name "b|c" and the dynamic name
// "a|b|c". Without a bar the name is "*".
std::pair<std::string, std::string> TreePolicy::ParseElement(std::string_view e) {
  while (e.starts_with('*')) e.remove_prefix(1);
  const size_t bar = e.find('|');
  std::string name = bar == std::string_view::npos ? "*" : std::string(e.substr(bar + 1));
  return {std::move(name), std::string(e)};
}

// A prefix test on literal names: the asked path may stop early but not run past the node's, and
// an empty one matches everything.
bool TreePolicy::PathMatches(const Path& node_path, const Path& asked) {
  if (node_path.size() < asked.size()) return false;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (node_path[i] != asked[i]) return false;
  }
  return true;
}

namespace {

class stringArrayTreeAction : public base::TreeAction {
 public:
  Result<void> Action(node& n) override {
    if (n.IsLeaf()) results.push_back(MetricTree::nodePath(n));
    return {};
  }
  std::vector<std::vector<std::string>> results;
};

}  // namespace

std::vector<std::vector<std::string>> MetricTree::StringArray() {
  stringArrayTreeAction a;
  (void)treeWalk({name(), "*"}, a);
  // The result is a member of a local object, which a plain return would copy.
  return std::move(a.results);
}

std::string MetricTree::String() {
  std::string out;
  for (const auto& names : StringArray()) out += fmt::format("/{}\n", fmt::join(names, "/"));
  return out;
}

}  // namespace zelk::plugins::memcache::metrictree
