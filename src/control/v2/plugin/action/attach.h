// The actions that move a task's attachment to an instance: Attach ("load") sends the task's
// merged configuration (and, to collectors, the requested metrics as filters), detach ("unload")
// takes it back, reattach ("reload") does both in one slot. Load and unload keep the client's
// remembered load parameters in step, so a restarted plugin gets its tasks back.
//
//   auto load = std::make_shared<Attach>(lg, "t1", tree, workflow_plugins, requested,
//                                        templates_v1, templates_v2, 15s);
//   registry.ActOnPlugins("t1", load);
//
// The configuration sent is the task's node (the tree's root for collectors, the workflow
// plugin's own for publishers) over the v2 template of the plugin, with the v1 template under
// "_v1_config_"; the task's values win.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/v2/plugin/action/action.h"
#include "core/cdata/tree.h"
#include "core/control/plugin_config.h"
#include "core/metric/metric.h"
#include "core/plugin_views.h"
#include "pkg/log/log.h"

namespace zelk::control::v2::plugin::action {

using RequestedMetrics = std::vector<std::shared_ptr<core::metric::RequestedMetric>>;

// The key the v1 template travels under in the configuration of a v2 plugin.
inline constexpr std::string_view kV1ConfigKey = "_v1_config_";

class Attach final : public ActionOnPlugin,
                     public TaskAttachmentStatusChangeTrigger,
                     public StatisticsProvider,
                     public CloneableActionState {
 public:
  Attach(pkg::log::Entry logF, std::string taskID,
         std::shared_ptr<const core::cdata::ConfigDataTree> configTree,
         core::SubscribedPlugins workflowPlugins, RequestedMetrics requestedMts,
         std::shared_ptr<core::control::PluginConfig> globalPluginsConfigV1,
         std::shared_ptr<core::control::PluginConfig> globalPluginsConfigV2,
         std::chrono::nanoseconds timeout);

  bool CanBeDoneWhen(core::plugin::PluginState state,
                     std::optional<TaskAttachmentStatus> status) const override;
  Result<> Do(management::Plugin& p) override;
  std::string Name() const override { return "load"; }
  std::string TaskID() const override { return taskID_; }
  std::chrono::nanoseconds Timeout() const override { return timeout_; }

  std::optional<TaskAttachmentStatus> TriggerTaskAttachmentStatusChange(
      const Result<>& result) override;
  stats::Table StatisticsTable(pkg::timefmt::TimePoint started, std::chrono::nanoseconds execution,
                               const Result<>& result) override;
  std::shared_ptr<ActionOnPlugin> CloneState() const override;

  // What the last Do sent: the configuration as an object, and the filters.
  const nlohmann::json& Config() const { return config_; }
  const std::vector<std::string>& Filters() const { return requestedMtsString_; }

 private:
  // The template node for `p`: the v2 template's node with the v1 one under kV1ConfigKey.
  std::shared_ptr<core::cdata::ConfigDataNode> Template(const management::Plugin& p,
                                                        const pkg::log::Entry& lg) const;
  Result<std::shared_ptr<core::cdata::ConfigDataNode>> PublisherNode(
      const management::Plugin& p) const;

  pkg::log::Entry logF_;
  std::string taskID_;
  std::shared_ptr<const core::cdata::ConfigDataTree> configTree_;
  core::SubscribedPlugins workflowPlugins_;
  RequestedMetrics requestedMts_;
  std::shared_ptr<core::control::PluginConfig> globalPluginsConfigV1_;
  std::shared_ptr<core::control::PluginConfig> globalPluginsConfigV2_;
  std::chrono::nanoseconds timeout_;
  nlohmann::json config_ = nlohmann::json::object();
  std::vector<std::string> requestedMtsString_;
};

// "unload": detached afterwards, whatever the outcome; the remembered parameters go only when
// the plugin accepted the unload.
std::shared_ptr<ActionOnPlugin> NewDetach(pkg::log::Entry logF, std::string taskID,
                                          std::chrono::nanoseconds timeout);

// "reload" (30 s): the detach's Do, then the attach's Do on a copy of it, within one slot. The
// status stays attached.
std::shared_ptr<ActionOnPlugin> NewReattach(pkg::log::Entry logF, std::string taskID,
                                            std::shared_ptr<ActionOnPlugin> attachAction,
                                            std::shared_ptr<ActionOnPlugin> detachAction);

// The fields of every action's log entries about one instance.
pkg::log::Entry PluginLogger(const pkg::log::Entry& lg, const management::Plugin& p,
                             std::string_view task_id);

}  // namespace zelk::control::v2::plugin::action
