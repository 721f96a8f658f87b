// The scheduler: the daemon module "scheduler". It owns every task, the work manager whose
// queues and workers run the jobs of each firing, the task watchers and an event bus of its own
// on which tasks report what happens to them. It reaches plugins only through the plugins
// controller of each task version (and, per task, control proxies for nodes of other daemons).
//
//   auto s = New(config, {.makeProxy = controlproxy_maker});
//   s->AddPluginsController(control_v1, 1);
//   s->AddPluginsController(control_v2, 2);
//   s->AddTasksAutoloadPaths(task_files);
//   s->BindEventsChannel(channel);
//   s->Start();                        // "MetricManager is not set." without a controller
//   s->Autoload();                     // returns once every file's thread is started
//   auto made = s->CreateTask(schedule, workflow, /*start=*/true, options);
//   ...
//   s->Stop();                         // every task stopped, detached and killed
//
// Only a started scheduler creates tasks; the other task operations work in both states. Every
// operation may be called from any thread. Threads that may outlive a stop (firing threads,
// autoload threads, event deliveries) share ownership of what they use, so the scheduler is
// always held by std::shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/events/pubsub_channel.h"
#include "core/module/module.h"
#include "core/serror/serror.h"
#include "core/task/task.h"
#include "core/task_details.h"
#include "mgmt/rest/api/tasks.h"
#include "pkg/errors/errors.h"
#include "pkg/schedule/schedule.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"
#include "scheduler/config.h"
#include "scheduler/event_bus.h"
#include "scheduler/plugin/plugins_controller.h"
#include "scheduler/plugin/walk.h"
#include "scheduler/task.h"
#include "scheduler/task_collection.h"
#include "scheduler/watcher.h"
#include "scheduler/work_manager.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::scheduler {

// The error topics of the daemon's publish/subscribe channel that holtc reads.
inline constexpr std::string_view kTopicNewTask = "error.scheduler.newTask";
inline constexpr std::string_view kTopicStartTask = "error.scheduler.StartTask";

// What the start-up hands the scheduler besides its section; tests shorten the waits.
struct schedulerParameters {
  // Makes the control proxy of a "host:port" node target; without it such targets have no
  // controller and their tasks cannot be made.
  plugin::ControlProxyMaker makeProxy;
  // The tasks' fixed waits (Kill's 8 s, the stream's 10 s pause).
  taskTimings timings;
  // The unit of the delays between autoload attempts (0, 20, 40, ... up to 320 units).
  std::chrono::nanoseconds autoloadDelayUnit = std::chrono::seconds(1);
};

// It is also the REST API's task manager (api::Tasks, which holds core::task::TaskCreator).
class scheduler final : public core::module::coreModule,
                        public mgmt::rest::api::Tasks,
                        public std::enable_shared_from_this<scheduler> {
 public:
  // Use New.
  scheduler(Config config, schedulerParameters params);
  ~scheduler() override;
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  // The module contract.

  // Gives every task file its own thread, which creates and starts the file's tasks and tries
  // again after a growing delay until it succeeds, the attempts limit is reached or the
  // scheduler stops. Returns once the threads are started.
  void Autoload() override;
  void BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) override;
  std::string Name() const override { return "scheduler"; }
  // Starts the work manager and the handling of the scheduler's events. Fails with "MetricManager
  // is not set." when no plugins controller is registered, and then changes nothing.
  Result<> Start() override;
  // Ends the autoload threads, stops, detaches and kills every task and stops the work manager.
  void Stop() override;

  // Wiring, before Start.

  // The controller of task `version` (0 and below count as 1), replacing an earlier one.
  void AddPluginsController(std::shared_ptr<plugin::PluginsController> controller, int64_t version);
  void AddTasksAutoloadPaths(const std::vector<std::string>& paths);

  // Tasks.

  // Makes a task of `schedule` (the task gets a copy of its own) and `workflow`, loads and
  // validates its plugins group by group, files it and, when `start`, starts it. On failure no
  // task remains and the errors (at least one) come back.
  core::task::CreatedTask CreateTask(std::shared_ptr<pkg::schedule::Schedule> schedule,
                                     workflow::SchedulerWorkflow workflow, bool start,
                                     const std::vector<core::task::TaskOption>& options) override;
  // Every task, or those whose id, master id or name contains one of `filters`.
  std::map<std::string, std::shared_ptr<core::task::Task>> GetTasks(
      const std::vector<std::string>& filters = {}) const override;
  // Every task in id order, from the task table's shared snapshot: no copy a call.
  void VisitTasks(const mgmt::rest::api::TaskVisitor& fn) const override;
  // "Task not found: ID(<id>)" when there is no such task, here and below.
  Result<std::shared_ptr<core::task::Task>> GetTask(const std::string& id) const override;
  // Attaches the task's plugins and starts it. Refused when it is Disabled ("Task is disabled.
  // Cannot be started."), running ("Task is already running.") or still stopping ("Task is
  // stopping. Cannot be started.").
  core::serror::ZelkErrors StartTask(const std::string& id) override;
  // Asks a running task to stop; returns at once.
  core::serror::ZelkErrors StopTask(const std::string& id) override;
  // A Disabled task becomes Stopped ("Task must be disabled" otherwise).
  Result<std::shared_ptr<core::task::Task>> EnableTask(const std::string& id) override;
  // Removes a task that does not run ("Task must be stopped" otherwise). With `running_allowed`
  // a running task is stopped first and the call returns once it has stopped and its plugins
  // are detached.
  Result<void> RemoveTask(const std::string& id, bool running_allowed) override;
  // Registers `handler` for the task's events until the returned watcher is closed.
  Result<std::shared_ptr<TaskWatcherCloser>> WatchTask(
      const std::string& id, std::shared_ptr<TaskWatcherHandler> handler) override;
  // What the controller of task version 2 knows of the task.
  Result<std::shared_ptr<const core::TaskDetails>> TaskDetails(
      const std::string& id) const override;

  // The scheduler's reaction to its own events (registered as "scheduler" while started).
  void HandleGomitEvent(const pkg::gomit::Event& e);

  // The scheduler's event bus; tests register recorders on it.
  const std::shared_ptr<eventBus>& EventManager() const { return eventManager_; }

 private:
  Result<std::shared_ptr<task>> getTask(const std::string& id) const;
  std::shared_ptr<plugin::PluginsController> controllerOf(workflow::TaskVersion v) const;
  void publish(std::string_view topic, const core::events::Messageable& m) const;
  // One task file's thread and one attempt of it (autoload.cc).
  void autoDiscoverTasks(core::task::TaskCreator* creator);
  bool makeAutoDiscover(int64_t attempt, int64_t delay, const pkg::log::Entry& lg,
                        const std::string& path, core::task::TaskCreator* creator,
                        const pkg::sync::Signal& kill);

  const Config config_;
  const schedulerParameters params_;
  const std::shared_ptr<workManager> workManager_;
  taskCollection tasks_;
  int state_ = 0;  // 0 stopped, 1 started; guarded by startStopMux_
  const std::shared_ptr<eventBus> eventManager_;
  mutable std::mutex channelMu_;
  std::shared_ptr<core::events::PubSubChannel> eventsChannel_;
  const std::shared_ptr<taskWatcherCollection> taskWatcherColl_;
  // Written before Start, only read afterwards.
  std::map<int64_t, std::shared_ptr<plugin::PluginsController>> pluginsController_;
  std::vector<std::string> autoloadTaskFiles_;
  pkg::sync::Signal killChan_;  // guarded by startStopMux_
  pkg::sync::WaitGroup wg_;
  mutable std::shared_mutex startStopMux_;
  // The bus's handler "scheduler"; it refers back to this scheduler weakly.
  std::shared_ptr<pkg::gomit::Handler> handler_;
};

// A stopped scheduler: a work manager of `config`'s sizes, no tasks, no controllers, an event
// bus without handlers and a publish/subscribe channel that drops everything until bound.
std::shared_ptr<scheduler> New(Config config, schedulerParameters params = {});

// The scheduler's own error texts.
inline constexpr std::string_view kTaskNotFound = "Task not found";

}  // namespace zelk::scheduler
