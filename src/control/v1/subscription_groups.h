// The subscription groups of plugin control v1: one group per attached version-1 task,
// remembering what the task asked for (requested metrics, process and publish nodes,
// configuration tree), resolving it against the plugins loaded at the moment, subscribing the task
// to the pools of running instances (starting instances where a pool asks for one) and
// unsubscribing it again. Every group is processed again after each plugin load and unload, so a
// running task follows the plugins: a task that asked for no fixed version moves to a newer
// version once it is loaded, and drops or moves off a plugin that is unloaded.
//
//   auto errs = groups.Add(task_id, requested, tree, table, control, nodes, collectors);
//   auto state = groups.Get(task_id);       // each collect: the metric types and recorded errors
//   groups.Process();                       // after a load or an unload
//   groups.Remove(task_id);                 // the task stops
//
// One mutex guards the table and every group in it; each operation holds it from start to end,
// including the instance starts and remote handshakes a subscription makes. It comes before the
// plugin manager's, the instance registry's, a pool's and the catalog's locks.
//
// No orphans: a failed Add unsubscribes what it subscribed and leaves no group; a plugin whose
// subscription failed stays out of the group's list, so the next processing tries it again;
// unsubscribing goes on past a failure and reports every one; a processing pass goes past a
// group whose metrics cannot be resolved and records the errors in that group.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/v1/metric_types.h"
#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "scheduler/plugin/plugins_controller.h"

namespace zelk::control::v1 {

class loadedPlugin;
class pluginControl;
namespace strategy {
class Pool;
}  // namespace strategy

using RequestedMetrics = scheduler::plugin::RequestedMetrics;
using ConfigTree = scheduler::plugin::ConfigTree;

// What Get gives of a group.
struct groupState {
  MetricTypeTable metrics;
  // The errors of the group's latest processing.
  core::serror::ZelkErrors errors;
};

// The operations in this order: Add, Get, Process, Remove, validatePluginUnloading.
class ManagesSubscriptionGroups {
 public:
  virtual ~ManagesSubscriptionGroups() = default;

  // Makes and processes the group of a task; it is kept only when processing gave no error.
  // "subscription already exists" when the task has one.
  virtual core::serror::ZelkErrors Add(const std::string& task_id,
                                       const RequestedMetrics& requested,
                                       const ConfigTree& config_tree, MetricTypeTable metrics,
                                       pluginControl& control,
                                       const core::SubscribedPlugins& requested_plugins,
                                       const core::SubscribedPlugins& collectors) = 0;
  // The plain error "subscription does not exist" for a task without a group.
  virtual Result<groupState> Get(const std::string& task_id) = 0;
  // Processes every group again.
  virtual core::serror::ZelkErrors Process() = 0;
  // Unsubscribes the task's plugins and drops its group ("subscription does not exist" without
  // one).
  virtual core::serror::ZelkErrors Remove(const std::string& task_id) = 0;
  // One error per task that needs `plugin` as the only source of a requested metric. When there
  // is none, `while_clear` runs before the groups' mutex is let go, so no task can come to need
  // the plugin meanwhile.
  virtual core::serror::ZelkErrors validatePluginUnloading(
      const loadedPlugin& plugin, const std::function<void()>& while_clear = {}) = 0;
};

// The subscription of one task.
class subscriptionGroup {
 public:
  subscriptionGroup(pluginControl& control, RequestedMetrics requested,
                    core::SubscribedPlugins requested_plugins, ConfigTree config_tree);

  // Resolves the process and publish nodes, subscribes what is new and unsubscribes what is
  // gone, and keeps the table, the plugins now subscribed and the errors.
  core::serror::ZelkErrors process(const std::string& task_id, MetricTypeTable metrics,
                                   const core::SubscribedPlugins& collectors);

  // What subscribePlugins did: the errors, and the position of the entry that failed (the size
  // of the list when none did; entries from there on are not subscribed).
  struct subscribeResult {
    core::serror::ZelkErrors errors;
    size_t failed = 0;
  };
  subscribeResult subscribePlugins(const std::string& task_id,
                                   const core::SubscribedPlugins& plugins);
  // Goes on past failures; every one is returned.
  core::serror::ZelkErrors unsubscribePlugins(const std::string& task_id,
                                              const core::SubscribedPlugins& plugins);
  // Null unless `plugin` is the only provider of one of the task's requested metrics.
  core::serror::ZelkErrorPtr validatePluginUnloading(const std::string& task_id,
                                                     const loadedPlugin& plugin) const;
  // Some entry of the group's plugins has the plugin's type word, name and version.
  bool pluginIsSubscribed(const loadedPlugin& plugin) const;
  core::serror::ZelkErrorPtr sendPluginSubscriptionEvent(const std::string& task_id,
                                                         const core::Plugin& plugin) const;
  core::serror::ZelkErrorPtr sendPluginUnsubscriptionEvent(const std::string& task_id,
                                                           const core::Plugin& plugin) const;

  const RequestedMetrics& requestedMetrics() const { return requestedMetrics_; }
  const ConfigTree& configTree() const { return configTree_; }
  const MetricTypeTable& metrics() const { return metrics_; }
  const core::SubscribedPlugins& plugins() const { return plugins_; }
  const core::serror::ZelkErrors& errors() const { return errors_; }
  void setErrors(core::serror::ZelkErrors errors) { errors_ = std::move(errors); }
  pluginControl& control() const { return pluginControl_; }

 private:
  // Makes the one instance of a remote plugin from its handshake document when its pool has
  // none.
  core::serror::ZelkErrorPtr subscribeRemote(const loadedPlugin& lp, strategy::Pool& pool,
                                             const pkg::log::Entry& log) const;

  pluginControl& pluginControl_;
  const RequestedMetrics requestedMetrics_;
  const core::SubscribedPlugins requestedPlugins_;
  const ConfigTree configTree_;
  MetricTypeTable metrics_;
  core::SubscribedPlugins plugins_;
  core::serror::ZelkErrors errors_;
};

class subscriptionGroups final : public ManagesSubscriptionGroups {
 public:
  core::serror::ZelkErrors Add(const std::string& task_id, const RequestedMetrics& requested,
                               const ConfigTree& config_tree, MetricTypeTable metrics,
                               pluginControl& control,
                               const core::SubscribedPlugins& requested_plugins,
                               const core::SubscribedPlugins& collectors) override;
  Result<groupState> Get(const std::string& task_id) override;
  core::serror::ZelkErrors Process() override;
  core::serror::ZelkErrors Remove(const std::string& task_id) override;
  core::serror::ZelkErrors validatePluginUnloading(
      const loadedPlugin& plugin, const std::function<void()>& while_clear = {}) override;

  // The task ids with a group, for tests and status pages.
  std::vector<std::string> TaskIds();
  // The plugins a task counts as subscribed to (empty without a group), for tests.
  core::SubscribedPlugins PluginsOf(const std::string& task_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<subscriptionGroup>> subscriptionMap_;
};

// The entries of `new_list` whose key has no free occurrence left in `current` (to subscribe),
// and those of `current` with none left in `new_list` (to unsubscribe); each occurrence matches
// one entry only, first come first matched. Configuration takes no part.
std::pair<core::SubscribedPlugins, core::SubscribedPlugins> comparePlugins(
    const core::SubscribedPlugins& new_list, const core::SubscribedPlugins& current);

// "Plugin not found: type(<type>) name(<name>) version(<version>)" with the fields "name",
// "version" and "type".
core::serror::ZelkErrorPtr pluginNotFoundError(const core::Plugin& plugin);

// "<type>/<name>/<version>".
std::string key(const core::Plugin& plugin);

}  // namespace zelk::control::v1
