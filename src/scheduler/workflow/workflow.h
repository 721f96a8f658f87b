// The workflow of a task as the scheduler holds it: what to collect, how to configure the
// collection, and the tree of process and publish nodes behind it (SchedulerWorkflow); the
// workflow's state and the task version that picks a task's plugins controller.
//
//   SchedulerWorkflow wf;                        // filled by a manifest reader
//   wf.Version = TaskVersion::kPluginsV1;
//   wf.PublishNodes.push_back(std::make_shared<PublishNode>(
//       "file", "", RuntimeKind::kLocal, AnyNewerVersion(), ConfigDataNode::New(), ""));
//   wf.String();  // "Workflow\n  (Collector)\n    State: Stopped\n ..."
//
// A SchedulerWorkflow is a plain value: copies share the nodes, their configuration nodes and the
// configuration tree. After reading no part replaces a node or reshapes the tree; only State (the
// task's firing thread), EventEmitter (task creation) and the values inside configuration nodes
// (which carry their own lock) change later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cdata/tree.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"
#include "pkg/semverutil/semverutil.h"
#include "scheduler/workflow/node.h"

namespace zelk::scheduler::workflow {

enum class State : int64_t {
  kStopped = 0,
  kStarted = 1,
};

// "Stopped", "Started"; empty for any other value.
std::string_view String(State s);

// The task version: which plugin API, and so which plugins controller, serves a task. Numbers
// outside the named ones are legal values (a manifest may carry them) that print as "Invalid".
enum class TaskVersion : int64_t {
  kUnknown = 0,    // not given; the scheduler treats it as kPluginsV1
  kPluginsV1 = 1,  // plugin API v1, plugin control v1
  kPluginsV2 = 2,  // plugin API v2, plugin control v2
  kInvalid = 3,    // what a text that names no version reads as
};

// "Unknown", "PluginsV1", "PluginsV2"; "Invalid" for any other value.
std::string_view String(TaskVersion v);
// The text as a JSON string ("\"PluginsV1\""); every JSON document writes a version this way.
std::string MarshalJSON(TaskVersion v);
// Reads one JSON value: a string is the version it names ("PluginsV2"), any other string
// kInvalid; a number is truncated toward zero (2.99 reads 2; beyond 64 bits it saturates, which is
// outside the valid versions); true, false, null, lists and objects leave `v` as it was. Only a
// text that is not JSON fails, with the reader's error, and leaves `v` as it was. Nothing is
// validated here.
Result<void> UnmarshalJSON(std::string_view text, TaskVersion& v);
// The same over a value already read (numbers may be raw, see pkg/json).
Result<void> ReadTaskVersion(const nlohmann::json& value, TaskVersion& v);
// True for kUnknown, kPluginsV1 and kPluginsV2.
bool Validate(TaskVersion v);

using RequestedMetrics = std::vector<std::shared_ptr<core::metric::RequestedMetric>>;
using ProcessNodes = std::vector<std::shared_ptr<ProcessNode>>;
using PublishNodes = std::vector<std::shared_ptr<PublishNode>>;

struct SchedulerWorkflow {
  // Stopped when read; the first scheduled firing sets Started (streaming tasks never do).
  workflow::State State = workflow::State::kStopped;
  // The metrics the collection requests; their order carries no meaning.
  RequestedMetrics Metrics;
  // Configuration of the collection by metric namespace.
  std::shared_ptr<core::cdata::ConfigDataTree> ConfigTree;
  // The collector of a version-2 task; empty, zero and local for version 1.
  std::string PluginName;
  std::string BinaryName;
  pkg::semverutil::Version PluginVersion;
  core::plugin::RuntimeKind RuntimeKind = core::plugin::RuntimeKind::kLocal;
  // The nodes fed directly by the collection, in manifest order.
  workflow::ProcessNodes ProcessNodes;
  workflow::PublishNodes PublishNodes;
  // Set when the task is made: the scheduler's event bus, through which the task emits its
  // events. Null after reading.
  std::shared_ptr<pkg::gomit::Emitter> EventEmitter;
  // Workflow tags: namespace prefix -> tag key -> value, handed to every collect call.
  core::metric::TagsByNamespace Tags;
  TaskVersion Version = TaskVersion::kUnknown;

  // "Workflow", "  (Collector)", "    State: <state>", the requested metrics, "    (Processor)",
  // the process nodes, "    (Publishers)", the publish nodes; each line ends in "\n" and nodes
  // and metrics are indented by six blanks. The collector fields, the configuration tree, the
  // tags, the emitter and the version are not shown.
  std::string String() const;
};

// One "<prefix>Metric: <namespace>\n<prefix>  Version: <version>\n" pair per requested metric.
std::string metricString(std::string_view prefix, const RequestedMetrics& metrics);

}  // namespace zelk::scheduler::workflow
