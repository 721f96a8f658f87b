// The collector side of the public package: the plugin objects a collector plugin hands to the
// runner, the context a collect runs with, and the optional operations a collector may offer
// (definition, load, unload, custom information).
//
//   class Cpu : public plugin::Collector {
//    public:
//     Result<void> Collect(plugin::CollectContext& ctx) override {
//       return ctx.AddMetric("/cpu/[core=0]/usage", 0.5, {plugin::MetricUnit("%")});
//     }
//   };
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/context.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugin_lib::v2::plugin {

// Ends one AlwaysApply registration.
class Dismisser {
 public:
  virtual ~Dismisser() = default;
  // Metrics added after this returns no longer get the registration's modifiers.
  virtual void Dismiss() = 0;
};

// Context is a virtual base so that the library's collect context can take its common part from
// the task context it shares with publishers.
class CollectContext : public virtual Context {
 public:
  // Adds one metric to the request's results. The metric gets, in this order: the modifiers of
  // this call, then those of every active AlwaysApply registration whose selector matches its
  // namespace, in the order the registrations were made.
  virtual Result<void> AddMetric(std::string_view ns, MetricValue value,
                                 Modifiers modifiers = {}) = 0;
  // Applies `modifiers` to every metric added later whose namespace matches `selector`, until
  // dismissed. Error: "can't apply modifiers: <reason>".
  virtual Result<std::shared_ptr<Dismisser>> AlwaysApply(std::string_view selector,
                                                         Modifiers modifiers) = 0;
  virtual void DismissAllModifiers() = 0;
  // The task's requested metrics (its filters), each as "/" and its elements joined with "/", in
  // ascending order; empty when the task requested every metric.
  virtual std::vector<std::string> RequestedMetrics() const = 0;
  // Whether metrics below `ns` (which may hold "*" elements) could pass the plugin's definitions
  // and the task's filters: lets a plugin skip gathering what would be dropped.
  virtual bool ShouldProcess(std::string_view ns) const = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<void> Collect(CollectContext& ctx) = 0;
};

class StreamingCollector {
 public:
  virtual ~StreamingCollector() = default;
  // Runs for the whole stream, adding metrics as they come, until the context is done.
  virtual Result<void> StreamingCollect(CollectContext& ctx) = 0;
};

// What a collector tells the library of itself while the library asks for its definition, before
// any task is served. Namespaces are written as in AddMetric, with [group] for a dynamic element:
//
//   Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
//     def.DefineGroup("interface", "Network interface");
//     def.DefineMetric("/net/[interface]/bytes", "B", true, "Bytes sent");
//     return def.DefineTasksPerInstanceLimit(10);
//   }
class CollectorDefinition {
 public:
  virtual ~CollectorDefinition() = default;
  // Metrics that match no definition fully are accepted once their first element matched.
  virtual void AllowUndefinedMetrics() = 0;
  // A defined metric may have further metrics defined below it.
  virtual void AllowValuesAtAnyNamespaceLevel() = 0;
  // Added metrics may write the dynamic element of group `name` without a value, [name=], for an
  // object that lacks it yet (a pod not on a node); the empty value of any other group is
  // refused. A recorder of definitions may leave it out.
  virtual void AllowEmptyGroupValue(std::string_view name) { (void)name; }
  // The example task's configuration, in YAML. Error: "invalid YAML provided by user: <reason>".
  virtual Result<void> DefineExampleConfig(std::string_view yaml) = 0;
  // The description of the dynamic elements of group `name` ("interface" for [interface]).
  virtual void DefineGroup(std::string_view name, std::string_view description) = 0;
  // -1 and up; "invalid instances limit" below.
  virtual Result<void> DefineInstancesLimit(int limit) = 0;
  // A metric the plugin may add, with its unit and description; `is_default` marks it as
  // collected when a task requests no metrics. A refused definition is a fault of the plugin:
  // the plugin does not start.
  virtual void DefineMetric(std::string_view ns, std::string_view unit, bool is_default,
                            std::string_view description) = 0;
  // -1 and up; "invalid tasks limit" below.
  virtual Result<void> DefineTasksPerInstanceLimit(int limit) = 0;
  // Puts `prefix` in front of every namespace the plugin defines, adds and filters on; with
  // `remove_from_output` the collected metrics leave it out again. Only before the first
  // DefineMetric ("global prefix must be set before any metric definition is provided"); a prefix
  // of fewer than 2 bytes gives "invalid prefix".
  virtual Result<void> SetGlobalMetricPrefix(std::string_view prefix, bool remove_from_output) = 0;
};

// Optional operations of a collector of either kind; the library finds them on the plugin's object
// with a dynamic cast.

// Describes the plugin once, when the plugin starts.
class DefinableCollector {
 public:
  virtual ~DefinableCollector() = default;
  virtual Result<void> PluginDefinition(CollectorDefinition& def) = 0;
};

// Called when a task is loaded, with the task's context: the place to read the configuration and
// Store what the task's collects need. An error refuses the task.
class LoadableCollector {
 public:
  virtual ~LoadableCollector() = default;
  virtual Result<void> Load(Context& ctx) = 0;
};

// Called when a task is unloaded: stops what Load started. An error keeps the task loaded.
class UnloadableCollector {
 public:
  virtual ~UnloadableCollector() = default;
  virtual Result<void> Unload(Context& ctx) = 0;
};

// The plugin's own information on a loaded task, sent to the daemon as JSON.
class CustomizableInfoCollector {
 public:
  virtual ~CustomizableInfoCollector() = default;
  virtual nlohmann::json CustomInfo(Context& ctx) = 0;
};

}  // namespace zelk::plugin_lib::v2::plugin
