/*
 * Reads workflow maps from YAML or JSON, converts them into the scheduler's workflow and prints
 * them as text. Both formats end in the same strict decoding, driven by one static field record
 * per node type; YAML is first pruned of unknown keys so that it passes. ToWorkflow then walks the
 * map, turning configuration tables into typed nodes and process and publish entries into workflow
 * nodes. Configuration values stay plain JSON until that step, so an unsupported value is reported
 * there and not while reading. The first error ends either stage.
 */
#include "scheduler/wfconfig/v1/wmap.h"

#include <utility>

#include <fmt/core.h>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/json/to_value.h"
#include "pkg/redact/redact.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"
#include "scheduler/wfconfig/common.h"
#include "scheduler/workflow/metric.h"

namespace zelk::scheduler::wfconfig::v1 {
namespace {

namespace json = pkg::json;
namespace ctypes = core::ctypes;
using core::cdata::ConfigDataNode;
using core::cdata::ConfigDataTree;
using pkg::semverutil::Version;

// These are templates for the JSON helpers, not fmt formats: the key found takes the place of %v.
constexpr std::string_view kUnknownInWorkflow = "Unrecognized key '%v' in workflow of task.";
constexpr std::string_view kUnknownInCollect = "Unrecognized key '%v' in collect workflow of task.";
constexpr std::string_view kUnknownInProcess = "Unrecognized key '%v' in process workflow of task.";
constexpr std::string_view kUnknownInPublish = "Unrecognized key '%v' in publish workflow of task.";
constexpr std::string_view kUnknownInMetrics =
    "Unrecognized key '%v' in metrics in collect workflow of task";

// fmt fills in only the key and leaves %v for the inner error's text. Wrap("version") gives "%v
// (while parsing 'version')".
std::string Wrap(std::string_view key) { return fmt::format("%v (while parsing '{}')", key); }

// The plain text of a value as the untyped printer gives it: numbers as floats print (2, 1.5),
// texts unchanged.
std::string PlainText(const nlohmann::json& v) { return pkg::value::Sprint(json::ToValue(v)); }

Result<void> ReadMetricInfoJson(const nlohmann::json& v, metricInfo& out);
// Declared ahead because the process record names both readers before they are defined, and
// reading a process node leads back to that record.
Result<void> ReadProcess(const nlohmann::json& v, ProcessWorkflowMapNode& out);
Result<void> ReadPublish(const nlohmann::json& v, PublishWorkflowMapNode& out);

// Makes a codec from a strict reader, so that elements of lists and maps are checked for unknown
// keys just as the outer object is.
template <typename T>
json::Codec<T> StrictCodec(std::string type_name, Result<void> (*read)(const nlohmann::json&, T&)) {
  return json::Custom<T>(std::move(type_name),
                         [read](const nlohmann::json& v, T& out) { return read(v, out); });
}

// Accepts any JSON value under a key; configtoConfigDataNode later decides which of them are
// usable.
json::Codec<ConfigMap> ConfigCodec() { return json::MapOf(json::AnyCodec()); }

// Like the other records here, built on first use and never freed, so it stays valid even during
// static destruction. The version reader is lenient: a value that does not parse gives a default
// Version and no error. For YAML, PruneYaml has already refused such values.
const json::Record<metricInfo>& MetricInfoRecord() {
  static const auto* r = new json::Record<metricInfo>(
      json::Record<metricInfo>("wmap.metricInfo")
          .Field("version", std::function<Result<void>(const nlohmann::json&, metricInfo&)>(
                                [](const nlohmann::json& v, metricInfo& out) -> Result<void> {
                                  // A text that is no version asks for the latest one.
                                  out.Version_ =
                                      pkg::semverutil::FromString(PlainText(v)).value_or(Version{});
                                  return {};
                                }))
          .WrapError(Wrap("version")));
  return *r;
}

Result<void> ReadMetricInfoJson(const nlohmann::json& v, metricInfo& out) {
  return json::DecodeStrictValue(v, out, MetricInfoRecord(), kUnknownInMetrics);
}

// One key fills two members: the text as written and the parsed version. A null leaves both at
// what the node held before.
template <typename Node>
std::function<Result<void>(const nlohmann::json&, Node&)> PluginVersionField() {
  return [](const nlohmann::json& v, Node& out) {
    return ReadPluginVersion(v, out.PluginVersion_, out.PluginVersion);
  };
}

const json::Record<PublishWorkflowMapNode>& PublishRecord() {
  using N = PublishWorkflowMapNode;
  static const auto* r = new json::Record<N>(json::Record<N>("wmap.PublishWorkflowMapNode")
                                                 .Field("plugin_name", &N::PluginName)
                                                 .WrapError(Wrap("plugin_name"))
                                                 .Field("binary_name", &N::BinaryName)
                                                 .WrapError(Wrap("binary_name"))
                                                 .Field("plugin_version", PluginVersionField<N>())
                                                 .WrapError(Wrap("plugin_version"))
                                                 .Field("config", &N::Config, ConfigCodec())
                                                 .WrapError(Wrap("config"))
                                                 .Field("target", &N::Target)
                                                 .WrapError(Wrap("target")));
  return *r;
}

// Process nodes nest to any depth through ReadProcess. The record stores only a pointer to that
// function; calling it here would enter this function again while its static is still being
// initialised, which is undefined.
const json::Record<ProcessWorkflowMapNode>& ProcessRecord() {
  using N = ProcessWorkflowMapNode;
  static const auto* r = new json::Record<N>(
      json::Record<N>("wmap.ProcessWorkflowMapNode")
          .Field("plugin_name", &N::PluginName)
          .WrapError(Wrap("plugin_name"))
          .Field("binary_name", &N::BinaryName)
          .WrapError(Wrap("binary_name"))
          .Field("plugin_version", PluginVersionField<N>())
          .WrapError(Wrap("plugin_version"))
          .Field("config", &N::Config, ConfigCodec())
          .WrapError(Wrap("config"))
          .Field("target", &N::Target)
          .WrapError(Wrap("target"))
          .Field("process", &N::Process,
                 json::ListOf(StrictCodec<N>("wmap.ProcessWorkflowMapNode", &ReadProcess)))
          .Field("publish", &N::Publish,
                 json::ListOf(StrictCodec<PublishWorkflowMapNode>("wmap.PublishWorkflowMapNode",
                                                                  &ReadPublish))));
  return *r;
}

Result<void> ReadPublish(const nlohmann::json& v, PublishWorkflowMapNode& out) {
  return json::DecodeStrictValue(v, out, PublishRecord(), kUnknownInPublish);
}

Result<void> ReadProcess(const nlohmann::json& v, ProcessWorkflowMapNode& out) {
  return json::DecodeStrictValue(v, out, ProcessRecord(), kUnknownInProcess);
}

// "config" has two levels, namespace and then key, whereas a process or publish node has a single
// table of keys.
const json::Record<CollectWorkflowMapNode>& CollectRecord() {
  using N = CollectWorkflowMapNode;
  static const auto* r = new json::Record<N>(
      json::Record<N>("wmap.CollectWorkflowMapNode")
          .Field("metrics", &N::Metrics,
                 json::MapOf(StrictCodec<metricInfo>("wmap.metricInfo", &ReadMetricInfoJson)))
          .Field("config", &N::Config, json::MapOf(ConfigCodec()))
          .WrapError(Wrap("config"))
          .Field("tags", &N::Tags)
          .WrapError(Wrap("tags"))
          .Field("process", &N::Process,
                 json::ListOf(StrictCodec<ProcessWorkflowMapNode>("wmap.ProcessWorkflowMapNode",
                                                                  &ReadProcess)))
          .Field("publish", &N::Publish,
                 json::ListOf(StrictCodec<PublishWorkflowMapNode>("wmap.PublishWorkflowMapNode",
                                                                  &ReadPublish))));
  return *r;
}

Result<void> ReadCollect(const nlohmann::json& v, CollectWorkflowMapNode& out) {
  return json::DecodeStrictValue(v, out, CollectRecord(), kUnknownInCollect);
}

const json::Record<WorkflowMap>& WorkflowMapRecord() {
  static const auto* r = new json::Record<WorkflowMap>(
      json::Record<WorkflowMap>("wmap.WorkflowMap")
          .Field("collect", std::function<Result<void>(const nlohmann::json&, WorkflowMap&)>(
                                [](const nlohmann::json& v, WorkflowMap& out) -> Result<void> {
                                  // An explicit null counts as no collect node, which ToWorkflow
                                  // later refuses.
                                  if (v.is_null()) {
                                    out.Collect.reset();
                                    return {};
                                  }
                                  // Filled on the side and attached only on success, so a failed
                                  // read leaves the map's earlier Collect in place.
                                  auto node = std::make_shared<CollectWorkflowMapNode>();
                                  if (auto r = ReadCollect(v, *node); !r) return r;
                                  out.Collect = std::move(node);
                                  return {};
                                })));
  return *r;
}

template <typename T>
Result<void> ParseAndRead(std::string_view text, T& out,
                          Result<void> (*read)(const nlohmann::json&, T&)) {
  // Raw numbers keep their digits as written. A plugin_version of 1.10 keeps its final zero, which
  // a double would lose, and large integers in configurations stay exact.
  auto v = json::Parse(text, {.numbers = json::Numbers::kRaw});
  if (!v) return Fail(v.error());
  return read(*v, out);
}

// The typed node of a process or publish node's table.
Result<std::shared_ptr<ConfigDataNode>> NodeConfig(const ConfigMap& config) {
  // A plugin without configuration still gets a node, an empty one, so callers have no null to
  // handle.
  if (config.empty()) return ConfigDataNode::New();
  // A plugin's table belongs to no metric namespace, so the name shown in an error is empty.
  return configtoConfigDataNode(config, "");
}

// A node whose manifest gives no plugin_version still has the default Version, and that is taken
// as a request for any newer one. Only versions above the default are passed on as given.
Version NodeVersion(const Version& v) {
  return v <= Version{} ? pkg::semverutil::AnyNewerVersion() : v;
}

// The plugin name is lower-cased here, on the way into the workflow; the map keeps the spelling of
// the manifest.
Result<std::shared_ptr<workflow::PublishNode>> ToNode(const PublishWorkflowMapNode& n) {
  auto cfg = n.GetConfigNode();
  if (!cfg) return Fail(cfg.error());
  return std::make_shared<workflow::PublishNode>(ToLower(n.PluginName), n.BinaryName,
                                                 core::plugin::RuntimeKind::kLocal,
                                                 NodeVersion(n.PluginVersion), *cfg, n.Target);
}

// Converts a node together with everything below it. An error in any descendant discards the whole
// branch and is returned as it is.
Result<std::shared_ptr<workflow::ProcessNode>> ToNode(const ProcessWorkflowMapNode& n) {
  auto cfg = n.GetConfigNode();
  if (!cfg) return Fail(cfg.error());
  auto node = std::make_shared<workflow::ProcessNode>(ToLower(n.PluginName), n.BinaryName,
                                                      core::plugin::RuntimeKind::kLocal,
                                                      NodeVersion(n.PluginVersion), *cfg, n.Target);
  // Process children come back to this overload and publish children go to the one above, which
  // ends the recursion there.
  for (const auto& child : n.Process) {
    auto c = ToNode(child);
    if (!c) return Fail(c.error());
    node->ProcessNodes.push_back(std::move(*c));
  }
  for (const auto& child : n.Publish) {
    auto c = ToNode(child);
    if (!c) return Fail(c.error());
    node->PublishNodes.push_back(std::move(*c));
  }
  return node;
}

void ConfigLines(std::string& out, std::string_view indent, const ConfigMap& config) {
  for (const auto& [key, value] : config) {
    out += fmt::format("{}      {}={}\n", indent, key, ValueText(value));
  }
}

// Drops the keys of `v` (when it is an object) that `known` does not list.
void KeepKeys(nlohmann::json& v, std::initializer_list<std::string_view> known) {
  // Anything but an object is left alone for the strict reader to judge.
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    bool keep = false;
    for (std::string_view k : known) keep = keep || it.key() == k;
    // erase returns the iterator after the removed key, so the loop advances exactly once in
    // either case.
    it = keep ? std::next(it) : v.erase(it);
  }
}

// Prunes each node of a list and, for process nodes, the lists below it. Publish nodes have no
// children, so "process" and "publish" are among the keys dropped from them.
void PruneYamlNodes(nlohmann::json& list, bool process) {
  if (!list.is_array()) return;
  for (auto& n : list) {
    if (process) {
      KeepKeys(n, {"plugin_name", "binary_name", "plugin_version", "config", "target", "process",
                   "publish"});
      // The contains test comes first because operator[] would add a missing key as null.
      if (n.is_object() && n.contains("process")) PruneYamlNodes(n["process"], true);
      if (n.is_object() && n.contains("publish")) PruneYamlNodes(n["publish"], false);
    } else {
      KeepKeys(n, {"plugin_name", "binary_name", "plugin_version", "config", "target"});
    }
  }
}

// A YAML map read by its keys: unknown keys are dropped, except in a metric entry, which holds
// "version" alone and whose version must read.
Result<void> PruneYaml(nlohmann::json& v) {
  // Pruning runs from the outside in, so nothing below a dropped key is looked at.
  KeepKeys(v, {"collect"});
  if (!v.is_object() || !v.contains("collect")) return {};
  nlohmann::json& c = v["collect"];
  KeepKeys(c, {"metrics", "config", "tags", "process", "publish"});
  if (!c.is_object()) return {};
  if (c.contains("metrics") && c["metrics"].is_object()) {
    for (auto& [ns, entry] : c["metrics"].items()) {
      // An entry that is not an object is passed on as it is; the strict reader decides about it.
      if (!entry.is_object()) continue;
      for (const auto& [key, value] : entry.items()) {
        if (key != "version") return Fail(json::FormatTemplate(kUnknownInMetrics, key));
        // Stricter than the JSON path: a version that does not parse is an error here, where
        // MetricInfoRecord would silently take the default.
        auto version = pkg::semverutil::FromString(PlainText(value));
        if (!version) {
          // The inner error's text replaces %v, giving "<inner text> (while parsing 'version')",
          // and the inner error itself is passed along with it.
          return Unexpected(Error::Wrap(
              json::FormatTemplate(Wrap("version"), version.error().Text()), version.error()));
        }
        // Stores the parsed version's own text, which the record reads again later. The key
        // already exists, so the assignment adds no member to the object being iterated.
        entry["version"] = version->String();
      }
    }
  }
  // Metrics are checked first, so a bad metric entry is reported before the node lists are
  // touched.
  if (c.contains("process")) PruneYamlNodes(c["process"], true);
  if (c.contains("publish")) PruneYamlNodes(c["publish"], false);
  return {};
}

}  // namespace

// Pruning must come before the strict read, which would otherwise fail on the unknown keys that
// YAML is allowed to have.
Result<void> UnmarshalYAML(std::string_view text, WorkflowMap& out) {
  auto v = pkg::yaml::ToJSON(text);
  if (!v) return Fail(v.error());
  if (auto r = PruneYaml(*v); !r) return r;
  return ReadWorkflowMap(*v, out);
}

// Nothing is pruned on this path, so an unknown key at any of the checked levels is an error.
Result<void> UnmarshalJSON(std::string_view text, WorkflowMap& out) {
  return ParseAndRead(text, out, &ReadWorkflowMap);
}
// The common last step of the YAML and JSON readers, also usable with a value that is already
// parsed.
Result<void> ReadWorkflowMap(const nlohmann::json& value, WorkflowMap& out) {
  return json::DecodeStrictValue(value, out, WorkflowMapRecord(), kUnknownInWorkflow);
}
// This and the overloads below read a single node on its own; the type of out selects the reader
// and the wording for unknown keys.
Result<void> UnmarshalJSON(std::string_view text, CollectWorkflowMapNode& out) {
  return ParseAndRead(text, out, &ReadCollect);
}
Result<void> UnmarshalJSON(std::string_view text, ProcessWorkflowMapNode& out) {
  return ParseAndRead(text, out, &ReadProcess);
}
Result<void> UnmarshalJSON(std::string_view text, PublishWorkflowMapNode& out) {
  return ParseAndRead(text, out, &ReadPublish);
}
Result<void> UnmarshalJSON(std::string_view text, metricInfo& out) {
  return ParseAndRead(text, out, &ReadMetricInfoJson);
}

// Accepts strings, booleans and numbers. Null, lists and objects match no branch and reach the
// error at the end of the loop body. ns serves only to name the table in that error.
Result<std::shared_ptr<ConfigDataNode>> configtoConfigDataNode(const ConfigMap& table,
                                                               std::string_view ns) {
  ctypes::ConfigTable typed;
  for (const auto& [key, value] : table) {
    if (value.is_string()) {
      typed.insert_or_assign(key, ctypes::ConfigValueStr{value.get<std::string>()});
      continue;
    }
    if (value.is_boolean()) {
      typed.insert_or_assign(key, ctypes::ConfigValueBool{value.get<bool>()});
      continue;
    }
    if (json::IsNumber(value)) {
      // A number that cannot be converted also falls through to the error below; the message from
      // ConfigNumber is not kept.
      if (auto n = ConfigNumber(value)) {
        typed.insert_or_assign(key, std::move(*n));
        continue;
      }
    }
    // The text reaches task answers and logs: a secret's value stays out of it.
    return Failf("Cannot convert config value to config data node: {}=>{}", ns,
                 ValueText(pkg::redact::MaskMember(key, value)));
  }
  // Created after the whole table has converted, so one bad value means no node at all.
  auto node = ConfigDataNode::New();
  for (auto& [key, value] : typed) node->AddItem(key, std::move(value));
  return node;
}

// Adding the same key again replaces its earlier value.
void PublishWorkflowMapNode::AddConfigItem(std::string key, nlohmann::json value) {
  Config.insert_or_assign(std::move(key), std::move(value));
}

Result<std::shared_ptr<ConfigDataNode>> PublishWorkflowMapNode::GetConfigNode() const {
  return NodeConfig(Config);
}

void ProcessWorkflowMapNode::AddConfigItem(std::string key, nlohmann::json value) {
  Config.insert_or_assign(std::move(key), std::move(value));
}

Result<std::shared_ptr<ConfigDataNode>> ProcessWorkflowMapNode::GetConfigNode() const {
  return NodeConfig(Config);
}

// A namespace holds one version: adding it a second time replaces the first.
void CollectWorkflowMapNode::AddMetric(const std::string& ns, Version version) {
  Metrics.insert_or_assign(ns, metricInfo{std::move(version)});
}

void CollectWorkflowMapNode::AddConfigItem(const std::string& ns, std::string key,
                                           nlohmann::json value) {
  // The namespace's table is created by the first item added to it.
  Config[ns].insert_or_assign(std::move(key), std::move(value));
}

// Versions are copied as stored, so a metric without one carries the default Version.
std::vector<Metric> CollectWorkflowMapNode::GetMetrics() const {
  std::vector<Metric> out;
  out.reserve(Metrics.size());
  for (const auto& [ns, info] : Metrics) {
    out.push_back(Metric{workflow::SplitNamespaceText(ns), info.Version_});
  }
  return out;
}

Result<std::shared_ptr<ConfigDataTree>> CollectWorkflowMapNode::GetConfigTree() const {
  auto tree = std::make_shared<ConfigDataTree>();
  for (const auto& [ns, table] : Config) {
    // The path is the namespace split on "/" without its first part, the empty text before the
    // leading "/".
    ConfigDataTree::Path path;
    // For "/zelk/mock" the slashes are at 0 and 5: the first round takes 4 characters from 1,
    // "zelk", the second everything from 6, "mock". A final "/" adds an empty last part, and a
    // text without any "/" gives an empty path.
    size_t pos = ns.find('/');
    while (pos != std::string::npos) {
      size_t next = ns.find('/', pos + 1);
      path.emplace_back(ns.substr(pos + 1, next == std::string::npos ? next : next - pos - 1));
      pos = next;
    }
    // Here the namespace is passed along, so an error tells which table held the bad value.
    auto node = configtoConfigDataNode(table, ns);
    if (!node) return Fail(node.error());
    if (auto r = tree->Add(path, std::move(*node)); !r) return Fail(r.error());
  }
  return tree;
}

// Builds the workflow in a local value, so a failure at any step returns only the error. The map
// itself is not changed and can be converted again.
Result<workflow::SchedulerWorkflow> WorkflowMap::ToWorkflow(workflow::TaskVersion version) const {
  workflow::SchedulerWorkflow wf;
  wf.Version = version;
  // Tested first, since everything below dereferences Collect.
  if (!Collect) return Fail("Missing collection node in workflow map");
  if (Collect->Metrics.empty()) return Fail("Collection node has no metrics defined to collect");
  // Unlike plugin versions, metric versions do not go through NodeVersion: a default Version stays
  // as it is.
  for (const auto& [ns, info] : Collect->Metrics) {
    wf.Metrics.push_back(
        std::make_shared<workflow::metric>(workflow::NamespaceFromText(ns), info.Version_));
  }
  wf.Tags = Collect->Tags;
  auto tree = Collect->GetConfigTree();
  if (!tree) return Fail(tree.error());
  wf.ConfigTree = std::move(*tree);
  // Nodes keep the order of the manifest, here and in the publish list below.
  for (const auto& n : Collect->Process) {
    auto node = ToNode(n);
    if (!node) return Fail(node.error());
    wf.ProcessNodes.push_back(std::move(*node));
  }
  for (const auto& n : Collect->Publish) {
    auto node = ToNode(n);
    if (!node) return Fail(node.error());
    wf.PublishNodes.push_back(std::move(*node));
  }
  return wf;
}

std::string PublishWorkflowMapNode::String(std::string_view indent) const {
  std::string out = fmt::format("{}   Name: {}\n{}   Version: {}\n{}   Config:\n", indent,
                                PluginName, indent, PluginVersion.String(), indent);
  ConfigLines(out, indent, Config);
  return out;
}

// Prints the node and then its whole subtree.
std::string ProcessWorkflowMapNode::String(std::string_view indent) const {
  std::string out = fmt::format("{}   Name: {}\n{}   Version: {}\n{}   Config:\n", indent,
                                PluginName, indent, PluginVersion.String(), indent);
  ConfigLines(out, indent, Config);
  out += fmt::format("{}   Target:{}\n", indent, Target);
  // Each level adds three spaces: with an indent of six, children get nine and their children
  // twelve.
  const std::string child = std::string(indent) + "   ";
  out += fmt::format("{}   Process Nodes:\n", indent);
  for (const auto& n : Process) out += n.String(child);
  out += fmt::format("{}   Publish Nodes:\n", indent);
  for (const auto& n : Publish) out += n.String(child);
  return out;
}

// Sections appear even when empty, so the headings are the same for every map.
std::string CollectWorkflowMapNode::String(std::string_view indent) const {
  std::string out = fmt::format("{}Metrics:\n", indent);
  for (const auto& [ns, info] : Metrics) {
    out += fmt::format("{}      Namespace: {}\n{}         Version: {}\n", indent, ns, indent,
                       info.Version_.String());
  }
  out += fmt::format("\n{}Config:\n", indent);
  for (const auto& [ns, table] : Config) {
    out += fmt::format("{}   {}\n", indent, ns);
    ConfigLines(out, indent, table);
  }
  out += fmt::format("\n{}Tags:\n", indent);
  for (const auto& [ns, tags] : Tags) {
    out += fmt::format("{}   {}\n", indent, ns);
    for (const auto& [key, value] : tags) out += fmt::format("{}      {}={}\n", indent, key, value);
  }
  out += fmt::format("\n{}Process Nodes:\n", indent);
  // Top-level nodes get the same indent as the headings, because their own String already sets
  // each line three spaces further in.
  for (const auto& n : Process) out += n.String(indent);
  out += fmt::format("\n{}Publish Nodes:\n", indent);
  for (const auto& n : Publish) out += n.String(indent) + "\n";
  out += "\n";
  return out;
}

std::string WorkflowMap::String() const {
  std::string out = "WorkflowMap\n   Collect:\n";
  // Without a collect node an empty line stands in its place.
  out += Collect ? Collect->String("      ") : "\n";
  return out;
}

}  // namespace zelk::scheduler::wfconfig::v1
