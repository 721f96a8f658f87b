// The plugin registry of plugin control v2 as the module sees it: it puts new instances in and
// starts them, runs every action on the instances that serve a task (in parallel, one pool thread
// per instance, each under the instance's action queue and within the action's time-out), removes
// and kills instances no task needs any longer, kills everything at stop, and answers queries for
// instance metadata, action histories and task statistics.
//
//   auto reg = plugins::NewRegistry(kill_action);
//   reg->AddPlugin("t1", instance, run_action);           // joins or starts an instance
//   std::vector<Error> errs = reg->ActOnPlugins("t1", collect, {PluginType::kCollector});
//
// Every operation may be called from many threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/v2/plugin/action/action.h"
#include "control/v2/plugin/action/history/history.h"
#include "control/v2/plugin/data/response.h"
#include "control/v2/plugin/management/plugin.h"
#include "control/v2/registry/internals/registry.h"
#include "core/details.h"
#include "core/plugin/key.h"
#include "core/plugin/plugins_history.h"
#include "core/task_details.h"

namespace zelk::control::v2::registry {

using plugin::action::ActionOnPlugin;
using Types = std::vector<core::plugin::PluginType>;
using internals::Requested;

// "no plugins matched given action criteria".
const Error& ErrNoPluginsMatched();

// One running instance as the module reads it; the values are taken when the record is made.
class PluginMetadata {
 public:
  virtual ~PluginMetadata() = default;
  virtual std::optional<core::Details> Details() const = 0;
  // Task id (or "any_task") to the histories of its actions.
  virtual const plugin::action::history::TaskActionsHistory& History() const = 0;
  virtual std::optional<plugin::data::Response> Response() const = 0;
  virtual core::plugin::RuntimeKind RuntimeKind() const = 0;
  virtual core::plugin::PluginState State() const = 0;
  // Task id to that task's statistics on the instance.
  virtual const core::Statistics& TaskStatistics() const = 0;
};

// Plugin key text to the task-actions histories of that plugin.
class pluginsHistory final : public core::plugin::PluginsHistory {
 public:
  std::shared_ptr<const core::plugin::ActionsHistory> ForPluginAndTask(
      std::string_view key, std::string_view task_id) const override;
  std::map<std::string, plugin::action::history::TaskActionsHistory, std::less<>> table;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Runs `action` on every instance that serves the task (every instance with a task for
  // "any_task"), only on those of `types` when given, and only on the one the task loaded as
  // `only` when given; then cleans up. Empty: success everywhere.
  virtual std::vector<Error> ActOnPlugins(const std::string& task_id,
                                          std::shared_ptr<ActionOnPlugin> action,
                                          const Types& types = {},
                                          const std::optional<Requested>& only = std::nullopt) = 0;
  // The histories of the action names containing `filter` (ignoring case).
  virtual std::pair<std::shared_ptr<pluginsHistory>, std::vector<Error>> ActionsHistory(
      const std::string& task_id, std::string_view filter, const Types& types = {}) = 0;
  // Attaches the task to an instance of the plugin; a new instance is run with `run` first.
  // Errors: "plugin already attached", "limits reached, can't handle more tasks with this
  // plugin", or the run's.
  virtual Result<> AddPlugin(const std::string& task_id,
                             std::shared_ptr<plugin::management::Plugin> instance,
                             std::shared_ptr<ActionOnPlugin> run) = 0;
  // Removes detached task relations and instances without tasks and kills those instances.
  virtual void GarbageCollector() = 0;
  virtual bool HasPlugin(const core::plugin::PluginKey& key) const = 0;
  // Runs `kill` on every instance that has a task, then cleans up. "found <n> plugin(s)"
  // whenever there were instances (with the kill failures: "[found 2 plugin(s) <err> ...]").
  virtual Result<> KillAll(std::shared_ptr<ActionOnPlugin> kill) = 0;
  virtual std::pair<std::vector<std::shared_ptr<PluginMetadata>>, std::vector<Error>>
  PluginsMetadata(const Types& types = {}) = 0;
  // Plugin key text to the task's statistics on that plugin. Errors: "no plugins matched given
  // action criteria", "can't retrieve statistics for a given task (<id>): <err>".
  virtual std::pair<core::Statistics, std::optional<Error>> TaskStatistics(
      const std::string& task_id) = 0;
};

}  // namespace zelk::control::v2::registry
