// The task as every other part of the daemon sees it: the Task view (read-only values plus the
// setters that task options use), its state TaskState, the options that change a task
// (TaskOption), and the task creation that the manifest reader, the REST API and holtc go
// through (TaskCreator, TaskErrors). The scheduler implements all of them.
//
//   CreatedTask made = creator->CreateTask(schedule, workflow, /*start=*/true,
//                                          {SetTaskName("web")});
//   if (made.errors && !made.errors->Errors().empty()) ...   // nothing was created
//   made.task->GetName();                                     // "web"
//
// Every operation of a Task may be called from any thread; the scheduler's task guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/schedule/schedule.h"
#include "pkg/timefmt/timefmt.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::scheduler::wfconfig::v1 {
struct WorkflowMap;
}  // namespace zelk::scheduler::wfconfig::v1

namespace zelk::core::task {

enum class TaskState : int {
  kDisabled = -1,  // stopped by the failure policy, a schedule error or the end of a stream
  kStopped = 0,    // created or stopped; can start
  kSpinning = 1,   // running, waiting for the schedule
  kFiring = 2,     // running one firing
  kEnded = 3,      // the schedule has ended; can start again
  kStopping = 4,   // stop requested, the firing thread not yet gone
};

// "Disabled", "Stopped", "Running" (for both Spinning and Firing), "Ended", "Stopping"; empty for
// any other value.
std::string_view String(TaskState s);

class Task;

// What a task list shows of one task, read at once by Task::ReadListView. A view kept from one
// read to the next keeps its texts' storage.
struct ListView {
  std::string name;
  std::string master_id;
  std::chrono::nanoseconds deadline{0};
  pkg::timefmt::TimePoint creation_time;
  pkg::timefmt::TimePoint last_run_time;
  uint64_t hit_count = 0;
  uint64_t missed_count = 0;
  TaskState state = TaskState::kStopped;
};

// Applies one setting to a task and returns the option that puts the previous value back. A
// default-made option is null: it does nothing and gives a null option.
class TaskOption {
 public:
  using Fn = std::function<TaskOption(Task&)>;

  TaskOption() = default;
  explicit TaskOption(Fn fn) : fn_(std::move(fn)) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }
  TaskOption operator()(Task& t) const { return fn_ ? fn_(t) : TaskOption(); }

 private:
  Fn fn_;
};

class Task {
 public:
  virtual ~Task() = default;

  virtual pkg::timefmt::TimePoint CreationTime() const = 0;
  // How long a submitted job may wait before it is overdue.
  virtual std::chrono::nanoseconds DeadlineDuration() const = 0;
  virtual uint64_t FailedCount() const = 0;
  // The id shared by the tasks made from one manifest; empty otherwise.
  virtual std::string GetMasterID() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::chrono::nanoseconds GetReattachOnFailureInterval() const = 0;
  // The consecutive-failure limit; -1: none.
  virtual int64_t GetStopOnFailure() const = 0;
  virtual uint64_t HitCount() const = 0;
  // A random UUID in its text form.
  virtual std::string ID() const = 0;
  virtual std::string LastFailureMessage() const = 0;
  // The start of the current or last firing; kZeroTime when none since the last start or stop.
  virtual pkg::timefmt::TimePoint LastRunTime() const = 0;
  virtual std::chrono::nanoseconds MaxCollectDuration() const = 0;
  virtual int64_t MaxMetricsBuffer() const = 0;
  virtual uint64_t MissedCount() const = 0;
  // Fills `out` with what the getters of its fields give. This one calls them one by one; a task
  // that guards its fields overrides it to read them as one consistent record.
  virtual void ReadListView(ListView& out) const;
  // Applies `options` in order and returns what the last one returned (the option that restores
  // its previous value); a null option when none was given.
  TaskOption Option(const std::vector<TaskOption>& options) {
    TaskOption last;
    for (const auto& o : options) last = o(*this);
    return last;
  }
  virtual std::shared_ptr<pkg::schedule::Schedule> Schedule() const = 0;
  virtual void SetDeadlineDuration(std::chrono::nanoseconds d) = 0;
  virtual void SetID(std::string id) = 0;
  virtual void SetMasterID(std::string id) = 0;
  virtual void SetMaxCollectDuration(std::chrono::nanoseconds d) = 0;
  virtual void SetMaxMetricsBuffer(int64_t n) = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetReattachOnFailureInterval(std::chrono::nanoseconds d) = 0;
  virtual void SetStopOnFailure(int64_t limit) = 0;
  // The manifest's workflow map, kept for display only.
  virtual void SetWMap(std::shared_ptr<const scheduler::wfconfig::v1::WorkflowMap> wmap) = 0;
  virtual TaskState State() const = 0;
  // The version of the task's workflow.
  virtual scheduler::workflow::TaskVersion Version() const = 0;
  virtual std::shared_ptr<const scheduler::wfconfig::v1::WorkflowMap> WMap() const = 0;
};

// The errors of a failed task creation.
class TaskErrors {
 public:
  virtual ~TaskErrors() = default;
  virtual serror::ZelkErrors Errors() const = 0;
};

// What CreateTask gives: the task, or errors (a list holding at least one) and no task.
struct CreatedTask {
  std::shared_ptr<Task> task;
  std::shared_ptr<TaskErrors> errors;
};

// Task creation as the manifest reader uses it.
class TaskCreator {
 public:
  virtual ~TaskCreator() = default;
  // Creates a task firing on `schedule` (which becomes the task's own) through its own copy of
  // `workflow`, applies `options` in order and, when `start`, starts it.
  virtual CreatedTask CreateTask(std::shared_ptr<pkg::schedule::Schedule> schedule,
                                 scheduler::workflow::SchedulerWorkflow workflow, bool start,
                                 const std::vector<TaskOption>& options) = 0;
  // Removes a task; with `running_allowed` a running task is stopped first, else refused.
  virtual Result<void> RemoveTask(const std::string& id, bool running_allowed) = 0;
};

}  // namespace zelk::core::task
