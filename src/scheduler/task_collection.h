// The scheduler's table of every task by id. It owns the tasks: a task leaves the daemon when it
// leaves the collection.
//
//   taskCollection tasks;
//   tasks.add(t);                // "Task has already been added" for a known id
//   tasks.Get(id);               // null when absent
//   tasks.remove(t);             // "Task must be stopped" unless Stopped, Disabled or Ended
//   tasks.KillAll();             // the scheduler's stop: every task stopped, detached, killed
//
// One mutex guards the table for every operation; KillAll holds it while it waits for the tasks,
// so lookups made meanwhile (by event handlers reacting to the detaching) wait until it is done.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "scheduler/task.h"

namespace zelk::scheduler {

class taskCollection {
 public:
  // The task stored under `id`; null when absent.
  std::shared_ptr<task> Get(const std::string& id) const;
  Result<void> add(std::shared_ptr<task> t);
  // Refuses a task that is absent ("Task not found") or Spinning, Firing or Stopping ("Task
  // must be stopped").
  Result<void> remove(const std::shared_ptr<task>& t);
  // A copy of the table; later changes do not show in it.
  std::map<std::string, std::shared_ptr<task>> Table() const;
  // The table in id order as it was after its last change, shared by every reader until the
  // next add or remove; a snapshot taken before a removal keeps its task until it is dropped.
  using Snapshot = std::vector<std::pair<std::string, std::shared_ptr<task>>>;
  std::shared_ptr<const Snapshot> Shared() const;
  // Stops every task, then detaches and kills each on a thread of its own, and waits for all;
  // each kill waits at most its task's kill time-out. The tasks stay in the table.
  void KillAll();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<task>> table_;
  // Made by Shared from table_, dropped by add and remove; guarded by mu_.
  mutable std::shared_ptr<const Snapshot> shared_;
};

}  // namespace zelk::scheduler
