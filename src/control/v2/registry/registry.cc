/*
 * Defines the error for a task that no instance serves and the lookup of one task's action history
 * on one plugin.
 */
#include "control/v2/registry/registry.h"

namespace zelk::control::v2::registry {

const Error& ErrNoPluginsMatched() {
  // Never freed, so the reference stays valid even while other statics are destroyed.
  static const Error& e = *new Error("no plugins matched given action criteria");
  return e;
}

std::shared_ptr<const core::plugin::ActionsHistory> pluginsHistory::ForPluginAndTask(
    std::string_view key, std::string_view task_id) const {
  auto p = table.find(key);
  if (p == table.end()) return nullptr;
  auto t = p->second.find(task_id);
  if (t == p->second.end()) return nullptr;
  return std::make_shared<const core::plugin::ActionsHistory>(
      plugin::action::history::Snapshot(t->second));
}

}  // namespace zelk::control::v2::registry
