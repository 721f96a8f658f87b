// The plugins list: the workflow of a version-2 task manifest (its "plugins" key). Each entry
// names one collector plugin of plugin API v2, what it collects, its configuration and tags, and
// the publishers that receive its metrics directly; the manifest reader makes one task per entry.
//
//   [{"plugin_name": "psutil", "plugin_version": "1.2.0", "runtime_kind": "embedded",
//     "metrics": ["/psutil/cpu/*"], "config": {"interval": "10s", "disks": ["sda"]},
//     "publish": [{"plugin_name": "file", "config": {"file": "/tmp/out"}}]}]
//
//   WorkflowPlugins plugins;
//   if (auto r = UnmarshalJSON(text, plugins); !r) ...
//   Result<std::vector<workflow::SchedulerWorkflow>> wfs = ToWorkflows(plugins, kPluginsV2);
//
// Version-2 workflows have no process nodes and no remote targets. The list belongs to the
// manifest being read; its tag tables are shared with the workflows made from it.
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
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "pkg/semverutil/semverutil.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::scheduler::wfconfig::v2 {

// A configuration table: key to any JSON value (numbers keep their literal, see pkg/json).
using ConfigMap = std::map<std::string, nlohmann::json>;

// A requested metric as GetMetrics lists it: the parts of its text.
struct Metric {
  std::vector<std::string> Namespace;
};

struct PublishWorkflowMapNode {
  std::string PluginName;
  std::string BinaryName;
  core::plugin::RuntimeKind RuntimeKind = core::plugin::RuntimeKind::kLocal;
  // The version as read: a JSON number's text; empty when not given (written as 0).
  std::string PluginVersion_;
  // PluginVersion_ parsed while reading; 0.0.0 when not given.
  pkg::semverutil::Version PluginVersion;
  ConfigMap Config;

  void AddConfigItem(std::string key, nlohmann::json value);
  // The typed configuration (see configToConfigDataNode); a new empty node without one.
  Result<std::shared_ptr<core::cdata::ConfigDataNode>> GetConfigNode() const;
  std::string String(std::string_view indent) const;
};

struct WorkflowPlugin {
  // The collector, used with its case kept.
  std::string PluginName;
  std::string BinaryName;
  // Read and written as a full semantic version text ("1.2.0"); 0.0.0 when not given.
  pkg::semverutil::Version PluginVersion;
  core::plugin::RuntimeKind RuntimeKind = core::plugin::RuntimeKind::kLocal;
  // Metric texts ("/psutil/cpu/*"); none means "/*", everything the plugin offers.
  std::vector<std::string> Metrics;
  ConfigMap Config;
  core::metric::TagsByNamespace Tags;
  std::vector<PublishWorkflowMapNode> Publish;

  // The metric texts split on their first character (no "/*" default here).
  std::vector<Metric> GetMetrics() const;
  const core::metric::TagsByNamespace& GetTags() const { return Tags; }
  // A tree that allows the empty namespace, holding the whole typed configuration there.
  Result<std::shared_ptr<core::cdata::ConfigDataTree>> GetConfigTree() const;
};

using WorkflowPlugins = std::vector<std::shared_ptr<WorkflowPlugin>>;

// Reads a JSON list of entries (null: none; a null entry is an empty one). An entry's bad value
// fails with the reader's error as it is, an unknown key with "Unrecognized key '<key>' in
// workflow of task."; a publish node's bad value with the reader's error followed by " (while
// parsing '<key>')", an unknown key (a "target" too) with "Unrecognized key '<key>' in publish
// workflow of task.".
Result<void> UnmarshalJSON(std::string_view text, WorkflowPlugins& out);
// The same over a value already read (its numbers may be raw, see pkg/json).
Result<void> ReadWorkflowPlugins(const nlohmann::json& value, WorkflowPlugins& out);
Result<void> UnmarshalJSON(std::string_view text, PublishWorkflowMapNode& out);

// One workflow per entry, in order, for the task version `version`: the entry's collector, its
// requested metrics ("/*" when it names none; the entry is changed to say so), tags,
// configuration tree and publish nodes (names in lower case, versions not above 0.0.0 replaced by
// 0.0.0-take-any-newer-version). Fails with "Missing collection node in workflow map" for an
// empty list and "no publish nodes" for an entry without publishers; nothing is returned then.
Result<std::vector<workflow::SchedulerWorkflow>> ToWorkflows(WorkflowPlugins& plugins,
                                                             workflow::TaskVersion version);

// Types a configuration table: texts, booleans, integers (numbers equal to their whole part that
// fit 64 bits; 3.0 is 3), floats, and everything else (null, lists, objects) as an interface value
// holding it unchanged. Never fails.
Result<std::shared_ptr<core::cdata::ConfigDataNode>> configToConfigDataNode(const ConfigMap& table);

// The JSON form, every key written (empty lists and tables as null), as the client sends a list.
void WriteJson(pkg::json::Writer& w, const WorkflowPlugins& plugins);
// The JSON form for answers and logs: the bytes of WriteJson, except that the configuration value
// of every key that names a secret (password, api_key, ...) is "<redacted>" and passwords in URLs
// are masked. The plugins still get the real values.
void WriteMaskedJson(pkg::json::Writer& w, const WorkflowPlugins& plugins);

std::string String(const WorkflowPlugins& plugins);

}  // namespace zelk::scheduler::wfconfig::v2
