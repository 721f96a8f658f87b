// The metric tree of the v1 service collectors: a catalogue of every metric a collector can
// produce, a template of the metrics one collect call asked for (matched against the catalogue)
// and the readings of that call (matched against the template).
//
// Path elements: "pid" is static; "*db_host" a dynamic element without a value; "*db_host|db1"
// one with its value; "#" stands for the rest of a path in a pattern. A plain value matched
// against a pattern's "*db_host" becomes a dynamic element named db_host.
//
//   MetricTree catalogue("oracledb");
//   catalogue.AddMetric({"oracledb", "*db_host", "instance_status"}, {}, {}, "status", nullptr);
//   MetricTree tmpl = NewMetricTreeFromPluginMetrics("oracledb", requested, &catalogue);
//   MetricTree result("oracledb");
//   result.AddMetric({"oracledb", "db1", "instance_status"}, int64_t{1}, {}, "", &tmpl);
//   auto metrics = result.GetZelkMetrics({"oracledb", "*"}, true);
//
// Build a tree on one thread; afterwards several threads may read it.
#pragma once

#include <string>
#include <vector>

#include "zelk-nvutils/metrictree/basic_tree.h"

namespace zelk::nvutils::metrictree {

struct GeneralTreePolicy {
  // All leading asterisks go; the name ends at the first "|", the value follows it.
  static std::pair<std::string, std::string> ParseElement(std::string_view e);
  static std::string NodePathElement(const node& n);
  static bool IsWildcard(std::string_view x) { return x == "#" || x.starts_with('*'); }
  static bool PathMatches(const Path& node_path, const Path& asked);
};

struct MetricTreeSearchResult {
  std::vector<std::string> Path;
  plugin::Data Value;
  // The leaf's own table.
  std::map<std::string, std::string>* Tags = nullptr;
  std::string Description;
};

class MetricTree : public BasicMetricTree<GeneralTreePolicy> {
 public:
  using BasicMetricTree::BasicMetricTree;

  Result<void> AddMetric(const metrictree::Path& path, plugin::Data value,
                         const metrictree::Tags& tags, const std::string& description,
                         const MetricTree* pattern) {
    return AddMetricImpl(path, std::move(value), tags, description, pattern);
  }

  // The leaves a walk of `path` visits (only those holding a value when `with_data`).
  Result<std::vector<MetricTreeSearchResult>> GetMetrics(const metrictree::Path& path,
                                                         bool with_data);
};

inline MetricTree NewMetricTree(std::string name) { return MetricTree(std::move(name)); }

// A tree of every metric's namespace that `pattern` admits; refused metrics are left out.
MetricTree NewMetricTreeFromPluginMetrics(std::string name,
                                          const std::vector<plugin::Metric>& metrics,
                                          const MetricTree* pattern);

}  // namespace zelk::nvutils::metrictree
