// The workflow map: the workflow of a version-1 task manifest (its "workflow" key). One collect
// node names the metrics to collect, their configuration per namespace and their tags; a tree of
// process and publish nodes follows it.
//
//   {"collect": {"metrics": {"/intel/cpu/*": {"version": 2}},
//                "config": {"/intel": {"user": "x"}},
//                "publish": [{"plugin_name": "file", "config": {"file": "/tmp/out"}}]}}
//
//   WorkflowMap wmap;
//   if (auto r = UnmarshalJSON(text, wmap); !r) ...     // "Unrecognized key 'x' in workflow of
//   task." Result<workflow::SchedulerWorkflow> wf = wmap.ToWorkflow(TaskVersion::kPluginsV1);
//
// The readers are strict: keys match exactly, an unknown key fails with a text naming it and the
// record. A map is read once and never changed by conversion, text forms or writing; a task keeps
// it for display only, so it may be shared read-only between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cdata/node.h"
#include "core/cdata/tree.h"
#include "core/metric/namespace.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::scheduler::wfconfig::v1 {

// A configuration table: key to any JSON value (numbers keep their literal, see pkg/json).
using ConfigMap = std::map<std::string, nlohmann::json>;

// A metric entry of the collect node.
struct metricInfo {
  // 0.0.0 when not given: the latest loaded version.
  pkg::semverutil::Version Version_;
};

// A requested metric as GetMetrics lists it.
struct Metric {
  std::vector<std::string> Namespace;
  pkg::semverutil::Version Version;
};

struct PublishWorkflowMapNode {
  std::string PluginName;
  std::string BinaryName;
  // The version as read: a JSON number's text; empty when not given (written as 0).
  std::string PluginVersion_;
  // PluginVersion_ parsed while reading; 0.0.0 when not given.
  pkg::semverutil::Version PluginVersion;
  ConfigMap Config;
  // Empty: this daemon; "host:port": the plugin control of another daemon.
  std::string Target;

  void AddConfigItem(std::string key, nlohmann::json value);
  // The typed configuration (see configtoConfigDataNode); a new empty node without one.
  Result<std::shared_ptr<core::cdata::ConfigDataNode>> GetConfigNode() const;
  std::string String(std::string_view indent) const;
};

struct ProcessWorkflowMapNode {
  std::string PluginName;
  std::string BinaryName;
  std::string PluginVersion_;
  pkg::semverutil::Version PluginVersion;
  std::vector<ProcessWorkflowMapNode> Process;
  std::vector<PublishWorkflowMapNode> Publish;
  ConfigMap Config;
  std::string Target;

  // Appends a copy of `node` to the matching child list.
  void Add(const ProcessWorkflowMapNode& node) { Process.push_back(node); }
  void Add(const PublishWorkflowMapNode& node) { Publish.push_back(node); }
  void AddConfigItem(std::string key, nlohmann::json value);
  Result<std::shared_ptr<core::cdata::ConfigDataNode>> GetConfigNode() const;
  std::string String(std::string_view indent) const;
};

struct CollectWorkflowMapNode {
  // Namespace text ("/a/b", "|a|b": the first character is the separator) to its entry.
  std::map<std::string, metricInfo> Metrics;
  // Configuration per namespace ("/"-separated), for the metrics below it.
  std::map<std::string, ConfigMap> Config;
  // Tags per namespace prefix.
  core::metric::TagsByNamespace Tags;
  std::vector<ProcessWorkflowMapNode> Process;
  std::vector<PublishWorkflowMapNode> Publish;

  void Add(const ProcessWorkflowMapNode& node) { Process.push_back(node); }
  void Add(const PublishWorkflowMapNode& node) { Publish.push_back(node); }
  void AddMetric(const std::string& ns, pkg::semverutil::Version version);
  void AddConfigItem(const std::string& ns, std::string key, nlohmann::json value);
  std::vector<Metric> GetMetrics() const;
  const core::metric::TagsByNamespace& GetTags() const { return Tags; }
  // A tree (without the empty namespace) holding one typed node per configuration namespace:
  // "/intel/cpu" at the path intel, cpu. Fails on a value that cannot be typed and on a second
  // root ("Can't add a new root namespace").
  Result<std::shared_ptr<core::cdata::ConfigDataTree>> GetConfigTree() const;
  std::string String(std::string_view indent) const;
};

struct WorkflowMap {
  std::shared_ptr<CollectWorkflowMapNode> Collect;

  // The in-memory workflow, for the task version `version` (kept as given, 0 included): one
  // requested metric per metrics entry, the tags, the configuration tree and the node tree (names
  // in lower case, versions not above 0.0.0 replaced by 0.0.0-take-any-newer-version). Fails with
  // "Missing collection node in workflow map", "Collection node has no metrics defined to
  // collect" or the error of a configuration.
  Result<workflow::SchedulerWorkflow> ToWorkflow(workflow::TaskVersion version) const;

  // The JSON form, as the client sends a map: every configuration value as given.
  Result<std::string> ToJson() const;
  // The JSON form for task answers and logs: the bytes of ToJson, except that the configuration
  // value of every key that names a secret (password, api_key, ...) is "<redacted>" and
  // passwords in URLs are masked. The task's plugins still get the real values.
  Result<std::string> ToMaskedJson() const;
  // The YAML form of the same keys.
  Result<std::string> ToYaml() const;
  std::string String() const;
};

// The strict JSON readers. Unknown keys: "Unrecognized key '<key>' in workflow of task.",
// "... in collect workflow of task.", "... in process workflow of task.", "... in publish
// workflow of task." and "... in metrics in collect workflow of task"; a bad value fails with the
// reader's error followed by " (while parsing '<key>')" for the plain keys of a node. A
// "plugin_version" is a JSON number or a text holding one ("2" reads 2.0.0); a metric's
// "version" that is no version reads as 0.0.0.
Result<void> UnmarshalJSON(std::string_view text, WorkflowMap& out);
// The same over a value already read (its numbers may be raw, see pkg/json).
Result<void> ReadWorkflowMap(const nlohmann::json& value, WorkflowMap& out);
Result<void> UnmarshalJSON(std::string_view text, CollectWorkflowMapNode& out);
Result<void> UnmarshalJSON(std::string_view text, ProcessWorkflowMapNode& out);
Result<void> UnmarshalJSON(std::string_view text, PublishWorkflowMapNode& out);
Result<void> UnmarshalJSON(std::string_view text, metricInfo& out);

// Reads a YAML workflow map by its keys; unknown keys are ignored, but a metric entry holds only
// "version", whose value must be a version ("... (while parsing 'version')").
Result<void> UnmarshalYAML(std::string_view text, WorkflowMap& out);

// Types a configuration table: texts, booleans, integers (numbers equal to their whole part that
// fit 64 bits; 3.0 is 3) and floats. Anything else fails with "Cannot convert config value to
// config data node: <ns>=><value>".
Result<std::shared_ptr<core::cdata::ConfigDataNode>> configtoConfigDataNode(const ConfigMap& table,
                                                                            std::string_view ns);

}  // namespace zelk::scheduler::wfconfig::v1
