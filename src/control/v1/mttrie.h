// The metric type trie: the store behind the metric catalog. Every metric type is filed under the
// path of its namespace's element values, one node per value, in a table by version text at the
// node where the namespace ends; a dynamic element lives in a child named "*".
//
//   MTTrie trie;
//   trie.Add(mt);                                          // /a/*/d, version 1.0.0
//   trie.GetMetric({"a", "x", "d"}, AnyNewerVersion());    // finds /a/*/d (the latest version)
//   trie.GetMetrics({"a", "*"}, Version{});                // every metric type below /a
//
// A "*" in the middle of a request stands for exactly one level, a trailing "*" for the node
// reached so far and every depth below it; an exact child always wins over the child "*" at the
// same level. A version not above 0.0.0 asks for the latest. Records handed out are the stored
// records themselves. The trie has no lock: its owner serialises every call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/v1/metric_type.h"
#include "core/plugin_views.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1 {

// One node of the trie.
struct mttNode {
  // One filed record, with the version its key text reads as.
  struct Entry {
    pkg::semverutil::Version version;
    std::shared_ptr<metricType> mt;
  };
  using Children = std::map<std::string, std::unique_ptr<mttNode>, std::less<>>;
  using Table = std::map<std::string, Entry, std::less<>>;

  // Absent on a node no longer namespace passed through; an absent table ends every search.
  std::optional<Children> children;
  // Absent where no namespace ever ended; emptied tables stay.
  std::optional<Table> mts;
};

using MetricTypes = std::vector<std::shared_ptr<metricType>>;

class MTTrie {
 public:
  // A root with an empty children table and no metric types.
  MTTrie();

  // Files `mt` (the record itself) under its namespace's values and the text of its effective
  // version, replacing a record filed under the same text there. Missing nodes are made.
  void Add(std::shared_ptr<metricType> mt);
  // Removes every metric type whose plugin has the key "<type>/<name>/<version>" of `plugin`;
  // nodes stay.
  void DeleteByPlugin(const core::Plugin& plugin);
  // Every version of every metric type at or below the exact path (a "*" matches only a child
  // named "*"). The empty path gives the whole trie and never fails; otherwise nothing found is
  // "No metric found below the given namespace: <path>".
  Result<MetricTypes> Fetch(std::span<const std::string> ns) const;
  // The one metric type GetMetrics finds; more than one is
  // "Incoming namespace `<path>` is too ambiguous (version: <version>)".
  Result<std::shared_ptr<metricType>> GetMetric(std::span<const std::string> ns,
                                                const pkg::semverutil::Version& version) const;
  // At most one record (the version asked for, or the latest) per namespace the request matches.
  // "Metric not found: <path> (version: <version>)" when there is none; an empty request is
  // "Incorrect format of requested metric, empty list of namespace elements".
  Result<MetricTypes> GetMetrics(std::span<const std::string> ns,
                                 const pkg::semverutil::Version& version) const;
  // Every version at every namespace the request matches; "Metric not found: <path>" when none.
  Result<MetricTypes> GetVersions(std::span<const std::string> ns) const;
  // Drops the node of the exact path with everything filed at and below it; "Metric not found:
  // <path>" when there is no such node. The empty path is refused like an empty request.
  Result<> Remove(std::span<const std::string> ns);
  // Removes from the node of the record's namespace every record whose effective version has the
  // precedence of the record's; nothing when there is no such node.
  void RemoveMetric(const metricType& mt);
  // One line "<metric key> => <plugin key>\n" per filed record.
  std::string String() const;

 private:
  MetricTypes gatherMetricTypes() const;

  mttNode root_;
};

}  // namespace zelk::control::v1
