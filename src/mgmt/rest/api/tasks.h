// Tasks: what the REST API asks of the task manager (the scheduler): creating tasks from
// manifests, listing and reading them, starting, stopping, enabling and removing them, the
// per-plugin details of a task, and watching one task's collections and state changes.
//
//   api::Tasks& tasks = *scheduler;                     // bound by the daemon's start-up
//   auto created = core::task_manifest::CreateTasksFromContent(body, start, &tasks);
//   if (auto errs = tasks.StartTask(id); !errs.empty()) return Answer(errs[0]);
//   auto closer = tasks.WatchTask(id, handler);         // handler->CatchCollection(...) ...
//   (*closer)->Close();                                 // nothing arrives once Close returned
//
// Every operation that names a task fails with "Task not found: ID(<id>)" when no task has the
// id. Calls come from the REST server's request threads, several at once. Watch handlers are
// called while the scheduler holds the one lock of all its watchers: a handler only hands the
// event to a queue of its own and returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/serror/serror.h"
#include "core/task/task.h"
#include "core/task_details.h"
#include "pkg/errors/errors.h"
#include "scheduler/watcher.h"

namespace zelk::mgmt::rest::api {

// Tasks by their ids.
using TaskMap = std::map<std::string, std::shared_ptr<core::task::Task>>;
// Called with each task's id and the task.
using TaskVisitor = std::function<void(const std::string& id, const core::task::Task& task)>;

// The operations in this order: CreateTask and RemoveTask (of core::task::TaskCreator, so a
// manifest reader creates through this view), EnableTask, GetTask, GetTasks, VisitTasks,
// StartTask, StopTask, TaskDetails, WatchTask.
class Tasks : public core::task::TaskCreator {
 public:
  ~Tasks() override = default;

  // A Disabled task becomes Stopped; "Task must be disabled" for any other task.
  virtual Result<std::shared_ptr<core::task::Task>> EnableTask(const std::string& id) = 0;
  virtual Result<std::shared_ptr<core::task::Task>> GetTask(const std::string& id) const = 0;
  // Every task when `filters` is empty, else each task whose id, master id or name contains one
  // of them.
  virtual TaskMap GetTasks(const std::vector<std::string>& filters = {}) const = 0;
  // Calls `fn` for every task in id order, the tasks GetTasks() gives, without copying the table
  // where the task manager can. A task manager may call it while it holds a lock of its own: `fn`
  // only reads the task and calls nothing else here.
  virtual void VisitTasks(const TaskVisitor& fn) const {
    for (const auto& [id, t] : GetTasks()) fn(id, *t);
  }
  // An empty list on success; else the reasons, the first being the one to answer with.
  virtual core::serror::ZelkErrors StartTask(const std::string& id) = 0;
  virtual core::serror::ZelkErrors StopTask(const std::string& id) = 0;
  // What the version-2 plugins controller knows of the task's plugins; its own failures are
  // only logged.
  virtual Result<std::shared_ptr<const core::TaskDetails>> TaskDetails(
      const std::string& id) const = 0;
  // Delivers the task's events to `handler` until the returned closer is closed.
  virtual Result<std::shared_ptr<scheduler::TaskWatcherCloser>> WatchTask(
      const std::string& id, std::shared_ptr<scheduler::TaskWatcherHandler> handler) = 0;
};

}  // namespace zelk::mgmt::rest::api
