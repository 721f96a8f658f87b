// The contract through which the scheduler reaches plugins: a plugins controller. Plugin control
// v1 serves version-1 tasks, plugin control v2 version-2 tasks, and a control proxy serves each
// workflow node whose target names another daemon. Jobs hold a controller through the single
// views Collector, Processor and Publisher.
//
//   // Task start, once per dependency group:
//   core::serror::ZelkErrors errs = ctrl->AttachPlugins(task_id, requested, plugins, tree);
//   if (IsNoPluginsMatched(errs)) { /* nothing to attach here: no failure */ }
//   // Each firing:
//   auto [metrics, errors] = ctrl->CollectMetrics(task_id, tags);
//
// Calls come from many threads at once (task starts, firings, job workers, the REST API):
// every implementation guards its own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/tree.h"
#include "core/ctypes/ctypes.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "core/task_details.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/channel.h"

namespace zelk::scheduler::plugin {

using Metrics = std::vector<std::shared_ptr<core::metric::Metric>>;
using RequestedMetrics = std::vector<std::shared_ptr<core::metric::RequestedMetric>>;

// The one error of AttachPlugins and DetachPlugins that means the controller had nothing to do
// for the task, which is no failure.
inline constexpr std::string_view kNoPluginsMatched = "no plugins matched given action criteria";

// True when `errs` is exactly one error with the text kNoPluginsMatched.
inline bool IsNoPluginsMatched(const core::serror::ZelkErrors& errs) {
  return errs.size() == 1 && errs[0] && errs[0]->Error() == kNoPluginsMatched;
}

// What a collect or process call gives: the metrics, which are used even when errors come back,
// and the errors, which are recorded on the job.
struct MetricsAndErrors {
  Metrics metrics;
  std::vector<Error> errors;
};

// What StreamMetrics gives. A non-empty `setup_errors` means the stream could not be set up and
// the queues are nil; otherwise batches of metrics and errors arrive on the two queues until the
// stream ends and they are closed.
struct MetricsStream {
  pkg::sync::Channel<Metrics> metrics;
  pkg::sync::Channel<Error> errors;
  std::vector<Error> setup_errors;
  // Ends the stream in the controller, for the caller that leaves it before it ended (none: the
  // controller sees the closed queues).
  std::function<void()> cancel = {};
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Collects the task's metrics. `tags` are the workflow's tags: namespace prefix -> key ->
  // value.
  virtual MetricsAndErrors CollectMetrics(const std::string& task_id,
                                          const core::metric::TagsByNamespace& tags) = 0;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // Runs `metrics` through the processor `plugin_name` of `plugin_version` (0.0.0 or below: the
  // latest) with the node's configuration; the result goes on to the node's children.
  virtual MetricsAndErrors ProcessMetrics(const Metrics& metrics,
                                          const core::ctypes::ConfigTable& config,
                                          const std::string& task_id,
                                          const std::string& plugin_name,
                                          const pkg::semverutil::Version& plugin_version) = 0;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Hands `metrics` to the publisher `plugin_name` of `plugin_version` with the node's
  // configuration.
  virtual std::vector<Error> PublishMetrics(const Metrics& metrics,
                                            const core::ctypes::ConfigTable& config,
                                            const std::string& task_id,
                                            const std::string& plugin_name,
                                            const pkg::semverutil::Version& plugin_version) = 0;
};

using ConfigTree = std::shared_ptr<const core::cdata::ConfigDataTree>;

// The operations in this order: AttachPlugins, CollectMetrics, DetachPlugins, GetTaskDetails,
// LoadPlugin, ProcessMetrics, PublishMetrics, ReattachPlugins, StreamMetrics, Validate.
class PluginsController : public Collector, public Processor, public Publisher {
 public:
  // Attaches the task to the plugins of one dependency group: the requested metrics (those of
  // the collection; none for groups of other daemons), the group's process and publish nodes and
  // the workflow's configuration tree. Empty: attached; exactly kNoPluginsMatched: nothing to
  // attach; anything else fails the start.
  virtual core::serror::ZelkErrors AttachPlugins(const std::string& task_id,
                                                 const RequestedMetrics& requested,
                                                 const core::SubscribedPlugins& plugins,
                                                 const ConfigTree& config_tree) = 0;
  MetricsAndErrors CollectMetrics(const std::string& task_id,
                                  const core::metric::TagsByNamespace& tags) override = 0;
  // Detaches the task (stop, end, disable, removal). The scheduler only logs the errors.
  virtual core::serror::ZelkErrors DetachPlugins(const std::string& task_id) = 0;
  // What the task's plugins are doing; controllers that keep no details answer an empty
  // core::TaskDetail.
  virtual Result<std::shared_ptr<const core::TaskDetails>> GetTaskDetails(
      const std::string& task_id) = 0;
  // Loads one plugin of the task's workflow at task creation (the collector, then each node); a
  // failure means the plugin cannot serve the task.
  virtual Result<void> LoadPlugin(const std::string& task_id, const std::string& plugin_name,
                                  const std::string& binary_name, core::plugin::PluginType type,
                                  core::plugin::RuntimeKind runtime_kind,
                                  const pkg::semverutil::Version& version) = 0;
  MetricsAndErrors ProcessMetrics(const Metrics& metrics, const core::ctypes::ConfigTable& config,
                                  const std::string& task_id, const std::string& plugin_name,
                                  const pkg::semverutil::Version& plugin_version) override = 0;
  std::vector<Error> PublishMetrics(const Metrics& metrics, const core::ctypes::ConfigTable& config,
                                    const std::string& task_id, const std::string& plugin_name,
                                    const pkg::semverutil::Version& plugin_version) override = 0;
  // Attaches the plugins of `types` again after repeated failures; non-empty: it failed.
  virtual core::serror::ZelkErrors ReattachPlugins(
      const std::string& task_id, const RequestedMetrics& requested,
      const core::SubscribedPlugins& plugins, const ConfigTree& config_tree,
      const std::vector<core::plugin::PluginType>& types) = 0;
  // Opens the metric stream of a streaming task.
  virtual MetricsStream StreamMetrics(const std::string& task_id,
                                      const core::metric::TagsByNamespace& tags,
                                      std::chrono::nanoseconds max_collect_duration,
                                      int64_t max_metrics_buffer) = 0;
  // Checks one dependency group at task creation; empty: valid. Each check sees the collector
  // plugins that serve the requested metrics.
  virtual core::serror::ZelkErrors Validate(
      const RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
      const ConfigTree& config_tree, const std::vector<core::SubscribedPluginAssert>& asserts) = 0;
};

}  // namespace zelk::scheduler::plugin
