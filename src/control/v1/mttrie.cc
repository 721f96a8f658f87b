/*
 * Files metric records in a tree keyed by namespace element values and answers lookups by path and
 * version. Two walks serve the public methods: Find follows every element literally, for listings
 * and removals, while Search gives "*" its meaning and falls back to dynamic children, for
 * requests. Both yield pointers to nodes owned by root_, which stay valid only until the node is
 * removed. The callers then pick records from the version tables of those nodes and turn an empty
 * result into an error that shows the path.
 */
#include "control/v1/mttrie.h"

#include <utility>

#include <fmt/core.h>

#include "core/plugin/key.h"

namespace zelk::control::v1 {

using pkg::semverutil::Version;

namespace {

constexpr std::string_view kWildcard = "*";
constexpr std::string_view kEmptyRequest =
    "Incorrect format of requested metric, empty list of namespace elements";

// A requested path as messages show it, whatever separator the namespace would use.
std::string PathText(std::span<const std::string> ns) {
  std::string out;
  for (const auto& v : ns) {
    out += '/';
    out += v;
  }
  return out.empty() ? "/" : out;
}

// The children map compares with std::less<>, so the lookup takes a string_view without building a
// string.
const mttNode* Child(const mttNode& node, std::string_view value) {
  if (!node.children) return nullptr;
  auto it = node.children->find(value);
  return it == node.children->end() ? nullptr : it->second.get();
}

// The node at exactly that path.
Result<const mttNode*> Find(const mttNode& from, std::span<const std::string> ns) {
  // An empty path runs no step and gives the starting node itself, which is how the whole trie is
  // selected.
  const mttNode* node = &from;
  for (const auto& v : ns) {
    node = Child(*node, v);
    // The message shows the whole requested path, not the element where the walk stopped.
    if (!node) return Failf("Metric not found: {}", PathText(ns));
  }
  return node;
}

// Every node below `node` with a table, each before the nodes below it.
void GatherDescendants(const mttNode& node, std::vector<const mttNode*>& out) {
  if (!node.children) return;
  for (const auto& [value, child] : *node.children) {
    // Map order makes listings ascend by element value, with /a/b before /a/b/c.
    if (child->mts) out.push_back(child.get());
    GatherDescendants(*child, out);
  }
}

// The node itself when it has a table, then its descendants.
void Subtree(const mttNode& node, std::vector<const mttNode*>& out) {
  if (node.mts) out.push_back(&node);
  GatherDescendants(node, out);
}

// Each node returned has a table, so callers read mts without a check. A path that does not exist
// gives an empty list, not an error.
std::vector<const mttNode*> FetchNodes(const mttNode& root, std::span<const std::string> ns) {
  std::vector<const mttNode*> out;
  auto node = Find(root, ns);
  if (node) Subtree(**node, out);
  return out;
}

// The exact child, else the dynamic child "*", else none.
const mttNode* ExactOrDynamic(const mttNode& node, std::string_view value) {
  if (const mttNode* c = Child(node, value)) return c;
  return Child(node, kWildcard);
}

void Search(const mttNode& node, std::span<const std::string> ns,
            std::vector<const mttNode*>& out) {
  if (!node.children || ns.empty()) return;
  const std::string& first = ns.front();
  if (ns.size() == 1) {
    if (first == kWildcard) {
      Subtree(node, out);
    } else if (const mttNode* c = ExactOrDynamic(node, first)) {
      // This node may have no table, for example /a when only /a/b is filed, so readers of Search
      // results must check mts.
      out.push_back(c);
    }
    return;
  }
  const auto rest = ns.subspan(1);
  if (first == kWildcard) {
    for (const auto& [value, child] : *node.children) Search(*child, rest, out);
  } else if (const mttNode* c = ExactOrDynamic(node, first)) {
    Search(*c, rest, out);
  }
}

// A pre-release such as 0.0.0-rc.1 ranks below 0.0.0 and therefore also selects the latest
// version.
bool AtMostZero(const Version& v) { return pkg::semverutil::Compare(v, Version{}) <= 0; }

// The record of the highest version; among versions of equal precedence (they differ only in
// build metadata) the one with the greatest key text.
const std::shared_ptr<metricType>* Latest(const mttNode::Table& table) {
  const mttNode::Entry* best = nullptr;
  // Keys run in text order, "1.0.0", "10.0.0", "2.0.0", so the last key is not the highest
  // version; comparing versions picks 10.0.0.
  for (const auto& [key, entry] : table) {
    // Keys ascend, so a later key of equal precedence replaces the earlier one.
    if (!best || pkg::semverutil::Compare(entry.version, best->version) >= 0) best = &entry;
  }
  return best ? &best->mt : nullptr;
}

const std::shared_ptr<metricType>* GetVersion(const mttNode& node, const Version& version) {
  if (!node.mts || node.mts->empty()) return nullptr;
  if (AtMostZero(version)) return Latest(*node.mts);
  auto it = node.mts->find(version.String());
  return it == node.mts->end() ? nullptr : &it->second.mt;
}

std::string PluginKey(const core::Plugin& plugin) {
  return core::plugin::NewKeyV1(plugin.TypeName(), plugin.Name(), plugin.Version());
}

}  // namespace

MTTrie::MTTrie() { root_.children.emplace(); }

void MTTrie::Add(std::shared_ptr<metricType> mt) {
  if (!mt) return;
  mttNode* node = &root_;
  for (const auto& element : mt->namespace_) {
    if (!node->children) node->children.emplace();
    auto& slot = (*node->children)[element.Value];
    if (!slot) slot = std::make_unique<mttNode>();
    node = slot.get();
  }
  if (!node->mts) node->mts.emplace();
  // The version and its text are taken here because the statement that files the record moves all
  // three away.
  Version version = mt->Version();
  std::string key = version.String();
  (*node->mts)[std::move(key)] = mttNode::Entry{std::move(version), std::move(mt)};
}

void MTTrie::DeleteByPlugin(const core::Plugin& plugin) {
  const std::string key = PluginKey(plugin);
  // The gathered list shares ownership of the records, so erasing table entries inside the loop
  // disturbs neither the iteration nor the record in hand.
  for (const auto& mt : gatherMetricTypes()) {
    if (mt->Plugin && PluginKey(*mt->Plugin) == key) RemoveMetric(*mt);
  }
}

Result<MetricTypes> MTTrie::Fetch(std::span<const std::string> ns) const {
  MetricTypes out;
  for (const mttNode* node : FetchNodes(root_, ns)) {
    for (const auto& [key, entry] : *node->mts) out.push_back(entry.mt);
  }
  // A path whose tables have all been emptied fails just like a path that was never filed.
  if (out.empty() && !ns.empty()) {
    return Failf("No metric found below the given namespace: {}", PathText(ns));
  }
  return out;
}

Result<std::shared_ptr<metricType>> MTTrie::GetMetric(std::span<const std::string> ns,
                                                      const Version& version) const {
  auto found = GetMetrics(ns, version);
  if (!found) return Unexpected(found.error());
  if (found->size() > 1) {
    return Failf("Incoming namespace `{}` is too ambiguous (version: {})", PathText(ns),
                 version.String());
  }
  return std::move(found->front());
}

Result<MetricTypes> MTTrie::GetMetrics(std::span<const std::string> ns,
                                       const Version& version) const {
  if (ns.empty()) return Fail(std::string(kEmptyRequest));
  std::vector<const mttNode*> nodes;
  Search(root_, ns, nodes);
  MetricTypes out;
  out.reserve(nodes.size());
  for (const mttNode* node : nodes) {
    if (const auto* mt = GetVersion(*node, version)) out.push_back(*mt);
  }
  if (out.empty()) {
    return Failf("Metric not found: {} (version: {})", PathText(ns), version.String());
  }
  return out;
}

Result<MetricTypes> MTTrie::GetVersions(std::span<const std::string> ns) const {
  if (ns.empty()) return Fail(std::string(kEmptyRequest));
  std::vector<const mttNode*> nodes;
  Search(root_, ns, nodes);
  MetricTypes out;
  for (const mttNode* node : nodes) {
    if (!node->mts) continue;
    for (const auto& [key, entry] : *node->mts) out.push_back(entry.mt);
  }
  if (out.empty()) return Failf("Metric not found: {}", PathText(ns));
  return out;
}

Result<> MTTrie::Remove(std::span<const std::string> ns) {
  if (ns.empty()) return Fail(std::string(kEmptyRequest));
  // Checking first means a failed call changes nothing, and the loop below can dereference each
  // step.
  if (auto node = Find(root_, ns); !node) return Unexpected(node.error());
  // The whole path exists, so its parent does too.
  mttNode* parent = &root_;
  for (const auto& v : ns.first(ns.size() - 1)) parent = parent->children->find(v)->second.get();
  parent->children->erase(ns.back());
  return {};
}

void MTTrie::RemoveMetric(const metricType& mt) {
  const std::vector<std::string> values = mt.namespace_.Strings();
  auto found = Find(root_, values);
  if (!found) return;
  // The cast is allowed because this method is not const, so root_ is modifiable; Find only hands
  // out a const view.
  auto* node = const_cast<mttNode*>(*found);
  if (!node->mts) return;
  const Version version = mt.Version();
  std::erase_if(*node->mts, [&](const auto& kv) {
    // Precedence ignores build metadata, so removing 1.0.0 also removes 1.0.0+build.7, although
    // GetVersion tells the two apart by text.
    return pkg::semverutil::Compare(kv.second.version, version) == 0;
  });
}

std::string MTTrie::String() const {
  std::string out;
  for (const auto& mt : gatherMetricTypes()) {
    out += fmt::format("{} => {}\n", mt->Key(), mt->Plugin ? PluginKey(*mt->Plugin) : "");
  }
  return out;
}

MetricTypes MTTrie::gatherMetricTypes() const {
  MetricTypes out;
  for (const mttNode* node : FetchNodes(root_, {})) {
    for (const auto& [key, entry] : *node->mts) out.push_back(entry.mt);
  }
  return out;
}

}  // namespace zelk::control::v1
