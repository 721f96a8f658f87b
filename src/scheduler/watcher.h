// Task watchers: other parts of the daemon (the REST API's watch streams) follow one task by
// registering a handler, which receives every batch of metrics the task collects and every change
// of its state until the watcher is closed.
//
//   auto w = scheduler.WatchTask(id, handler);   // a TaskWatcherCloser
//   ...                                          // handler->CatchCollection(id, metrics) ...
//   (*w)->Close();                               // nothing more arrives once Close returned
//
// Handlers are called on the scheduler's event threads while the collection's lock is held, in
// registration order: a handler returns promptly (it hands the data to a queue of its own) and
// never registers or closes a watcher from inside a call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "scheduler/plugin/plugins_controller.h"

namespace zelk::scheduler {

// Implemented by the REST API's watch handlers.
class TaskWatcherHandler {
 public:
  virtual ~TaskWatcherHandler() = default;
  // The metrics one firing, or one streamed batch, collected (before any processing).
  virtual void CatchCollection(const std::string& task_id, const plugin::Metrics& metrics) = 0;
  virtual void CatchTaskDisabled(const std::string& task_id, const std::string& reason) = 0;
  virtual void CatchTaskEnded(const std::string& task_id) = 0;
  virtual void CatchTaskStarted(const std::string& task_id) = 0;
  virtual void CatchTaskStopped(const std::string& task_id) = 0;
};

class TaskWatcherCloser {
 public:
  virtual ~TaskWatcherCloser() = default;
  // Ends the watch; closing again changes nothing. Never fails.
  virtual Result<void> Close() = 0;
};

class taskWatcherCollection;

// One registration.
class TaskWatcher final : public TaskWatcherCloser {
 public:
  TaskWatcher(uint64_t id, std::vector<std::string> task_ids,
              std::weak_ptr<taskWatcherCollection> parent,
              std::shared_ptr<TaskWatcherHandler> handler)
      : id_(id),
        taskIDs_(std::move(task_ids)),
        parent_(std::move(parent)),
        handler_(std::move(handler)) {}

  uint64_t ID() const { return id_; }
  Result<void> Close() override;

 private:
  friend class taskWatcherCollection;
  const uint64_t id_;
  const std::vector<std::string> taskIDs_;
  const std::weak_ptr<taskWatcherCollection> parent_;
  const std::shared_ptr<TaskWatcherHandler> handler_;
};

class taskWatcherCollection : public std::enable_shared_from_this<taskWatcherCollection> {
 public:
  // Watcher ids start at 1 and are never reused.
  static std::shared_ptr<taskWatcherCollection> New();

  // Registers a new watcher of `task_id`; never fails.
  Result<std::shared_ptr<TaskWatcher>> add(const std::string& task_id,
                                           std::shared_ptr<TaskWatcherHandler> handler);
  // Removes `w` from the task's list when it is there.
  void rm(const std::string& task_id, const TaskWatcher* w);

  void handleMetricCollected(const std::string& task_id, const plugin::Metrics& metrics);
  void handleTaskStarted(const std::string& task_id);
  void handleTaskStopped(const std::string& task_id);
  void handleTaskEnded(const std::string& task_id);
  void handleTaskDisabled(const std::string& task_id, const std::string& reason);

 private:
  taskWatcherCollection() = default;
  template <typename F>
  void deliver(const std::string& task_id, const char* message, F call);

  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<TaskWatcher>>> coll_;
  uint64_t tIDCounter_ = 1;
};

}  // namespace zelk::scheduler
