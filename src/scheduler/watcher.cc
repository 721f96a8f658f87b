/*
 * Keeps a list of watchers per task id behind one mutex and passes task events on to their
 * handlers. add puts a new watcher in its task's list, and each handle function goes through
 * deliver, which walks that list in order. Closing a watcher leads back to rm. The collection owns
 * its watchers while they hold it only weakly, so the two never keep each other alive.
 */
#include "scheduler/watcher.h"

#include <algorithm>

#include "pkg/log/log.h"

namespace zelk::scheduler {
namespace {

pkg::log::Entry WatcherLog(const std::string& task_id, uint64_t watcher_id) {
  return pkg::log::Entry()
      .With("_module", "scheduler-watcher")
      .With("task-id", task_id)
      .With("task-watcher-id", watcher_id);
}

}  // namespace

// The locked parent stays alive through the loop; when it is already gone there is nothing to
// leave. A second call finds no entry in rm and still succeeds.
Result<void> TaskWatcher::Close() {
  if (auto parent = parent_.lock()) {
    for (const auto& id : taskIDs_) parent->rm(id, this);
  }
  return {};
}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required,
// because add hands out weak_from_this().
std::shared_ptr<taskWatcherCollection> taskWatcherCollection::New() {
  return std::shared_ptr<taskWatcherCollection>(new taskWatcherCollection());
}

Result<std::shared_ptr<TaskWatcher>> taskWatcherCollection::add(
    const std::string& task_id, std::shared_ptr<TaskWatcherHandler> handler) {
  std::lock_guard lock(mutex_);
  auto& list = coll_[task_id];
  auto w = std::make_shared<TaskWatcher>(tIDCounter_, std::vector<std::string>{task_id},
                                         weak_from_this(), std::move(handler));
  ++tIDCounter_;
  list.push_back(w);
  WatcherLog(task_id, w->ID()).Debug("Added to task watcher collection");
  return w;
}

// Matches by address, not by id. An unknown task or watcher is ignored.
void taskWatcherCollection::rm(const std::string& task_id, const TaskWatcher* w) {
  std::lock_guard lock(mutex_);
  auto it = coll_.find(task_id);
  if (it == coll_.end()) return;
  auto& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [w](const auto& p) { return p.get() == w; });
  if (found == list.end()) return;
  // Logged before the erase, which may drop the last reference to w.
  WatcherLog(task_id, w->ID()).Debug("removing watch from task");
  list.erase(found);
  // Dropping the empty list keeps the map from growing with tasks nobody watches any more.
  if (list.empty()) coll_.erase(it);
}

template <typename F>
void taskWatcherCollection::deliver(const std::string& task_id, const char* message, F call) {
  // rm takes the same mutex, so a Close from another thread waits for a running delivery to
  // finish.
  std::lock_guard lock(mutex_);
  auto it = coll_.find(task_id);
  if (it == coll_.end()) return;
  for (const auto& w : it->second) {
    WatcherLog(task_id, w->ID()).Debug(message);
    call(*w->handler_);
  }
}

void taskWatcherCollection::handleMetricCollected(const std::string& task_id,
                                                  const plugin::Metrics& metrics) {
  deliver(task_id, "calling taskwatcher collection func",
          [&](TaskWatcherHandler& h) { h.CatchCollection(task_id, metrics); });
}

void taskWatcherCollection::handleTaskStarted(const std::string& task_id) {
  deliver(task_id, "calling taskwatcher task started func",
          [&](TaskWatcherHandler& h) { h.CatchTaskStarted(task_id); });
}

void taskWatcherCollection::handleTaskStopped(const std::string& task_id) {
  deliver(task_id, "calling taskwatcher task stopped func",
          [&](TaskWatcherHandler& h) { h.CatchTaskStopped(task_id); });
}

void taskWatcherCollection::handleTaskEnded(const std::string& task_id) {
  deliver(task_id, "calling taskwatcher task ended func",
          [&](TaskWatcherHandler& h) { h.CatchTaskEnded(task_id); });
}

void taskWatcherCollection::handleTaskDisabled(const std::string& task_id,
                                               const std::string& reason) {
  deliver(task_id, "calling taskwatcher task disabled func",
          [&](TaskWatcherHandler& h) { h.CatchTaskDisabled(task_id, reason); });
}

}  // namespace zelk::scheduler
