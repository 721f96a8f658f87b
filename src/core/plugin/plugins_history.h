// The seam through which task details reach the action history that plugin control v2 keeps per
// plugin and task. The core passes the history through and reads none of it.
#pragma once

#include <memory>
#include <string_view>

namespace zelk::core::plugin {

// One plugin's action history for one task: a table from action name to that action's recent
// events and errors. Plugin control v2 defines it; to everyone else it is opaque.
struct ActionsHistory;

class PluginsHistory {
 public:
  virtual ~PluginsHistory() = default;

  // The history of the plugin with the four-part key text `key` for the task `task_id`; null
  // when there is none.
  virtual std::shared_ptr<const ActionsHistory> ForPluginAndTask(
      std::string_view key, std::string_view task_id) const = 0;
};

}  // namespace zelk::core::plugin
