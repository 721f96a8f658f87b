// The scheduler's task: one schedule plus the task's own copy of a workflow, fired again and
// again by a thread of its own, with its state, counters and failure policy. Everything outside
// the scheduler sees it through the core::task::Task view.
//
//   auto t = newTask(schedule, workflow, manager, controller, bus, options, make_proxy, {});
//   if (auto errs = (*t)->AttachPlugins(); errs.empty()) (*t)->Spin();   // Spinning, firing
//   ...
//   (*t)->Stop();           // Stopping; the firing thread sets Stopped and emits TaskStopped
//   (*t)->DetachPlugins();  // emits one "Scheduler.PluginUnsubscribed" per dependency group
//   (*t)->Kill();           // waits at most the kill time-out for the firing thread
//
// States: Stopped -> Spin -> Spinning <-> Firing (per firing) -> Stopped (a stop), Ended (the
// schedule ended) or Disabled (a schedule error, the failure policy, the end of a stream); a
// Disabled task must be enabled (Stopped) before it starts again.
//
// The firing thread owns a share of the task, so it may outlive Kill's bound and the task's
// removal; the task shares its work manager, controllers and event bus the same way. Lock order:
// mu_ before stateMu_ before fieldsMu_ (taken together only by ReadListView); failureMutex_
// stands alone. A stop is seen at once while the thread waits
// for its schedule or its stream; a firing in progress is never interrupted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/plugin/types.h"
#include "core/serror/serror.h"
#include "core/task/task.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"
#include "pkg/log/log.h"
#include "pkg/schedule/schedule.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"
#include "scheduler/job.h"
#include "scheduler/plugin/controls.h"
#include "scheduler/plugin/plugins_controller.h"
#include "scheduler/plugin/walk.h"
#include "scheduler/work_manager.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::scheduler {

using core::task::TaskState;

// The task's fixed waits, shortened by tests.
struct taskTimings {
  // How long Kill waits for the firing thread.
  std::chrono::nanoseconds killTimeout = std::chrono::seconds(8);
  // The pause before a stream whose setup failed is asked for again.
  std::chrono::nanoseconds streamRetryPause = std::chrono::seconds(10);
  // The pause before a stream that ended in an error or soon after it opened is asked for
  // again: the first such end waits streamRestartPause, each further one in a row twice the
  // pause before, up to streamRestartPauseMax. A stream that lasted streamRanWell starts the
  // pauses again from the first.
  std::chrono::nanoseconds streamRestartPause = std::chrono::milliseconds(500);
  std::chrono::nanoseconds streamRestartPauseMax = std::chrono::seconds(30);
  std::chrono::nanoseconds streamRanWell = std::chrono::seconds(10);
  // How long a start waits for the plugins of the task's last run to be detached.
  std::chrono::nanoseconds detachWait = std::chrono::seconds(8);
};

// The failure policy's per-type counts of a version-2 task: plugin type -> consecutive failures.
using failuresPerType = std::map<core::plugin::PluginType, int64_t>;

class task final : public core::task::Task, public std::enable_shared_from_this<task> {
 public:
  static constexpr std::chrono::nanoseconds kDefaultDeadlineDuration = std::chrono::seconds(55);
  static constexpr std::chrono::nanoseconds kDefaultReattachOnFailureInterval =
      std::chrono::seconds(30);
  static constexpr int64_t kReattachOnFailureCount = 3;

  // Use newTask.
  task(std::string id, std::shared_ptr<pkg::schedule::Schedule> schedule,
       workflow::SchedulerWorkflow workflow, std::shared_ptr<managesWork> manager,
       std::shared_ptr<plugin::PluginsController> controller,
       std::shared_ptr<pkg::gomit::Emitter> emitter, taskTimings timings);
  task(const task&) = delete;
  task& operator=(const task&) = delete;

  // The Task view.
  pkg::timefmt::TimePoint CreationTime() const override { return creationTime_; }
  std::chrono::nanoseconds DeadlineDuration() const override;
  uint64_t FailedCount() const override { return failedRuns_.load(); }
  std::string GetMasterID() const override;
  std::string GetName() const override;
  std::chrono::nanoseconds GetReattachOnFailureInterval() const override;
  int64_t GetStopOnFailure() const override;
  uint64_t HitCount() const override { return hitCount_.load(); }
  std::string ID() const override;
  std::string LastFailureMessage() const override;
  pkg::timefmt::TimePoint LastRunTime() const override;
  std::chrono::nanoseconds MaxCollectDuration() const override;
  int64_t MaxMetricsBuffer() const override { return maxMetricsBuffer_.load(); }
  uint64_t MissedCount() const override { return missedIntervals_.load(); }
  // The name, master id and state under their locks at once (mu_, then stateMu_ and fieldsMu_),
  // the rest from their atomics; the texts are assigned into `out`'s storage.
  void ReadListView(core::task::ListView& out) const override;
  std::shared_ptr<pkg::schedule::Schedule> Schedule() const override { return schedule_; }
  void SetDeadlineDuration(std::chrono::nanoseconds d) override;
  void SetID(std::string id) override;
  void SetMasterID(std::string id) override;
  void SetMaxCollectDuration(std::chrono::nanoseconds d) override;
  void SetMaxMetricsBuffer(int64_t n) override { maxMetricsBuffer_.store(n); }
  void SetName(std::string name) override;
  void SetReattachOnFailureInterval(std::chrono::nanoseconds d) override;
  void SetStopOnFailure(int64_t limit) override;
  void SetWMap(std::shared_ptr<const wfconfig::v1::WorkflowMap> wmap) override;
  TaskState State() const override;
  workflow::TaskVersion Version() const override { return workflow_.Version; }
  std::shared_ptr<const wfconfig::v1::WorkflowMap> WMap() const override;

  // Inside the scheduler.

  // Writes the state; the caller holds mu_ (except while the task is made).
  void SetState(TaskState s);
  // From Stopped or Ended: Spinning, and the firing thread starts ("stream" for the streaming
  // schedule, else "spin"). In any other state nothing happens. Resets LastRunTime in every
  // state. Fails only when no thread can be started; the state is then as it was.
  Result<void> Spin();
  // Spinning or Firing: Stopping, and the firing thread is told to end. Returns at once.
  void Stop();
  // Ends the firing thread (a Spinning or Firing task becomes Disabled) and waits for it at most
  // the kill time-out.
  void Kill();
  // Disabled becomes Stopped; any other state gives "Task must be disabled".
  Result<void> Enable();
  // Attaches every dependency group through its controller. A group that fails detaches the
  // groups attached before it; the errors of both come back. A lone "no plugins matched given
  // action criteria" is no failure.
  core::serror::ZelkErrors AttachPlugins();
  // Whether the workflow's plugins are loaded: set once they were loaded for the task, cleared by
  // DetachPlugins, which lets a version-2 plugin instance go with its last task. A start of a task
  // whose plugins are not loaded loads them again first.
  bool PluginsLoaded() const;
  void SetPluginsLoaded(bool loaded);
  const workflow::SchedulerWorkflow& Workflow() const { return workflow_; }
  // Detaches every dependency group; every group is tried, and one "Scheduler.PluginUnsubscribed"
  // per group is emitted after the detaching, the last group's first.
  core::serror::ZelkErrors DetachPlugins();
  // Waits at most the detach wait for the plugins attached by the last successful
  // AttachPlugins to be detached; at once when none are attached. A run's end (stopped, ended,
  // disabled) is only heard of by the scheduler's event handler, which detaches the plugins on a
  // thread of its own: a start that came first would find them attached still. A wait is logged
  // on `lg` (debug), and a wait that ran out too (warning).
  void WaitDetached(const pkg::log::Entry& lg) const;
  // Records one failure (`errors` is not empty): the count, the last error's text and `type`.
  void RecordFailure(const std::vector<Error>& errors, core::plugin::PluginType type);

  // The task's registry of controllers by node target.
  const plugin::Controls& controls() const { return controls_; }
  const std::shared_ptr<managesWork>& manager() const { return manager_; }
  bool IsStreaming() const { return isStream_; }
  // The task's log entry: "_module" = "scheduler-task", "task-id", "task-name".
  pkg::log::Entry Log() const;

 private:
  friend Result<std::shared_ptr<task>> newTask(std::shared_ptr<pkg::schedule::Schedule>,
                                               workflow::SchedulerWorkflow,
                                               std::shared_ptr<managesWork>,
                                               std::shared_ptr<plugin::PluginsController>,
                                               std::shared_ptr<pkg::gomit::Emitter>,
                                               const std::vector<core::task::TaskOption>&,
                                               const plugin::ControlProxyMaker&, taskTimings);

  // The dependency groups: the empty target with the workflow's requested metrics, then every
  // node by its target.
  plugin::depGroupMap groups() const;
  // The failure policy after a failed firing; true: the firing thread must end.
  bool tooManyFailures(const pkg::log::Entry& lg, int64_t& consecutive, failuresPerType& perType);
  // Attaches the plugins of `types` again through the task's own controller; with a failure
  // limit set, a failing group disables the task ("Task disabled due to consecutive failures").
  Result<void> reload(const std::vector<core::plugin::PluginType>& types);
  // Disabled, with "Scheduler.TaskDisabled" ("Task disabled with error: <reason>").
  void disable(const std::string& reason);
  // detached_, read under its lock.
  pkg::sync::Signal detachedSignal() const;

  // The firing thread of scheduled tasks and its parts (spin.cc).
  void spin(pkg::sync::Context ctx, pkg::sync::Signal ended);
  std::optional<pkg::schedule::Response> waitForSchedule(const pkg::sync::Context& ctx);
  void run();
  // The firing thread of streaming tasks.
  void stream(pkg::sync::Context ctx, pkg::sync::Signal ended);
  // Runs the process and publish nodes of one streamed batch and waits for them; false when `ctx`
  // (the stream's run) ended first.
  bool runStreamWorkflow(plugin::Metrics batch, const pkg::sync::Context& ctx);
  // Stopped after a cancellation, then "Scheduler.TaskStopped".
  void stoppedByCancel(const pkg::log::Entry* lg);
  void emit(std::shared_ptr<const pkg::gomit::EventBody> body) const;
  bool isVersion2() const { return workflow_.Version == workflow::TaskVersion::kPluginsV2; }

  // Serialises state changes; guards name_, stopOnFailure_, killFn_ and spinEnded_.
  mutable std::shared_mutex mu_;
  TaskState state_ = TaskState::kStopped;
  mutable std::shared_mutex stateMu_;
  // id_, masterID_ and wmap_ are set while the task is made; they take a lock of their own so
  // that a late setter never races a reader.
  mutable std::mutex fieldsMu_;
  std::string id_;
  std::string masterID_;
  std::string name_;
  pkg::sync::CancelFunc killFn_;
  // Closed when the current firing thread ended; closed while none runs.
  pkg::sync::Signal spinEnded_;
  // Open from a successful AttachPlugins to the next DetachPlugins; closed while nothing is
  // attached. Guarded by attachMu_, as is pluginsLoaded_.
  mutable std::mutex attachMu_;
  pkg::sync::Signal detached_;
  bool pluginsLoaded_ = false;
  const std::shared_ptr<pkg::schedule::Schedule> schedule_;
  workflow::SchedulerWorkflow workflow_;
  std::shared_ptr<const wfconfig::v1::WorkflowMap> wmap_;
  const pkg::timefmt::TimePoint creationTime_;
  // Nanoseconds since the epoch; kZeroTime's count when the task has not fired since its start.
  std::atomic<int64_t> lastFireTime_;
  const std::shared_ptr<managesWork> manager_;
  const std::shared_ptr<plugin::PluginsController> pluginsController_;
  std::atomic<int64_t> deadlineDuration_{kDefaultDeadlineDuration.count()};
  std::atomic<uint64_t> hitCount_{0};
  std::atomic<uint64_t> missedIntervals_{0};
  mutable std::mutex failureMutex_;
  std::atomic<uint64_t> failedRuns_{0};
  std::string lastFailureMessage_;
  pkg::timefmt::TimePoint lastFailureTime_;
  core::plugin::PluginType lastFailurePluginType_ = core::plugin::PluginType::kCollector;
  int64_t stopOnFailure_ = -1;
  const int64_t reattachOnFailureCount_ = kReattachOnFailureCount;
  std::atomic<int64_t> reattachOnFailureInterval_{kDefaultReattachOnFailureInterval.count()};
  const std::shared_ptr<pkg::gomit::Emitter> eventEmitter_;
  plugin::Controls controls_;
  const bool isStream_;
  std::atomic<int64_t> maxCollectDuration_{0};
  std::atomic<int64_t> maxMetricsBuffer_{0};
  const taskTimings timings_;
};

// A new Stopped task with a random id, the default name "Task-<first group of the id>",
// `schedule` (which must be the task's own), the workflow (whose EventEmitter becomes `emitter`)
// and a registry that maps the empty target to `controller` and every "host:port" node target to a
// proxy of `make_proxy`; then `options` are applied in order. A bad target fails and makes no task.
Result<std::shared_ptr<task>> newTask(std::shared_ptr<pkg::schedule::Schedule> schedule,
                                      workflow::SchedulerWorkflow workflow,
                                      std::shared_ptr<managesWork> manager,
                                      std::shared_ptr<plugin::PluginsController> controller,
                                      std::shared_ptr<pkg::gomit::Emitter> emitter,
                                      const std::vector<core::task::TaskOption>& options,
                                      const plugin::ControlProxyMaker& make_proxy,
                                      taskTimings timings = {});

// The tree walk of a firing: submits one process job per process node and one publish job per
// publish node, all children of `parent`, side by side, and returns when all of them and their
// whole subtrees are done. Failures reach the task through RecordFailure.
void workJobs(const workflow::ProcessNodes& processNodes,
              const workflow::PublishNodes& publishNodes, const std::shared_ptr<task>& t,
              const std::shared_ptr<job>& parent);

// The scheduler's log contexts.
const pkg::log::Entry& SchedulerLog();  // "_module" = "scheduler"

}  // namespace zelk::scheduler
