// The bookkeeping core of plugin control v2's registry: every running plugin instance, grouped
// by plugin key, with the tasks attached to each instance and the state of each attachment. It
// decides whether a task joins an existing instance or needs a new one (within the plugin's
// tasks-per-instance and instances limits), says which instances serve a task, and removes
// detached tasks and instances left without tasks. It never talks to a plugin: the registry
// operations (registry/plugins) start, act on and kill the instances.
//
//   auto added = reg.Insert("t1", instance);   // a new GroupedItem: start it; none: joined
//   for (GroupedItem& g : reg.FilterItems("t1")) { g.Lock(name, "t1"); ...; g.Unlock(...); }
//   for (auto& gone : reg.GC()) kill(gone);
//
// Each instance has a queue for actions on itself ("any_task") and one per attached task. The
// registry's lock guards the groups and every instance's tasks table; it is never held while an
// action waits for a slot or runs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/v2/plugin/action/action.h"
#include "control/v2/plugin/management/plugin.h"
#include "control/v2/registry/internals/sync/action_mutex.h"
#include "core/plugin/key.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/rwmutex.h"

namespace zelk::control::v2::registry::internals {

using plugin::action::TaskAttachmentStatus;
using Item = std::shared_ptr<plugin::management::Plugin>;

// A plugin as a task named it when it was loaded (name and version of the request): the
// instance's handshake may name it otherwise, and one task may use several plugins of one type.
struct Requested {
  std::string name;
  pkg::semverutil::Version version;
};

struct TaskData {
  TaskAttachmentStatus Status = TaskAttachmentStatus::TaskAttachmentStatusNotYetAttached;
  std::shared_ptr<sync::ActionMutex> actionsMutex;
  // What the task asked for when it joined the instance.
  Requested requested;
};

using Tasks = std::map<std::string, TaskData, std::less<>>;

// One instance. Copies share the instance, both kinds of queue and the tasks table, which the
// registry's lock guards.
class GroupedItem {
 public:
  GroupedItem(Item instance, std::shared_ptr<sync::ActionMutex> actions,
              std::shared_ptr<Tasks> tasks, std::shared_ptr<pkg::sync::RWMutex> registry_lock,
              std::shared_ptr<std::atomic<bool>> garbage);

  const Item& Instance() const { return instance_; }

  // Waits for the slot of `action_name` on the instance's queue ("any_task") or the task's.
  // "task not attached: <task id>" when the task is not on this instance.
  Result<> Lock(const std::string& action_name, std::string_view task_id) const;
  sync::Unlocked Unlock(const std::string& action_name, std::string_view task_id,
                        const std::optional<Error>& action_err) const;
  // The instance's statistics always, the task's too when it is attached here.
  void UpdateStats(std::string_view task_id, const sync::stats::Table& update) const;
  Result<sync::history::ActionsHistory> ActionHistory(std::string_view task_id,
                                                      std::string_view filter) const;
  Result<sync::stats::Table> Statistics(std::string_view task_id) const;

  // The task's status on this instance (none when absent), read under the registry's lock.
  std::optional<TaskAttachmentStatus> TaskStatus(std::string_view task_id) const;
  // Sets the status of the task, or of every task for "any_task", under the registry's lock.
  void SetTaskStatus(std::string_view task_id, TaskAttachmentStatus status) const;
  // The attached task ids, sorted.
  std::vector<std::string> TaskIDs() const;

 private:
  friend class Registry;
  // The queue for `task_id`, or none; the registry's lock held by the caller or here.
  std::shared_ptr<sync::ActionMutex> QueueFor(std::string_view task_id) const;

  Item instance_;
  std::shared_ptr<sync::ActionMutex> actionsMutex_;
  std::shared_ptr<Tasks> tasks_;
  std::shared_ptr<pkg::sync::RWMutex> lock_;
  // The registry's: whether a task was detached since the last clean-up.
  std::shared_ptr<std::atomic<bool>> garbage_;
};

// What a clean-up removed: the instances left without tasks and every task relation it dropped.
struct Removed {
  std::vector<Item> items;
  std::vector<std::pair<Item, std::string>> relations;
};

class Registry {
 public:
  explicit Registry(pkg::log::Entry lg = pkg::log::Entry(),
                    std::chrono::nanoseconds queue_wait = sync::kDefaultWaitTimeout);

  // Adds the task to an instance of the item's plugin: the new instance record when one was
  // made (the caller starts it), none when an existing instance took the task. Errors: "plugin
  // already attached", "limits reached, can't handle more tasks with this plugin".
  Result<std::optional<GroupedItem>> Insert(const std::string& task_id, const Item& item);
  // Whether a group exists that `key` would join: same type, name and runtime kind (or either
  // unknown-v1) and a version of at least the group's.
  bool HasItem(const core::plugin::PluginKey& key) const;
  // The instances that serve the task (every instance that has a task for "any_task"),
  // optionally only those of `types`, and only the one the task loaded as `only` when given.
  std::vector<GroupedItem> FilterItems(std::string_view task_id,
                                       const std::vector<core::plugin::PluginType>& types = {},
                                       const Requested* only = nullptr);
  // Removes detached tasks and the instances left without tasks.
  Removed GC();
  // Groups, instances and task states, sorted, for debugging.
  std::string String() const;

  // Off unless the owner turns it on: the lock is then taken in its traced forms.
  bool DebugMutex = false;

 private:
  std::optional<std::string> findMatchingKey(const core::plugin::PluginKey& key) const;
  // Whether GC would remove anything now.
  bool HasGarbage() const;
  std::shared_ptr<sync::ActionMutex> NewQueue(bool task, core::plugin::PluginType type) const;

  std::shared_ptr<pkg::sync::RWMutex> lock_ = std::make_shared<pkg::sync::RWMutex>();
  std::shared_ptr<std::atomic<bool>> garbage_ = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, std::vector<GroupedItem>> itemsGrouped_;
  pkg::log::Entry lg_;
  std::chrono::nanoseconds queueWait_;
};

}  // namespace zelk::control::v2::registry::internals
