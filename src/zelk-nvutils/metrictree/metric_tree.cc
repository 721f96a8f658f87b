#include "zelk-nvutils/metrictree/metric_tree.h"

namespace zelk::nvutils::metrictree {

Path NamespaceToPath(const plugin::Namespace& ns) {
  Path p;
  p.reserve(ns.size());
  for (const auto& e : ns) {
    if (e.Name.empty()) {
      p.push_back(e.Value);
    } else if (e.Value.empty() || e.Value == "*") {
      p.push_back("*" + e.Name);
    } else {
      p.push_back("*" + e.Name + "|" + e.Value);
    }
  }
  return p;
}

std::pair<std::string, std::string> GeneralTreePolicy::ParseElement(std::string_view e) {
  const size_t bar = e.find('|');
  std::string value = bar == std::string_view::npos ? "*" : std::string(e.substr(bar + 1));
  std::string_view rest = e.substr(0, bar);
  while (rest.starts_with('*')) rest.remove_prefix(1);
  return {std::move(value), std::string(rest)};
}

std::string GeneralTreePolicy::NodePathElement(const node& n) {
  if (n.DynamicName.empty()) return n.Name;
  if (n.Name == "*") return "*" + n.DynamicName;
  return "*" + n.DynamicName + "|" + n.Name;
}

bool GeneralTreePolicy::PathMatches(const Path& node_path, const Path& asked) {
  if (node_path.size() < asked.size()) return false;
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string& have = node_path[i];
    const std::string& want = asked[i];
    if (have == want || want == "*") continue;
    if (have.starts_with('*')) {
      const size_t bar = have.find('|');
      const std::string_view value =
          bar == std::string::npos ? std::string_view("*") : std::string_view(have).substr(bar + 1);
      if (want == value) continue;
    }
    return false;
  }
  return true;
}

namespace {

class GetMetricsTreeAction : public TreeAction {
 public:
  explicit GetMetricsTreeAction(bool with_data) : withData(with_data) {}
  Result<void> Action(node& n) override {
    if (!n.IsLeaf() || (withData && n.Data.IsNone())) return {};
    metrics.push_back({.Path = MetricTree::nodePath(n),
                       .Value = n.Data,
                       .Tags = &n.Tags,
                       .Description = n.Description});
    return {};
  }
  std::vector<MetricTreeSearchResult> metrics;
  bool withData;
};

}  // namespace

Result<std::vector<MetricTreeSearchResult>> MetricTree::GetMetrics(const metrictree::Path& path,
                                                                   bool with_data) {
  GetMetricsTreeAction a(with_data);
  auto r = treeWalk(path, a);
  if (!r) return std::unexpected(r.error());
  return std::move(a.metrics);
}

MetricTree NewMetricTreeFromPluginMetrics(std::string name,
                                          const std::vector<plugin::Metric>& metrics,
                                          const MetricTree* pattern) {
  MetricTree t(std::move(name));
  for (const auto& m : metrics) {
    (void)t.AddMetric(NamespaceToPath(m.Namespace), {}, m.Tags, m.Description, pattern);
  }
  return t;
}

}  // namespace zelk::nvutils::metrictree
