#include "scheduler/task_collection.h"

#include <system_error>
#include <thread>
#include <vector>

#include "pkg/recovery/recovery.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;

const log::Entry& TaskLog() {
  static const auto* e = new log::Entry(log::Entry().With("_module", "scheduler-task"));
  return *e;
}

void KillOne(const std::shared_ptr<task>& t) {
  t->Stop();
  t->DetachPlugins();
  t->Kill();
}

}  // namespace

std::shared_ptr<task> taskCollection::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

Result<void> taskCollection::add(std::shared_ptr<task> t) {
  std::lock_guard lock(mu_);
  const std::string id = t->ID();
  if (table_.contains(id)) {
    log::Entry()
        .With("_module", "scheduler-taskCollection")
        .With("_block", "add")
        .With("task id", id)
        .Error("Task has already been added");
    return Fail("Task has already been added");
  }
  table_.emplace(id, std::move(t));
  return {};
}

Result<void> taskCollection::remove(const std::shared_ptr<task>& t) {
  std::lock_guard lock(mu_);
  const std::string id = t->ID();
  const log::Entry lg = TaskLog().With("_block", "remove").With("task id", id);
  if (!table_.contains(id)) {
    lg.Error("Task not found");
    return Fail("Task not found");
  }
  const TaskState s = t->State();
  if (s != TaskState::kStopped && s != TaskState::kDisabled && s != TaskState::kEnded) {
    lg.Error("Task must be stopped");
    return Fail("Task must be stopped");
  }
  table_.erase(id);
  return {};
}

std::map<std::string, std::shared_ptr<task>> taskCollection::Table() const {
  std::lock_guard lock(mu_);
  return table_;
}

void taskCollection::KillAll() {
  {
    std::lock_guard lock(mu_);
    std::vector<std::jthread> killers;
    killers.reserve(table_.size());
    for (const auto& [id, t] : table_) {
      TaskLog().With("task-id", id).Debug("Killing task");
      try {
        killers.push_back(pkg::recovery::Go("kill-task", TaskLog(), [t] { KillOne(t); }));
      } catch (const std::system_error&) {
        KillOne(t);
      }
    }
    TaskLog().Debug("Waiting for tasks to be killed");
  }
  TaskLog().With("_function", "KillAll").Info("All tasks killed");
}

}  // namespace zelk::scheduler
