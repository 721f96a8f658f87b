/*
 * Keeps plugin instances in groups under a key string and hands out GroupedItem records that share
 * state with the registry. Insert places a task, FilterItems returns copies of the matching
 * records, and their Lock and Unlock go to the queue of the instance or of the task. SetTaskStatus
 * only marks a task as detached and raises a shared flag; GC later does the removing. Code that
 * holds the registry's lock may call into a queue, but queues do not call back into the registry,
 * and that order must stay so to avoid a deadlock.
 */
#include "control/v2/registry/internals/registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace zelk::control::v2::registry::internals {

using core::plugin::PluginKey;
using core::plugin::PluginType;
using plugin::action::kAnyTask;

namespace {

// Takes the registry's lock plainly, or in its traced form when the debug switch is on.
class Held {
 public:
  // The traced choice is copied at construction, so a change of the debug switch while the lock is
  // held cannot make the destructor disagree with the way the lock was taken.
  Held(pkg::sync::RWMutex& mu, bool shared, bool traced, std::string_view label)
      : mu_(mu), shared_(shared), traced_(traced) {
    if (traced_) {
      auto [l, at] =
          shared_ ? mu_.TracedRLock(std::string(label)) : mu_.TracedLock(std::string(label));
      label_ = std::move(l);
      obtained_ = at;
    } else if (shared_) {
      mu_.RLock();
    } else {
      mu_.Lock();
    }
  }
  ~Held() {
    // The lock is released first, so the statistics call does not lengthen the time other threads
    // wait for it.
    shared_ ? mu_.RUnlock() : mu_.Unlock();
    if (traced_) pkg::sync::LockMutexWithStats(label_, obtained_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  pkg::sync::RWMutex& mu_;
  bool shared_;
  bool traced_;
  std::string label_;
  pkg::sync::RWMutex::TimePoint obtained_{};
};

Error NotAttached(std::string_view task_id) { return Errorf("task not attached: {}", task_id); }

}  // namespace

// The lock and the flag are co-owned, so a copy kept by a caller can still use both after its
// record has left the registry, or after the registry itself is gone.
GroupedItem::GroupedItem(Item instance, std::shared_ptr<sync::ActionMutex> actions,
                         std::shared_ptr<Tasks> tasks,
                         std::shared_ptr<pkg::sync::RWMutex> registry_lock,
                         std::shared_ptr<std::atomic<bool>> garbage)
    : instance_(std::move(instance)),
      actionsMutex_(std::move(actions)),
      tasks_(std::move(tasks)),
      lock_(std::move(registry_lock)),
      garbage_(std::move(garbage)) {}

// The instance's queue is fixed at construction and needs no lock. A task's queue is looked up
// under the shared lock, which is dropped on return; the returned pointer keeps the queue alive
// even if GC erases the task right after. Don't call this with the exclusive lock held, as it
// would wait for itself.
std::shared_ptr<sync::ActionMutex> GroupedItem::QueueFor(std::string_view task_id) const {
  if (task_id == kAnyTask) return actionsMutex_;
  std::shared_lock lock(*lock_);
  auto it = tasks_->find(task_id);
  return it == tasks_->end() ? nullptr : it->second.actionsMutex;
}

Result<> GroupedItem::Lock(const std::string& action_name, std::string_view task_id) const {
  auto q = QueueFor(task_id);
  if (!q) return Fail(NotAttached(task_id));
  // The registry's lock is already free here. LockAction may block for the whole wait time-out,
  // and holding the lock meanwhile would stall the other tasks.
  return q->LockAction(action_name);
}

sync::Unlocked GroupedItem::Unlock(const std::string& action_name, std::string_view task_id,
                                   const std::optional<Error>& action_err) const {
  auto q = QueueFor(task_id);
  // The task can have been detached and swept since its Lock. The caller then gets no history
  // entry, only the error.
  if (!q) return sync::Unlocked{std::nullopt, NotAttached(task_id)};
  return q->UnlockAction(action_name, action_err);
}

void GroupedItem::UpdateStats(std::string_view task_id, const sync::stats::Table& update) const {
  // The instance's table is updated first and without conditions, so a task that has already been
  // removed still counts there.
  actionsMutex_->UpdateStats(update);
  if (task_id == kAnyTask) return;
  if (auto q = QueueFor(task_id)) q->UpdateStats(update);
}

Result<sync::history::ActionsHistory> GroupedItem::ActionHistory(std::string_view task_id,
                                                                 std::string_view filter) const {
  auto q = QueueFor(task_id);
  if (!q) return Fail(NotAttached(task_id));
  return q->ActionHistory(filter);
}

Result<sync::stats::Table> GroupedItem::Statistics(std::string_view task_id) const {
  auto q = QueueFor(task_id);
  if (!q) return Fail(NotAttached(task_id));
  return q->Stats();
}

std::optional<TaskAttachmentStatus> GroupedItem::TaskStatus(std::string_view task_id) const {
  std::shared_lock lock(*lock_);
  auto it = tasks_->find(task_id);
  if (it == tasks_->end()) return std::nullopt;
  return it->second.Status;
}

void GroupedItem::SetTaskStatus(std::string_view task_id, TaskAttachmentStatus status) const {
  std::unique_lock lock(*lock_);
  // The flag is raised under the exclusive lock that GC also holds when it clears it, so a detach
  // is either seen by the running sweep or leaves the flag up for the next one. It is raised even
  // when the task id is not found; that costs one sweep that removes nothing.
  if (status == TaskAttachmentStatus::TaskAttachmentStatusDetached) {
    garbage_->store(true, std::memory_order_relaxed);
  }
  if (task_id == kAnyTask) {
    for (auto& [id, t] : *tasks_) t.Status = status;
  } else if (auto it = tasks_->find(task_id); it != tasks_->end()) {
    it->second.Status = status;
  }
}

std::vector<std::string> GroupedItem::TaskIDs() const {
  std::shared_lock lock(*lock_);
  std::vector<std::string> ids;
  for (const auto& [id, t] : *tasks_) ids.push_back(id);
  return ids;
}

Registry::Registry(pkg::log::Entry lg, std::chrono::nanoseconds queue_wait)
    : lg_(std::move(lg)), queueWait_(queue_wait) {}

// The queue's debug switch is always on here, so whether it writes its trace lines depends on the
// logger's level alone.
std::shared_ptr<sync::ActionMutex> Registry::NewQueue(bool task, PluginType type) const {
  return sync::NewActionMutex(
      task ? sync::stats::NewTaskManager(type) : sync::stats::NewPluginManager(type), queueWait_,
      true, lg_);
}

// Groups are tried in the order of their key strings and the first one that `key` satisfies wins,
// not the closest version. With a group at 1.0.0, a key at 1.1.0 matches it and one at 0.9.0 does
// not. The caller must hold the registry's lock.
std::optional<std::string> Registry::findMatchingKey(const PluginKey& key) const {
  for (const auto& [group, items] : itemsGrouped_) {
    auto g = core::plugin::ParseKey(group);
    if (g && key.GTE(*g)) return g->String();
  }
  return std::nullopt;
}

// Looks for the group, refuses a task that is already in it, then fills existing instances before
// it adds one. With 2 tasks per instance and 1 instance allowed, t1 creates the instance, t2 joins
// it and t3 is refused. The same task id may sit in several groups, since one task can use several
// plugins.
Result<std::optional<GroupedItem>> Registry::Insert(const std::string& task_id, const Item& item) {
  Held held(*lock_, false, DebugMutex, "insert");
  const PluginKey key = item->Key();
  const std::string group = findMatchingKey(key).value_or(key.String());
  auto& instances = itemsGrouped_[group];
  for (const auto& g : instances) {
    if (g.tasks_->count(task_id)) {
      if (instances.empty()) itemsGrouped_.erase(group);
      return Fail("plugin already attached");
    }
  }
  // The limits come from an instance already in the group, not from `item`. In a new group both
  // stay 0, which means no limit, so the first instance is always accepted.
  int tasks_limit = 0, instances_limit = 0;
  if (!instances.empty()) {
    tasks_limit = instances.back().instance_->TasksLimit();
    instances_limit = instances.back().instance_->InstancesLimit();
  }
  const PluginType type = item->Type();
  // The item is the request's own object, not yet run: its name and version are the request's.
  Requested requested{item->Name(), item->Version()};
  for (auto& g : instances) {
    // The first instance with room takes the task. Returning none tells the caller that `item` was
    // not stored and needs no start.
    if (tasks_limit == 0 || static_cast<int>(g.tasks_->size()) < tasks_limit) {
      g.tasks_->emplace(task_id,
                        TaskData{TaskAttachmentStatus::TaskAttachmentStatusNotYetAttached,
                                 NewQueue(true, g.instance_->Type()), std::move(requested)});
      return std::optional<GroupedItem>();
    }
  }
  if (instances_limit != 0 && static_cast<int>(instances.size()) >= instances_limit) {
    if (instances.empty()) itemsGrouped_.erase(group);
    return Fail("limits reached, can't handle more tasks with this plugin");
  }
  auto tasks = std::make_shared<Tasks>();
  tasks->emplace(task_id, TaskData{TaskAttachmentStatus::TaskAttachmentStatusNotYetAttached,
                                   NewQueue(true, type), std::move(requested)});
  // The record gets the registry's own lock and flag, so status changes made through the returned
  // copy reach the table and the next GC.
  GroupedItem added(item, NewQueue(false, type), std::move(tasks), lock_, garbage_);
  instances.push_back(added);
  return std::optional<GroupedItem>(std::move(added));
}

bool Registry::HasItem(const PluginKey& key) const {
  Held held(*lock_, true, DebugMutex, "filterItems");
  return findMatchingKey(key).has_value();
}

std::vector<GroupedItem> Registry::FilterItems(std::string_view task_id,
                                               const std::vector<PluginType>& types,
                                               const Requested* only) {
  // The result holds copies made under the shared lock. The list does not change afterwards, but
  // the records still share their tasks tables, so a task found here may be gone by the time it is
  // used.
  std::vector<GroupedItem> out;
  {
    Held held(*lock_, true, DebugMutex, "filterItems");
    for (const auto& [group, instances] : itemsGrouped_) {
      for (const auto& g : instances) {
        if (g.tasks_->empty()) continue;
        if (task_id != kAnyTask) {
          auto t = g.tasks_->find(task_id);
          if (t == g.tasks_->end()) continue;
          // `only` is compared for a named task; with "any_task" there is no single request to
          // compare with and it has no effect.
          if (only != nullptr && (t->second.requested.name != only->name ||
                                  t->second.requested.version != only->version)) {
            continue;
          }
        }
        if (types.empty() ||
            std::find(types.begin(), types.end(), g.instance_->Type()) != types.end()) {
          out.push_back(g);
        }
      }
    }
  }
  // Logging comes after the lock's scope has ended, and the level is tested first so that the list
  // of types is not built for nothing.
  if (lg_.Enabled(pkg::log::Level::kTrace)) {
    pkg::value::List tv;
    for (auto t : types) tv.emplace_back(std::string(core::plugin::String(t)));
    lg_.With("_block", "registry")
        .With("_function", "FilterItems")
        .With("types-filter", pkg::value::Value(std::move(tv)))
        .With("task-id", std::string(task_id))
        .With("filtered-plugins", static_cast<int64_t>(out.size()))
        .Trace("Applied filters");
  }
  return out;
}

bool Registry::HasGarbage() const {
  // Set with the exclusive lock held by every status change to detached, cleared by the sweep.
  return garbage_->load(std::memory_order_relaxed);
}

Removed Registry::GC() {
  // Every action ends with a clean-up and almost none leaves anything to remove: a look under
  // the shared lock keeps them from queueing on the exclusive one.
  if (!HasGarbage()) {
    if (lg_.Enabled(pkg::log::Level::kTrace)) {
      lg_.With("_block", "registry").With("_function", "gc").Trace("GC sweep");
    }
    return {};
  }
  // The flag was read without the lock, so another sweep may have finished in between; this one
  // then finds nothing and returns an empty result.
  Held held(*lock_, false, DebugMutex, "GC");
  auto lg = lg_.With("_block", "registry").With("_function", "gc");
  lg.Trace("GC sweep");
  // The sweep below removes every detached task and every instance left without tasks.
  garbage_->store(false, std::memory_order_relaxed);
  // The removed instances are kept by shared pointer, so the caller can kill them after the lock
  // is released; nothing is killed during the sweep.
  Removed removed;
  for (auto git = itemsGrouped_.begin(); git != itemsGrouped_.end();) {
    auto& instances = git->second;
    for (auto it = instances.begin(); it != instances.end();) {
      auto& tasks = *it->tasks_;
      const auto instance = [&] { return it->instance_->Key().String(); };
      for (auto t = tasks.begin(); t != tasks.end();) {
        if (t->second.Status == TaskAttachmentStatus::TaskAttachmentStatusDetached) {
          lg.With("instance", instance())
              .With("task-id", t->first)
              .Debug("Removing inactive instance-task relation");
          // Clearing wakes the threads that wait in the task's queue and closes it; otherwise they
          // would sit out their time-out on a queue that no longer belongs to the table.
          if (auto ok = t->second.actionsMutex->Clear(); !ok) {
            lg.WithError(ok.error()).Warn("Failed to clear task actions queue");
          }
          // The relation is recorded before the erase, which destroys the key that `t->first`
          // refers to.
          removed.relations.emplace_back(it->instance_, t->first);
          t = tasks.erase(t);
        } else {
          ++t;
        }
      }
      if (tasks.empty()) {
        lg.With("instance", instance()).Debug("Removing unused instance");
        if (auto ok = it->actionsMutex_->Clear(); !ok) {
          lg.WithError(ok.error()).Warn("Failed to clear general actions queue");
        }
        removed.items.push_back(it->instance_);
        it = instances.erase(it);
      } else {
        ++it;
      }
    }
    // An empty group must go too, or HasItem would still report its key as present.
    git = instances.empty() ? itemsGrouped_.erase(git) : std::next(git);
  }
  return removed;
}

// The index in brackets is the position in the group, so it can shift after a clean-up. An empty
// registry gives just two line breaks.
std::string Registry::String() const {
  std::string out;
  for (const auto& [group, instances] : itemsGrouped_) {
    out += fmt::format("{}{}:\n", "  ", group);
    for (size_t i = 0; i < instances.size(); ++i) {
      out += fmt::format("{}{}[{}]:\n", "  ", "  ", i);
      for (const auto& [id, t] : *instances[i].tasks_) {
        out +=
            fmt::format("{}{}{}{}: {}\n", "  ", "  ", "  ", id, plugin::action::String(t.Status));
      }
    }
  }
  return out + "\n\n";
}

}  // namespace zelk::control::v2::registry::internals
