// The memcached collector's metric tree: the shared tree with its own element rules. A dynamic
// element keeps everything after its asterisks as its dynamic name ("*endpoint|h1" makes the node
// h1 named endpoint|h1), node paths are the plain node names, and only "*" and "#" themselves
// are wildcards in a walk.
//
//   MetricTree stats = NewMetricTree("memcached");
//   stats.AddMetric({"memcached", "*endpoint", "pid"}, {}, {}, nullptr);
//   stats.String();  // "/memcached/*/pid\n"
#pragma once

#include <string>
#include <vector>

#include "zelk-nvutils/metrictree/basic_tree.h"

namespace zelk::plugins::memcache::metrictree {

namespace base = ::zelk::nvutils::metrictree;
using base::node;
using base::Path;
using base::Tags;
namespace plugin = ::zelk::plugin_lib::v1::plugin;

struct TreePolicy {
  static std::pair<std::string, std::string> ParseElement(std::string_view e);
  static std::string NodePathElement(const node& n) { return n.Name; }
  static bool IsWildcard(std::string_view x) { return x == "*" || x == "#"; }
  static bool PathMatches(const Path& node_path, const Path& asked);
};

class MetricTree : public base::BasicMetricTree<TreePolicy> {
 public:
  using BasicMetricTree::BasicMetricTree;

  Result<void> AddMetric(const Path& path, plugin::Data value, const Tags& tags,
                         const MetricTree* pattern) {
    return AddMetricImpl(path, std::move(value), tags, "", pattern);
  }

  // The node names from the root to every leaf, leaves in walk order.
  std::vector<std::vector<std::string>> StringArray();
  // One line "/a/b\n" per leaf.
  std::string String();
};

inline MetricTree NewMetricTree(std::string name) { return MetricTree(std::move(name)); }

}  // namespace zelk::plugins::memcache::metrictree
