/*
 * Creates, starts, stops, watches and removes tasks that run a workflow on a schedule. Creating a
 * task clones and validates its schedule, loads its plugins through the controller registered for
 * the workflow's version, validates each group of nodes and only then files the task in tasks_.
 * What happens to a task later comes back over the event bus, where HandleGomitEvent detaches the
 * plugins of a finished task before its watchers are told. state_ is guarded by startStopMux_:
 * Start and Stop take it exclusively, CreateTask shares it for its whole run. At least one plugins
 * controller must be added before Start, which otherwise refuses.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/events/error/messages.h"
#include "core/plugin/types.h"
#include "core/scheduler_event/scheduler_event.h"
#include "pkg/schedule/cron_schedule.h"
#include "pkg/schedule/streaming.h"
#include "pkg/schedule/windowed.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/channel.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;
namespace ev = core::scheduler_event;
namespace serror = core::serror;
using core::plugin::PluginType;

// The bus's handler "scheduler": hands events to the scheduler while it exists, without keeping
// it alive (the scheduler owns the bus).
class schedulerHandler final : public pkg::gomit::Handler {
 public:
  explicit schedulerHandler(std::weak_ptr<scheduler> s) : s_(std::move(s)) {}
  void HandleGomitEvent(const pkg::gomit::Event& e) override {
    // The locked pointer keeps the scheduler alive until this event is handled. Once the scheduler
    // is gone, lock() yields null and the event is dropped.
    if (auto s = s_.lock()) s->HandleGomitEvent(e);
  }

 private:
  std::weak_ptr<scheduler> s_;
};

// The one-shot handler of one removal of a running task: acts on an unsubscription event of that
// task once the task no longer runs.
class deferredTaskRemovalHandler final : public pkg::gomit::Handler {
 public:
  deferredTaskRemovalHandler(std::string task_id, std::function<void()> fn)
      : taskID_(std::move(task_id)), fn_(std::move(fn)) {}
  void HandleGomitEvent(const pkg::gomit::Event& e) override {
    // The namespace has to be compared first: the body is cast statically on the next line, and
    // that cast is only valid for this event type.
    if (e.Namespace() != ev::PluginsUnsubscribedEvent::kNamespace) return;
    if (static_cast<const ev::PluginsUnsubscribedEvent&>(*e.Body).TaskID != taskID_) return;
    // Nothing here limits the callback to one run. The callback that RemoveTask passes in does
    // that itself, with its claimed flag and by unregistering this handler.
    fn_();
  }

 private:
  const std::string taskID_;
  const std::function<void()> fn_;
};

// Carries the errors of a failed CreateTask to the caller. It holds its own list, so errors
// gathered after it was built don't show up in it.
class taskErrors final : public core::task::TaskErrors {
 public:
  explicit taskErrors(serror::ZelkErrors errs) : errs_(std::move(errs)) {}
  serror::ZelkErrors Errors() const override { return errs_; }

 private:
  serror::ZelkErrors errs_;
};

// A field-carrying error without fields around `err`; an error that already came from one keeps
// its text.
serror::ZelkErrorPtr AsZelk(const Error& err) {
  if (err.Kind() == serror::kKind) return serror::New(Error(err.Text()));
  return serror::New(err);
}
serror::ZelkErrorPtr AsZelk(std::string text) { return serror::New(Error(std::move(text))); }

// "error[0]", "error[1]", ... with each error's text on one line.
log::Entry buildErrorsLog(const serror::ZelkErrors& errs, log::Entry lg) {
  // With returns the extended entry, so its result has to be assigned back or the field would be
  // lost. A null error is kept as an empty text, so the index in the key still matches the
  // position in the list.
  for (size_t i = 0; i < errs.size(); ++i) {
    lg = lg.With(fmt::format("{}[{}]", "error", i),
                 pkg::stringutils::SanitizeString(errs[i] ? errs[i]->Error() : std::string()));
  }
  return lg;
}

// For the id "abc" the text is kTaskNotFound followed by ": ID(abc)".
Error TaskNotFound(const std::string& id) { return Errorf("{}: ID({})", kTaskNotFound, id); }

// A stopping task still counts as running, because its firing thread has not ended yet. RemoveTask
// relies on this to wait for the end of a stop that someone else began.
bool Running(TaskState s) {
  return s == TaskState::kSpinning || s == TaskState::kFiring || s == TaskState::kStopping;
}

// Gives the text for the "schedule_type" field of the errors built in ScheduleChecks. A schedule
// that is none of the three known types gets the general name at the end.
std::string ScheduleTypeName(const pkg::schedule::Schedule& s) {
  if (dynamic_cast<const pkg::schedule::StreamingSchedule*>(&s) != nullptr) {
    return "*schedule.StreamingSchedule";
  }
  if (dynamic_cast<const pkg::schedule::WindowedSchedule*>(&s) != nullptr) {
    return "*schedule.WindowedSchedule";
  }
  if (dynamic_cast<const pkg::schedule::CronSchedule*>(&s) != nullptr) {
    return "*schedule.CronSchedule";
  }
  return "*schedule.Schedule";
}

constexpr std::string_view kIncompatible = "Plugin is incompatible with the tasks schedule type.";

// The checks CreateTask hands to Validate: each sees the collectors that serve the requested
// metrics.
std::vector<core::SubscribedPluginAssert> ScheduleChecks(bool streaming,
                                                         const std::string& schedule_type) {
  // The schedule type is captured by value, and the checks below capture this lambda by value too,
  // because they are returned and called after this function's locals are gone.
  auto incompatible = [schedule_type](const core::SubscribedPlugin& p) {
    return serror::New(Error(std::string(kIncompatible)),
                       serror::Fields{{"plugin_name", p.Name()},
                                      {"plugin_type", p.TypeName()},
                                      {"schedule_type", schedule_type}});
  };
  // A streaming schedule needs two checks: the collectors must all be streaming ones, and there
  // may be at most one. The other schedules need just the reverse of the first and put no limit on
  // the number.
  if (streaming) {
    core::SubscribedPluginAssert notStreaming =
        [incompatible](const core::SubscribedPlugins& plugins) -> serror::ZelkErrorPtr {
      for (const auto& p : plugins) {
        // The check stops at the first collector that doesn't fit, so a single error is reported
        // even when several are of the wrong type.
        if (p->TypeName() != "streaming-collector") return incompatible(*p);
      }
      return nullptr;
    };
    core::SubscribedPluginAssert oneStream =
        [schedule_type](const core::SubscribedPlugins& plugins) -> serror::ZelkErrorPtr {
      // None or one collector passes. With two, the error carries num_of_collectors = 2.
      if (plugins.size() < 2) return nullptr;
      return serror::New(Error("Multiple streaming plugins within the same task is not supported."),
                         serror::Fields{{"num_of_collectors", static_cast<int64_t>(plugins.size())},
                                        {"schedule_type", schedule_type}});
    };
    return {notStreaming, oneStream};
  }
  core::SubscribedPluginAssert streamingOnly =
      [incompatible](const core::SubscribedPlugins& plugins) -> serror::ZelkErrorPtr {
    for (const auto& p : plugins) {
      if (p->TypeName() == "streaming-collector") return incompatible(*p);
    }
    return nullptr;
  };
  return {streamingOnly};
}

std::string VersionWord(const pkg::semverutil::Version& v) { return v.String(); }

// kNoCollector means loading stopped at the collector and no other node was tried. kNotAll means
// the collector loaded but at least one processor or publisher did not. CreateTask gives up at
// once on the first and goes on to validation on the second, while StartTask treats both as
// failure.
enum class Loaded { kAll, kNoCollector, kNotAll };

// Loads the collector of a task's workflow, then every processor and publisher of its groups,
// each through the task's controller; a node that fails is logged and the others still load.
Loaded LoadWorkflowPlugins(plugin::PluginsController& ctrl, const std::string& id,
                           const workflow::SchedulerWorkflow& wf, bool streaming,
                           const log::Entry& lg, serror::ZelkErrors& errs) {
  // The collector's type isn't part of the workflow; it follows from the schedule, so the same
  // workflow asks for a different kind of collector under a streaming schedule.
  const PluginType collectorType =
      streaming ? PluginType::kStreamingCollector : PluginType::kCollector;
  if (auto r = ctrl.LoadPlugin(id, wf.PluginName, wf.BinaryName, collectorType, wf.RuntimeKind,
                               wf.PluginVersion);
      !r) {
    errs.push_back(AsZelk(r.error()));
    buildErrorsLog(errs, lg)
        .With("plugin-name", wf.PluginName)
        .With("plugin-type", std::string(core::plugin::String(collectorType)))
        .With("plugin-runtime", std::string(core::plugin::String(wf.RuntimeKind)))
        .With("plugin-version", VersionWord(wf.PluginVersion))
        .With("task-id", id)
        .Error("Unable to load collector plugin for task");
    // Without its collector the task has nothing to process or publish, so the remaining nodes
    // aren't tried.
    return Loaded::kNoCollector;
  }
  plugin::depGroupMap groups;
  groups[""].requestedMetrics = wf.Metrics;
  // Sorts the process and publish nodes into groups by target. CreateTask builds the same grouping
  // again for validation, so both have to be derived from the workflow in the same way.
  plugin::walkWorkflowForDeps(wf.ProcessNodes, wf.PublishNodes, groups);
  Loaded loaded = Loaded::kAll;
  for (const auto& [target, group] : groups) {
    // Within a group the publishers come first and the processors follow. A node's failure doesn't
    // end the loop, so this order affects only the order of loading and of the errors.
    std::vector<std::shared_ptr<plugin::binaryPluginType>> nodes = group.subscribedPublishers;
    nodes.insert(nodes.end(), group.subscribedProcessors.begin(), group.subscribedProcessors.end());
    for (const auto& node : nodes) {
      // The node carries its type as text, while LoadPlugin wants the enum. A text that doesn't
      // convert counts as a failed node, and the loop moves on to the next one.
      auto type = core::plugin::AsPluginType(node->TypeName());
      if (!type) {
        errs.push_back(AsZelk(type.error()));
        loaded = Loaded::kNotAll;
        // errs holds all the errors so far, also those the caller put in, so each line repeats the
        // earlier ones. If two nodes fail, the first line has error[0] and the second has error[0]
        // and error[1].
        buildErrorsLog(errs, lg)
            .With("plugin-name", node->Name())
            .With("plugin-type", node->TypeName())
            .With("plugin-runtime", std::string(core::plugin::String(node->RuntimeKind())))
            .With("plugin-version", VersionWord(node->Version()))
            .With("task-id", id)
            .Error("Unable to load plugin for task");
        continue;
      }
      if (auto r = ctrl.LoadPlugin(id, node->Name(), node->BinaryName(), *type, node->RuntimeKind(),
                                   node->Version());
          !r) {
        errs.push_back(AsZelk(r.error()));
        loaded = Loaded::kNotAll;
        buildErrorsLog(errs, lg)
            .With("plugin-name", node->Name())
            .With("plugin-version", VersionWord(node->Version()))
            .With("plugin-type", node->TypeName())
            .With("task-id", id)
            .Error("Unable to load plugin for task");
      }
    }
  }
  return loaded;
}

}  // namespace

// The scheduler must be owned by a shared_ptr, since Start and RemoveTask call weak_from_this().
// Built on the stack it would give them an empty pointer, and no event would reach it.
std::shared_ptr<scheduler> New(Config config, schedulerParameters params) {
  auto s = std::make_shared<scheduler>(std::move(config), std::move(params));
  return s;
}

// config is copied into config_ and not moved, because the lambda that builds the work manager
// still reads it.
scheduler::scheduler(Config config, schedulerParameters params)
    : config_(config),
      params_(std::move(params)),
      workManager_([&] {
        const log::Entry lg = SchedulerLog().With("_block", "New");
        lg.With("value", config.WorkManagerQueueSize).Info("Setting work manager queue size");
        lg.With("value", config.WorkManagerPoolSize).Info("Setting work manager pool size");
        // Collecting, publishing and processing get the same two settings. A queue size of 25 and
        // a pool size of 4 give each of the three a queue size of 25 and a worker pool size of 4.
        return newWorkManager({CollectQSizeOption(config.WorkManagerQueueSize),
                               CollectWkrSizeOption(config.WorkManagerPoolSize),
                               PublishQSizeOption(config.WorkManagerQueueSize),
                               PublishWkrSizeOption(config.WorkManagerPoolSize),
                               ProcessQSizeOption(config.WorkManagerQueueSize),
                               ProcessWkrSizeOption(config.WorkManagerPoolSize)});
      }()),
      eventManager_(eventBus::New(log::Entry().With("_module", "scheduler-events"))),
      eventsChannel_(core::events::NewPubSubChannel(nullptr, SchedulerLog())),
      taskWatcherColl_(taskWatcherCollection::New()) {
  // No autoload runs before the first Start.
  killChan_.Close();
}

scheduler::~scheduler() = default;

// A null channel is accepted and turns publishing off, because publish skips a null channel.
void scheduler::BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) {
  std::lock_guard lock(channelMu_);
  eventsChannel_ = std::move(channel);
}

void scheduler::publish(std::string_view topic, const core::events::Messageable& m) const {
  // The pointer is copied under the lock and used outside it. A slow Publish therefore doesn't
  // block BindEventsChannel, and a channel replaced in the meantime stays alive until this call is
  // done with it.
  std::shared_ptr<core::events::PubSubChannel> channel;
  {
    std::lock_guard lock(channelMu_);
    channel = eventsChannel_;
  }
  if (channel) channel->Publish(topic, m);
}

void scheduler::AddPluginsController(std::shared_ptr<plugin::PluginsController> controller,
                                     int64_t version) {
  // Versions of zero or less are filed as version 1, and controllerOf applies the same lower bound
  // when it looks one up. The two must stay in step, or a workflow with version 0 would no longer
  // find its controller.
  if (version <= 0) version = 1;
  SchedulerLog()
      .With("_function", "AddPluginsController")
      .With("plugins-controller", fmt::format("{}", fmt::ptr(controller.get())))
      .With("workflow-version", version)
      .Debug("plugins controller linked");
  // Adding a second controller for the same version replaces the first one.
  pluginsController_[version] = std::move(controller);
}

void scheduler::AddTasksAutoloadPaths(const std::vector<std::string>& paths) {
  // Paths are appended in the order given. Repeated calls add to the list, and duplicates are
  // kept.
  autoloadTaskFiles_.insert(autoloadTaskFiles_.end(), paths.begin(), paths.end());
}

std::shared_ptr<plugin::PluginsController> scheduler::controllerOf(workflow::TaskVersion v) const {
  // Versions 0 and 1 both lead to the controller of version 1, and version 2 to its own. There is
  // no fallback from one version to another: if none is registered, the caller gets null and has
  // to report it.
  auto it = pluginsController_.find(std::max<int64_t>(1, static_cast<int64_t>(v)));
  return it == pluginsController_.end() ? nullptr : it->second;
}

Result<> scheduler::Start() {
  std::unique_lock lock(startStopMux_);
  const log::Entry lg = SchedulerLog().With("_block", "start-scheduler");
  // Starting twice changes nothing and returns success; only the log tells that the scheduler was
  // already running.
  if (state_ == 1) {
    lg.Error("Scheduler already started");
    return {};
  }
  // Checked before anything is started, so a refused start leaves nothing behind.
  if (pluginsController_.empty()) {
    lg.With("_error", "MetricManager is not set.").Error("error on scheduler start");
    return Fail("MetricManager is not set.");
  }
  // A fresh signal is needed for each run, since the constructor leaves a closed one behind.
  killChan_ = pkg::sync::Signal();
  workManager_->Start();
  // The handler can't be made in the constructor, because weak_from_this() gives nothing until a
  // shared_ptr owns the object. It is made on the first Start and reused after a restart.
  if (!handler_) handler_ = std::make_shared<schedulerHandler>(weak_from_this());
  (void)eventManager_->RegisterHandler("scheduler", handler_);
  state_ = 1;
  SchedulerLog().Info("scheduler started");
  return {};
}

void scheduler::Stop() {
  const log::Entry lg = SchedulerLog().With("_block", "stop-scheduler");
  pkg::sync::Signal kill;
  {
    // Waits for CreateTask calls in progress, which hold the lock shared until they return. Those
    // that come later find state_ at 0 and are refused.
    std::unique_lock lock(startStopMux_);
    if (state_ != 1) {
      lg.Error("Scheduler already stopped");
      return;
    }
    lg.Info("Stopping scheduler");
    state_ = 0;
    // The signal is taken under the lock, so this call closes the one of the run it ends, even if
    // a Start puts a new one in killChan_ right afterwards.
    kill = killChan_;
  }
  lg.Info("Waiting for autoloaded tasks");
  kill.Close();
  // The lock has to be free by now. If the work waited for here calls CreateTask, that call needs
  // the shared lock to go on, and holding it exclusively would block both sides for good.
  wg_.Wait();
  // The tasks end before the work manager they were built with is stopped. The event handler goes
  // last, so events emitted up to then still reach HandleGomitEvent.
  tasks_.KillAll();
  workManager_->Stop();
  eventManager_->UnregisterHandler("scheduler");
  lg.Info("Scheduler stopped");
}

// Looks a task up without logging. The callers log the failure themselves, each under its own
// "_block".
Result<std::shared_ptr<task>> scheduler::getTask(const std::string& id) const {
  auto t = tasks_.Get(id);
  if (!t) return Fail(TaskNotFound(id));
  return t;
}

core::task::CreatedTask scheduler::CreateTask(std::shared_ptr<pkg::schedule::Schedule> schedule,
                                              workflow::SchedulerWorkflow workflow, bool start,
                                              const std::vector<core::task::TaskOption>& options) {
  // newTask takes workflow by move further down, while loading and validating the plugins still
  // need its contents afterwards.
  const workflow::SchedulerWorkflow wf = workflow;
  serror::ZelkErrors errs;
  const log::Entry lg = SchedulerLog()
                            .With("_block", "create-task")
                            .With("start-on-create", start ? "true" : "false");
  auto failure = [&] {
    // Copies errs as it is at this moment, so an error has to be pushed before failure() is
    // called.
    return core::task::CreatedTask{nullptr, std::make_shared<taskErrors>(errs)};
  };

  // Held until the function returns, so Stop can't slip in between the check of state_ and the
  // filing or starting of the task. Being shared, it lets several tasks be created at the same
  // time.
  std::shared_lock lock(startStopMux_);
  if (state_ != 1) {
    errs.push_back(AsZelk("Scheduler is not started."));
    buildErrorsLog(errs, lg).Error("Scheduler is not started.");
    return failure();
  }
  if (!schedule) {
    errs.push_back(AsZelk("no schedule given"));
    buildErrorsLog(errs, lg).Error("schedule passed not valid");
    return failure();
  }
  // Tasks never share a schedule: its state and waits belong to one task.
  std::shared_ptr<pkg::schedule::Schedule> own(schedule->Clone());
  if (auto v = own->Validate(); !v) {
    errs.push_back(AsZelk(v.error()));
    buildErrorsLog(errs, lg).Error("schedule passed not valid");
    return failure();
  }
  // The controller is picked before the task is built, since newTask needs it and the plugins are
  // loaded through it.
  std::shared_ptr<plugin::PluginsController> ctrl = controllerOf(wf.Version);
  if (!ctrl) {
    errs.push_back(AsZelk(fmt::format("no plugins controller for task version {}",
                                      static_cast<int64_t>(wf.Version))));
    buildErrorsLog(errs, lg).Error("Unable to create task");
    return failure();
  }
  auto made = newTask(own, std::move(workflow), workManager_, ctrl, eventManager_, options,
                      params_.makeProxy, params_.timings);
  if (!made) {
    publish(kTopicNewTask, core::events::error::FromErrors({made.error()}));
    errs.push_back(AsZelk(made.error()));
    buildErrorsLog(errs, lg).Error("Unable to create task");
    return failure();
  }
  const std::shared_ptr<task> t = *made;
  const std::string id = t->ID();

  // From here a failure cleans up; declared after the lock, so it runs before the lock goes.
  struct CleanUp {
    scheduler* s;
    // A reference is enough, because t is declared before the guard and is therefore destroyed
    // after it.
    const std::shared_ptr<task>& t;
    const log::Entry& lg;
    bool failed = false;
    // Tells whether tasks_ holds the task. If adding it failed, RemoveTask must not be called,
    // since it looks tasks up by id.
    bool filed = false;
    // Runs after the return value has been built, so a failed removal is only logged and doesn't
    // appear among the errors the caller gets.
    ~CleanUp() {
      if (!failed) return;
      lg.Warn("Loading task dependencies failed, will clean things up now");
      t->DetachPlugins();
      s->taskWatcherColl_->handleTaskStopped(t->ID());
      // A task that never made it into the collection has nothing to remove.
      if (!filed) return;
      if (auto r = s->RemoveTask(t->ID(), true); !r) {
        lg.WithError(r.error()).With("task-id", t->ID()).Error("Failed to remove zombie task");
      }
    }
  } cleanUp{this, t, lg};

  const bool streaming =
      dynamic_cast<const pkg::schedule::StreamingSchedule*>(own.get()) != nullptr;
  switch (LoadWorkflowPlugins(*ctrl, id, wf, streaming, lg, errs)) {
    case Loaded::kAll:
      break;
    case Loaded::kNoCollector:
      cleanUp.failed = true;
      return failure();
    case Loaded::kNotAll:
      // Marked as failed but not ended here, so that the caller gets the validation errors
      // together with the loading errors. The check after the validation loop then turns the task
      // down.
      cleanUp.failed = true;
      break;
  }

  plugin::depGroupMap groups;
  groups[""].requestedMetrics = wf.Metrics;
  plugin::walkWorkflowForDeps(wf.ProcessNodes, wf.PublishNodes, groups);
  const std::vector<core::SubscribedPluginAssert> checks =
      ScheduleChecks(streaming, ScheduleTypeName(*own));
  // Each group is validated by the controller the task keeps for that target, while the schedule
  // checks are the same for all the groups.
  for (const auto& [target, group] : groups) {
    auto groupCtrl = t->controls().Get(target);
    if (!groupCtrl) {
      errs.push_back(AsZelk(groupCtrl.error()));
      return failure();
    }
    serror::ZelkErrors invalid =
        (*groupCtrl)
            ->Validate(group.requestedMetrics, group.subscribedPlugins, wf.ConfigTree, checks);
    if (!invalid.empty()) {
      errs.insert(errs.end(), invalid.begin(), invalid.end());
      return failure();
    }
  }
  if (cleanUp.failed) return failure();
  // Lets the StartTask call below go straight to attaching; without this flag it would load the
  // whole workflow a second time.
  t->SetPluginsLoaded(true);

  if (auto r = tasks_.add(t); !r) {
    errs.push_back(AsZelk(r.error()));
    buildErrorsLog(errs, lg).Error("errors during task creation");
    cleanUp.failed = true;
    return failure();
  }
  cleanUp.filed = true;
  lg.With("task-id", id)
      .With("task-state", std::string(core::task::String(t->State())))
      .Info("task created");

  if (start) {
    lg.With("task-id", id).Info("starting task on creation");
    // Runs with startStopMux_ held shared, as does RemoveTask in the clean-up. Neither may take
    // that mutex itself: a second lock on the same thread could hang, for instance while Stop
    // waits for the exclusive one.
    serror::ZelkErrors startErrs = StartTask(id);
    if (!startErrs.empty()) {
      publish(kTopicStartTask, core::events::error::FromZelkErrors(startErrs));
      errs.insert(errs.end(), startErrs.begin(), startErrs.end());
      cleanUp.failed = true;
      return failure();
    }
  }

  // Emitted after the start, so for a task started on creation TaskStartedEvent is emitted before
  // TaskCreatedEvent. A failed start returns earlier and emits no creation event.
  auto created = std::make_shared<ev::TaskCreatedEvent>();
  created->TaskID = id;
  created->StartOnCreate = start;
  (void)eventManager_->Emit(std::move(created));
  return core::task::CreatedTask{t, nullptr};
}

std::map<std::string, std::shared_ptr<core::task::Task>> scheduler::GetTasks(
    const std::vector<std::string>& filters) const {
  std::map<std::string, std::shared_ptr<core::task::Task>> out;
  for (const auto& [id, t] : tasks_.Table()) {
    // Without filters every task is returned. Otherwise one match is enough: filters "db" and
    // "web" select a task named "web-1" through the second. A filter matches any part of the id,
    // the master id or the name, and case counts.
    if (filters.empty()) {
      out.emplace(id, t);
      continue;
    }
    const std::string masterID = t->GetMasterID();
    const std::string name = t->GetName();
    for (const auto& f : filters) {
      if (id.find(f) != std::string::npos || masterID.find(f) != std::string::npos ||
          name.find(f) != std::string::npos) {
        out.emplace(id, t);
        break;
      }
    }
  }
  return out;
}

void scheduler::VisitTasks(const mgmt::rest::api::TaskVisitor& fn) const {
  // The snapshot is held for the whole walk: an add or remove meanwhile drops the table's share.
  const auto snapshot = tasks_.Shared();
  for (const auto& [id, t] : *snapshot) fn(id, *t);
}

Result<std::shared_ptr<core::task::Task>> scheduler::GetTask(const std::string& id) const {
  auto t = getTask(id);
  if (!t) {
    SchedulerLog()
        .With("_block", "get-task")
        .With("_error", std::string(kTaskNotFound))
        .With("task-id", id)
        .Error("error getting task");
    return Fail(t.error());
  }
  return std::shared_ptr<core::task::Task>(*t);
}

serror::ZelkErrors scheduler::StartTask(const std::string& id) {
  const log::Entry lg = SchedulerLog().With("_block", "start-task");
  auto found = getTask(id);
  if (!found) {
    lg.With("_error", std::string(kTaskNotFound)).With("task-id", id).Error("error starting task");
    return {AsZelk(found.error())};
  }
  const std::shared_ptr<task>& t = *found;
  // The state is read once, so the branch taken and the state in the log agree even if the task
  // changes meanwhile.
  const TaskState s = t->State();
  switch (s) {
    case TaskState::kDisabled:
      lg.With("task-id", id).Error("Task is disabled and must be enabled before starting");
      return {AsZelk("Task is disabled. Cannot be started.")};
    case TaskState::kSpinning:
    case TaskState::kFiring:
      lg.With("task-id", id)
          .With("task-state", std::string(core::task::String(s)))
          .Info("task is already running");
      return {AsZelk("Task is already running.")};
    case TaskState::kStopping:
      // Its firing thread has not ended yet: attaching now would be undone by the detaching of
      // the stop in progress.
      lg.With("task-id", id)
          .With("task-state", std::string(core::task::String(s)))
          .Error("Task is stopping and cannot be started until it has stopped");
      return {AsZelk("Task is stopping. Cannot be started.")};
    case TaskState::kStopped:
    case TaskState::kEnded:
      break;
  }
  // Must come before the PluginsLoaded check and the attaching: the detaching of an earlier stop
  // may still be going on, and it would undo what is set up here.
  t->WaitDetached(lg.With("task-id", id));
  // The schedule passed this check at creation too, but a stopped task can be started much later,
  // so it is checked again on each start.
  if (auto v = t->Schedule()->Validate(); !v) {
    serror::ZelkErrors errs{AsZelk(v.error())};
    buildErrorsLog(errs, lg).Error("schedule passed not valid");
    return errs;
  }
  if (!t->PluginsLoaded()) {
    // A stop detached the task, and a version-2 plugin instance ends with its last task: the
    // plugins are loaded again before they are attached.
    serror::ZelkErrors errs;
    const std::shared_ptr<plugin::PluginsController> ctrl = controllerOf(t->Version());
    const bool streaming =
        dynamic_cast<const pkg::schedule::StreamingSchedule*>(t->Schedule().get()) != nullptr;
    if (!ctrl) {
      errs.push_back(AsZelk(fmt::format("no plugins controller for task version {}",
                                        static_cast<int64_t>(t->Version()))));
      buildErrorsLog(errs, lg).With("task-id", id).Error("error starting task");
      return errs;
    }
    if (LoadWorkflowPlugins(*ctrl, id, t->Workflow(), streaming, lg, errs) != Loaded::kAll) {
      // Some plugins may have loaded before one failed. The loaded flag stays unset, so the next
      // start loads them all again.
      t->DetachPlugins();
      return errs;
    }
    t->SetPluginsLoaded(true);
  }
  if (serror::ZelkErrors errs = t->AttachPlugins(); !errs.empty()) return errs;
  if (auto r = t->Spin(); !r) {
    // The plugins were attached just before, so a task that doesn't spin has to give them up
    // again.
    t->DetachPlugins();
    lg.WithError(r.error()).With("task-id", id).Error("error starting task");
    return {AsZelk(r.error())};
  }
  lg.With("task-id", id)
      .With("task-state", std::string(core::task::String(t->State())))
      .Info("task started");
  auto started = std::make_shared<ev::TaskStartedEvent>();
  started->TaskID = id;
  (void)eventManager_->Emit(std::move(started));
  return {};
}

serror::ZelkErrors scheduler::StopTask(const std::string& id) {
  const log::Entry lg = SchedulerLog().With("_block", "stop-task");
  auto found = getTask(id);
  if (!found) {
    lg.With("_error", found.error().Text()).With("task-id", id).Error("error stopping task");
    return {AsZelk(found.error())};
  }
  const std::shared_ptr<task>& t = *found;
  const TaskState s = t->State();
  const log::Entry tl =
      lg.With("task-id", id).With("task-state", std::string(core::task::String(s)));
  switch (s) {
    case TaskState::kDisabled:
      tl.Error("invalid action (stop) called on disabled task");
      return {AsZelk("Task is disabled. Only running tasks can be stopped.")};
    case TaskState::kStopped:
      tl.Error("task is already stopped");
      return {AsZelk("Task is already stopped.")};
    case TaskState::kEnded:
      tl.Error("task is already ended");
      return {AsZelk("Task is ended. Only running tasks can be stopped.")};
    case TaskState::kSpinning:
    case TaskState::kFiring:
    // A stop on a task that is already stopping isn't an error: it goes through to Stop like the
    // running states.
    case TaskState::kStopping:
      break;
  }
  t->Stop();
  lg.With("task-id", id)
      .With("task-state", std::string(core::task::String(t->State())))
      .Info("task stopped");
  return {};
}

// Whether enabling is allowed in the current state is decided by the task's Enable; its error is
// logged and passed on unchanged.
Result<std::shared_ptr<core::task::Task>> scheduler::EnableTask(const std::string& id) {
  const log::Entry lg = SchedulerLog().With("_block", "enable-task");
  auto found = getTask(id);
  if (!found) {
    lg.With("_error", std::string(kTaskNotFound)).With("task-id", id).Error("error enabling task");
    return Fail(found.error());
  }
  if (auto r = (*found)->Enable(); !r) {
    lg.With("_error", r.error().Text()).With("task-id", id).Error("error enabling task");
    return Fail(r.error());
  }
  lg.With("task-id", id)
      .With("task-state", std::string(core::task::String((*found)->State())))
      .Info("task enabled");
  return std::shared_ptr<core::task::Task>(*found);
}

// Removes a task from tasks_, first stopping it if running_allowed is set and it still runs. In
// that case the call blocks until the handler registered below has removed the task. Without
// running_allowed nothing is stopped here, and the result is that of tasks_.remove.
Result<void> scheduler::RemoveTask(const std::string& id, bool running_allowed) {
  const log::Entry lg = SchedulerLog().With("_block", "remove-task");
  lg.With("task-id", id).With("allow-running", running_allowed).Info("Removing task");
  auto found = getTask(id);
  if (!found) {
    lg.With("task id", id).Error(kTaskNotFound);
    return Fail(found.error());
  }
  const std::shared_ptr<task> t = *found;
  auto deleted = [&] {
    auto e = std::make_shared<ev::TaskDeletedEvent>();
    e->TaskID = id;
    (void)eventManager_->Emit(std::move(e));
  };

  if (running_allowed) {
    // The state a removal finds is no warning: removing a running task is what this call is for.
    log::Entry().Debug(core::task::String(t->State()));
    if (Running(t->State())) {
      // One handler per task, acting only on that task's unsubscription once it no longer runs;
      // either it or this call claims the removal, never both.
      struct Removal {
        std::atomic<bool> claimed{false};
        pkg::sync::Channel<std::optional<Error>> result{1};
      };
      auto removal = std::make_shared<Removal>();
      const std::string name = "scheduler-task-removing-" + id;
      // The bus belongs to the scheduler and holds the handler, so a strong pointer in the
      // callback would make a cycle and keep the scheduler alive.
      std::weak_ptr<scheduler> self = weak_from_this();
      auto handler = std::make_shared<deferredTaskRemovalHandler>(id, [self, t, removal, name] {
        auto s = self.lock();
        // The order matters: claimed is set only once the task no longer runs. Setting it on an
        // event that arrives too early would use up the claim, and no later event could finish the
        // removal.
        if (!s || Running(t->State()) || removal->claimed.exchange(true)) return;
        auto r = s->tasks_.remove(t);
        removal->result.TrySend(r ? std::nullopt : std::optional<Error>(r.error()));
        s->eventManager_->UnregisterHandler(name);
      });
      // The handler has to be in place before Stop is called, or the unsubscription event could
      // pass before anyone listens and Recv would wait forever.
      if (auto r = eventManager_->RegisterHandler(name, handler); !r) {
        return Failf("cannot register event handler for stopping&removing task: {}",
                     r.error().Text());
      }
      // The stop may have ended, and its detaching with it, before the handler was there: look
      // at the state again.
      bool wait = true;
      // If the task has ended and the claim is still free, this call takes it and removes the task
      // itself at the end. If the handler was quicker, exchange returns true, wait stays true and
      // the result is picked up from the channel.
      if (!Running(t->State()) && !removal->claimed.exchange(true)) {
        eventManager_->UnregisterHandler(name);
        wait = false;
      }
      if (wait) {
        t->Stop();
        // The outer optional comes from Recv, the inner one is the outcome of the removal. An
        // empty inner value means success, so TaskDeletedEvent is emitted; a filled one is
        // returned as the error.
        std::optional<std::optional<Error>> got = removal->result.Recv();
        if (got && *got) return Fail(**got);
        deleted();
        return {};
      }
    }
  }
  auto r = tasks_.remove(t);
  // The deletion event goes out only after the task has left tasks_, so whoever reacts to it no
  // longer finds the task there.
  if (r) deleted();
  return r;
}

Result<std::shared_ptr<TaskWatcherCloser>> scheduler::WatchTask(
    const std::string& id, std::shared_ptr<TaskWatcherHandler> handler) {
  auto found = getTask(id);
  if (!found) {
    SchedulerLog()
        .With("_block", "watch-task")
        .With("_error", std::string(kTaskNotFound))
        .With("task-id", id)
        .Error("error watching task");
    return Fail(found.error());
  }
  // Only a task that is in tasks_ at this moment can be watched. The returned closer is the
  // caller's handle on the watch.
  auto w = taskWatcherColl_->add((*found)->ID(), std::move(handler));
  if (!w) return Fail(w.error());
  return std::shared_ptr<TaskWatcherCloser>(*w);
}

Result<std::shared_ptr<const core::TaskDetails>> scheduler::TaskDetails(
    const std::string& id) const {
  // Details come from the version 2 controller whatever the task's own version is. The id isn't
  // looked up in tasks_ first, so an unknown one is left to the controller to answer.
  auto it = pluginsController_.find(2);
  if (it == pluginsController_.end()) return Fail("no plugins controller for task version 2");
  return it->second->GetTaskDetails(id);
}

void scheduler::HandleGomitEvent(const pkg::gomit::Event& e) {
  // Every firing ends in an event here: its log fields are gathered only when they are written.
  const bool debug = SchedulerLog().Enabled(log::Level::kDebug);
  const std::string ns = e.Namespace();
  const bool hot = ns == ev::MetricCollectedEvent::kNamespace;
  log::Fields fields;
  auto field = [&](std::string key, pkg::value::Value v) {
    // Apart from metric collection, the fields are gathered even without debug logging, because
    // detach writes them in its error line when the task isn't found.
    if (debug || !hot) fields.emplace(std::move(key), std::move(v));
  };
  auto entry = [&] {
    return log::Entry()
        .With("_module", "scheduler-events")
        .With("_block", "handle-events")
        .With("event-namespace", ns)
        .WithFields(fields);
  };
  // Stopped, ended and disabled tasks are detached before their watchers hear of it.
  auto detach = [&](const std::string& id) -> std::shared_ptr<task> {
    auto t = getTask(id);
    if (!t) {
      entry().WithError(t.error()).Error("Cannot proceed with an event");
      return nullptr;
    }
    (*t)->DetachPlugins();
    return *t;
  };
  // Each branch casts the body statically to the type that belongs to the namespace just compared,
  // so a new branch has to keep the two matched.
  if (hot) {
    const auto& d = static_cast<const ev::MetricCollectedEvent&>(*e.Body);
    field("task-id", d.TaskID);
    field("metric-count", d.Metrics.size());
    taskWatcherColl_->handleMetricCollected(d.TaskID, d.Metrics);
  } else if (ns == ev::TaskDisabledEvent::kNamespace) {
    const auto& d = static_cast<const ev::TaskDisabledEvent&>(*e.Body);
    field("task-id", d.TaskID);
    field("disabled-reason", d.Why);
    if (detach(d.TaskID)) taskWatcherColl_->handleTaskDisabled(d.TaskID, d.Why);
  } else if (ns == ev::TaskEndedEvent::kNamespace) {
    const auto& d = static_cast<const ev::TaskEndedEvent&>(*e.Body);
    field("task-id", d.TaskID);
    if (detach(d.TaskID)) taskWatcherColl_->handleTaskEnded(d.TaskID);
  } else if (ns == ev::TaskStoppedEvent::kNamespace) {
    const auto& d = static_cast<const ev::TaskStoppedEvent&>(*e.Body);
    field("task-id", d.TaskID);
    if (detach(d.TaskID)) taskWatcherColl_->handleTaskStopped(d.TaskID);
  } else if (ns == ev::TaskStartedEvent::kNamespace) {
    const auto& d = static_cast<const ev::TaskStartedEvent&>(*e.Body);
    field("task-id", d.TaskID);
    // A start needs no detaching, so the watchers are told without looking the task up.
    taskWatcherColl_->handleTaskStarted(d.TaskID);
  } else if (ns == ev::MetricCollectionFailedEvent::kNamespace) {
    const auto& d = static_cast<const ev::MetricCollectionFailedEvent&>(*e.Body);
    field("task-id", d.TaskID);
    field("errors-count", d.Errors.size());
  } else if (ns == ev::PluginsUnsubscribedEvent::kNamespace) {
    // Only logged here. The removal of a running task reacts to this same event through its own
    // handler.
    field("task-id", static_cast<const ev::PluginsUnsubscribedEvent&>(*e.Body).TaskID);
  }
  if (debug) entry().Debug("event received");
}

}  // namespace zelk::scheduler
