#include "scheduler/task_collection.h"

#include <chrono>

#include "pkg/sync/wait_group.h"
#include "scheduler/elastic_pool.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;

const log::Entry& TaskLog() {
  static const auto* e = new log::Entry(log::Entry().With("_module", "scheduler-task"));
  return *e;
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
  shared_.reset();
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
  shared_.reset();
  return {};
}

std::map<std::string, std::shared_ptr<task>> taskCollection::Table() const {
  std::lock_guard lock(mu_);
  return table_;
}

std::shared_ptr<const taskCollection::Snapshot> taskCollection::Shared() const {
  std::lock_guard lock(mu_);
  if (!shared_) shared_ = std::make_shared<const Snapshot>(table_.begin(), table_.end());
  return shared_;
}

void taskCollection::KillAll() {
  {
    std::lock_guard lock(mu_);
    // Every task is asked to stop first, which never waits; then each is detached and killed on a
    // thread of its own. The threads come from a pool, which gives a thread to every kill that
    // has waited its patience: a long firing holds up no other kill, and thousands of tasks do
    // not make thousands of threads at once.
    for (const auto& [id, t] : table_) {
      TaskLog().With("task-id", id).Debug("Killing task");
      t->Stop();
    }
    auto pool = elasticPool::New("kill-task", TaskLog(),
                                 {.threads = 64,
                                  .patience = std::chrono::milliseconds(20),
                                  .idle = std::chrono::seconds(1),
                                  .keep = 0});
    pkg::sync::WaitGroup killed;
    killed.Add(static_cast<int64_t>(table_.size()));
    for (const auto& [id, t] : table_) {
      auto kill = [t, &killed] {
        t->DetachPlugins();
        t->Kill();
        killed.Done();
      };
      if (!pool->Go(kill)) kill();
    }
    TaskLog().Debug("Waiting for tasks to be killed");
    killed.Wait();
  }
  TaskLog().With("_function", "KillAll").Info("All tasks killed");
}

}  // namespace zelk::scheduler
