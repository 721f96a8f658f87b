/*
 * Builds a task and runs its control side: starting and ending the firing thread, attaching and
 * detaching plugins, and the failure policy. newTask fills the registry of controllers, which
 * AttachPlugins and DetachPlugins later search by the targets that groups() derives from the
 * workflow. Spin gives the new thread a cancellable context and an end signal; Stop cancels the
 * context, and Kill also waits for the signal. After a failed firing, tooManyFailures reads what
 * RecordFailure stored and may call reload or disable. mu_ is not recursive, and Log, GetName and
 * GetStopOnFailure take it, so none of them may be called with mu_ held.
 */
#include "scheduler/task.h"

#include <system_error>
#include <utility>

#include "core/scheduler_event/scheduler_event.h"
#include "pkg/chrono/chrono.h"
#include "pkg/recovery/recovery.h"
#include "pkg/schedule/streaming.h"
#include "pkg/uuid/uuid.h"
#include "pkg/value/value.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;
namespace value = pkg::value;
using core::plugin::PluginType;

// Turns a time point into a plain count, so that lastFireTime_ can be an atomic integer read
// without a lock; FromNanos turns it back.
int64_t Nanos(pkg::timefmt::TimePoint t) { return t.time_since_epoch().count(); }
pkg::timefmt::TimePoint FromNanos(int64_t ns) {
  return pkg::timefmt::TimePoint(std::chrono::nanoseconds(ns));
}

// A null entry becomes "<nil>", so the logged list has as many items as `errs`.
value::Value ErrorList(const core::serror::ZelkErrors& errs) {
  value::List out;
  for (const auto& e : errs) out.emplace_back(e ? e->Error() : std::string("<nil>"));
  return value::Value(std::move(out));
}

// Lets a failed controller look-up join the same error list as the plugin errors; no fields are
// attached.
core::serror::ZelkErrorPtr AsZelkError(const Error& err) {
  return core::serror::New(err, core::serror::Fields{});
}

}  // namespace

const log::Entry& SchedulerLog() {
  // Made once on first use and deliberately not destroyed, so a detached thread that still logs
  // while the process exits finds a live entry.
  static const auto* e = new log::Entry(log::Entry().With("_module", "scheduler"));
  return *e;
}

// isStream_ looks at the member schedule_, since the parameter has been moved from by then. This
// relies on schedule_ being declared before isStream_ in the class, because members are
// initialised in declaration order.
task::task(std::string id, std::shared_ptr<pkg::schedule::Schedule> schedule,
           workflow::SchedulerWorkflow workflow, std::shared_ptr<managesWork> manager,
           std::shared_ptr<plugin::PluginsController> controller,
           std::shared_ptr<pkg::gomit::Emitter> emitter, taskTimings timings)
    : id_(std::move(id)),
      schedule_(std::move(schedule)),
      workflow_(std::move(workflow)),
      creationTime_(pkg::chrono::Now()),
      lastFireTime_(Nanos(pkg::timefmt::kZeroTime)),
      manager_(std::move(manager)),
      pluginsController_(std::move(controller)),
      eventEmitter_(std::move(emitter)),
      isStream_(dynamic_cast<const pkg::schedule::StreamingSchedule*>(schedule_.get()) != nullptr),
      timings_(timings) {
  // Keeps the text before the first dash: id "1b4e28ba-2fa1-11d2" gives "Task-1b4e28ba". An id
  // without a dash is used whole, as substr takes npos for "to the end".
  name_ = "Task-" + id_.substr(0, id_.find('-'));
  // No firing thread runs yet: Kill has nothing to wait for.
  spinEnded_.Close();
  // Nothing is attached yet either, so WaitDetached returns at once on a first start.
  detached_.Close();
}

Result<std::shared_ptr<task>> newTask(std::shared_ptr<pkg::schedule::Schedule> schedule,
                                      workflow::SchedulerWorkflow workflow,
                                      std::shared_ptr<managesWork> manager,
                                      std::shared_ptr<plugin::PluginsController> controller,
                                      std::shared_ptr<pkg::gomit::Emitter> emitter,
                                      const std::vector<core::task::TaskOption>& options,
                                      const plugin::ControlProxyMaker& make_proxy,
                                      taskTimings timings) {
  // Must come before the next statement, which moves both `workflow` and `emitter` away.
  workflow.EventEmitter = emitter;
  auto t = std::make_shared<task>(pkg::uuid::NewRandom(), std::move(schedule), std::move(workflow),
                                  std::move(manager), controller, std::move(emitter), timings);
  // groups() has an entry for the empty target whatever the workflow holds, so this registration
  // is what lets attaching and detaching find a controller for it.
  t->controls_.Add("", controller);
  if (auto r = plugin::walkWorkflow(t->workflow_.ProcessNodes, t->workflow_.PublishNodes,
                                    t->controls_, make_proxy);
      !r) {
    return Fail(r.error());
  }
  t->SetState(TaskState::kStopped);
  t->Option(options);
  return t;
}

// The view.

std::chrono::nanoseconds task::DeadlineDuration() const {
  return std::chrono::nanoseconds(deadlineDuration_.load());
}
void task::SetDeadlineDuration(std::chrono::nanoseconds d) { deadlineDuration_.store(d.count()); }

// Hands out a copy, as a reference would be read after the lock is gone.
std::string task::GetMasterID() const {
  std::lock_guard lock(fieldsMu_);
  return masterID_;
}
void task::SetMasterID(std::string id) {
  std::lock_guard lock(fieldsMu_);
  masterID_ = std::move(id);
}

std::string task::ID() const {
  std::lock_guard lock(fieldsMu_);
  return id_;
}
void task::SetID(std::string id) {
  std::lock_guard lock(fieldsMu_);
  id_ = std::move(id);
}

std::shared_ptr<const wfconfig::v1::WorkflowMap> task::WMap() const {
  std::lock_guard lock(fieldsMu_);
  return wmap_;
}
void task::SetWMap(std::shared_ptr<const wfconfig::v1::WorkflowMap> wmap) {
  std::lock_guard lock(fieldsMu_);
  wmap_ = std::move(wmap);
}

// The name is under mu_, not fieldsMu_ like the id, so a caller that already holds mu_ would
// deadlock here.
std::string task::GetName() const {
  std::shared_lock lock(mu_);
  return name_;
}
void task::SetName(std::string name) {
  std::unique_lock lock(mu_);
  name_ = std::move(name);
}

int64_t task::GetStopOnFailure() const {
  std::shared_lock lock(mu_);
  return stopOnFailure_;
}
void task::SetStopOnFailure(int64_t limit) {
  std::unique_lock lock(mu_);
  stopOnFailure_ = limit;
}

std::chrono::nanoseconds task::GetReattachOnFailureInterval() const {
  return std::chrono::nanoseconds(reattachOnFailureInterval_.load());
}
void task::SetReattachOnFailureInterval(std::chrono::nanoseconds d) {
  reattachOnFailureInterval_.store(d.count());
}

std::chrono::nanoseconds task::MaxCollectDuration() const {
  return std::chrono::nanoseconds(maxCollectDuration_.load());
}
void task::SetMaxCollectDuration(std::chrono::nanoseconds d) {
  maxCollectDuration_.store(d.count());
}

std::string task::LastFailureMessage() const {
  std::lock_guard lock(failureMutex_);
  return lastFailureMessage_;
}

pkg::timefmt::TimePoint task::LastRunTime() const { return FromNanos(lastFireTime_.load()); }

void task::ReadListView(core::task::ListView& out) const {
  {
    // Holding the three locks together makes the name, master id and state belong to one moment.
    // The members are read directly because the getters would lock the same mutexes again. The
    // counters below are read after the locks are released and may be slightly newer than the
    // state.
    std::shared_lock lock(mu_);
    std::shared_lock state_lock(stateMu_);
    std::lock_guard fields_lock(fieldsMu_);
    out.name.assign(name_);
    out.master_id.assign(masterID_);
    out.state = state_;
  }
  out.deadline = DeadlineDuration();
  out.creation_time = creationTime_;
  out.last_run_time = LastRunTime();
  out.hit_count = hitCount_.load();
  out.missed_count = missedIntervals_.load();
}

// The state has a lock of its own so that Spin, Stop and Kill can read and write it while they
// hold mu_.
TaskState task::State() const {
  std::shared_lock lock(stateMu_);
  return state_;
}
void task::SetState(TaskState s) {
  std::unique_lock lock(stateMu_);
  state_ = s;
}

log::Entry task::Log() const {
  return log::Entry()
      .With("_module", "scheduler-task")
      .With("task-id", ID())
      .With("task-name", GetName());
}

// Without an emitter the event is dropped, and the result of emitting is ignored: an event that
// cannot be delivered does not fail the operation behind it.
void task::emit(std::shared_ptr<const pkg::gomit::EventBody> body) const {
  if (eventEmitter_) (void)eventEmitter_->Emit(std::move(body));
}

// Operations.

Result<void> task::Spin() {
  // Built before mu_ is taken, because Log() reads the name under mu_.
  const log::Entry lg = Log();
  std::unique_lock lock(mu_);
  lastFireTime_.store(Nanos(pkg::timefmt::kZeroTime));
  const TaskState from = State();
  if (from != TaskState::kStopped && from != TaskState::kEnded) return {};
  // Written before the thread starts, so that it cannot overwrite a state set by the thread
  // itself. mu_ stays held until killFn_ and spinEnded_ belong to the new thread, so Stop and Kill
  // cannot act on those of an earlier run.
  SetState(TaskState::kSpinning);
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  pkg::sync::Signal ended;
  try {
    const char* label = isStream_ ? "stream" : "spin";
    // The captured shared pointer keeps the task alive as long as the thread runs.
    // shared_from_this needs a task already owned by a shared_ptr, as newTask makes it. `ended` is
    // copied into the thread and into spinEnded_, which links the thread's end to Kill's wait.
    pkg::recovery::GoDetached(label, lg, [self = shared_from_this(), ctx, ended] {
      if (self->isStream_) {
        self->stream(ctx, ended);
      } else {
        self->spin(ctx, ended);
      }
    });
  } catch (const std::system_error& e) {
    cancel();
    SetState(from);
    return Failf("cannot start the firing thread: {}", e.what());
  }
  killFn_ = std::move(cancel);
  spinEnded_ = ended;
  return {};
}

void task::Stop() {
  std::unique_lock lock(mu_);
  const TaskState s = State();
  if (s == TaskState::kFiring || s == TaskState::kSpinning) {
    // Stopping is set before the cancellation, so it cannot replace the Stopped that the firing
    // thread sets once it notices.
    SetState(TaskState::kStopping);
    if (killFn_) killFn_();
  }
  // Log() takes mu_ itself, so the lock has to go first.
  lock.unlock();
  Log().With("_function", "Stop").Debug("Task stopped");
}

void task::Kill() {
  std::unique_lock lock(mu_);
  const TaskState s = State();
  if (s == TaskState::kFiring || s == TaskState::kSpinning) {
    pkg::sync::CancelFunc cancel = killFn_;
    lock.unlock();
    if (cancel) cancel();
    lock.lock();
    SetState(TaskState::kDisabled);
  }
  // Copied under mu_ and waited on without it: the firing thread may need mu_ to finish, for
  // example in disable, and would otherwise be held up until the time-out. For a task that was not
  // started the signal is already closed, and the wait ends at once.
  pkg::sync::Signal ended = spinEnded_;
  lock.unlock();
  const log::Entry lg = Log().With("_function", "Kill");
  if (ended.WaitFor(timings_.killTimeout)) {
    lg.Debug("Task killed");
  } else {
    lg.Warn("Timed out waiting for task to be killed");
  }
}

Result<void> task::Enable() {
  // The check and the change share one hold of mu_, so a concurrent Spin sees the task either
  // still Disabled or already Stopped.
  std::unique_lock lock(mu_);
  if (State() != TaskState::kDisabled) return Fail("Task must be disabled");
  SetState(TaskState::kStopped);
  return {};
}

// Computed afresh from the workflow on each call, so attaching, detaching and reloading work on
// the same groups without a stored list.
plugin::depGroupMap task::groups() const {
  plugin::depGroupMap groups;
  groups[""].requestedMetrics = workflow_.Metrics;
  plugin::walkWorkflowForDeps(workflow_.ProcessNodes, workflow_.PublishNodes, groups);
  return groups;
}

core::serror::ZelkErrors task::AttachPlugins() {
  const log::Entry lg = Log()
                            .With("_block", "AttachPlugins")
                            .With("task-state", std::string(core::task::String(State())));
  std::vector<std::string> attached;
  for (const auto& [target, group] : groups()) {
    core::serror::ZelkErrors errs;
    auto ctrl = controls_.Get(target);
    if (!ctrl) {
      errs.push_back(AsZelkError(ctrl.error()));
    } else {
      errs = (*ctrl)->AttachPlugins(ID(), group.requestedMetrics, group.subscribedPlugins,
                                    workflow_.ConfigTree);
    }
    if (errs.empty()) {
      attached.push_back(target);
      continue;
    }
    // Such a group is skipped and not added to `attached`, so a later rollback leaves it alone.
    if (plugin::IsNoPluginsMatched(errs)) {
      lg.With("error", ErrorList(errs)).Debug("Subscribing plugins failed");
      continue;
    }
    // Undoes the groups that succeeded. If "" and "a" were attached and "b" fails, "" and "a" are
    // detached and the caller gets b's errors followed by those of the detaching. The failing
    // group itself is not detached here.
    for (const auto& done : attached) {
      auto c = controls_.Get(done);
      if (!c) {
        errs.push_back(AsZelkError(c.error()));
        continue;
      }
      core::serror::ZelkErrors detach = (*c)->DetachPlugins(ID());
      errs.insert(errs.end(), detach.begin(), detach.end());
    }
    lg.With("error", ErrorList(errs)).Error("Subscribing plugins failed");
    return errs;
  }
  std::lock_guard lock(attachMu_);
  // A fresh open signal replaces the old one, so whoever copied the old signal keeps waiting on
  // the earlier run. A failed attach returns before this point and leaves the signal as it was.
  detached_ = pkg::sync::Signal();
  return {};
}

core::serror::ZelkErrors task::DetachPlugins() {
  const log::Entry lg = Log()
                            .With("_block", "DetachPlugins")
                            .With("task-state", std::string(core::task::String(State())));
  core::serror::ZelkErrors errs;
  std::vector<std::shared_ptr<core::scheduler_event::PluginsUnsubscribedEvent>> events;
  for (const auto& [target, group] : groups()) {
    // Prepared before the controller look-up, so a group whose controller is not found still gets
    // its event.
    auto ev = std::make_shared<core::scheduler_event::PluginsUnsubscribedEvent>();
    ev->TaskID = ID();
    ev->Plugins = group.subscribedPlugins;
    events.push_back(std::move(ev));
    auto ctrl = controls_.Get(target);
    if (!ctrl) {
      errs.push_back(AsZelkError(ctrl.error()));
      continue;
    }
    core::serror::ZelkErrors got = (*ctrl)->DetachPlugins(ID());
    errs.insert(errs.end(), got.begin(), got.end());
  }
  if (!errs.empty()) {
    // Decides the log level alone; the errors are returned in both cases.
    if (plugin::IsNoPluginsMatched(errs)) {
      lg.With("error", ErrorList(errs)).Debug("Unsubscribing plugins failed");
    } else {
      lg.With("error", ErrorList(errs)).Error("Unsubscribing plugins failed");
    }
  }
  for (auto it = events.rbegin(); it != events.rend(); ++it) emit(*it);
  // Cleared before the signal closes, so a start woken by WaitDetached sees that the plugins must
  // be loaded again. Both steps happen even after errors, or that start would wait for its whole
  // time-out.
  SetPluginsLoaded(false);
  detachedSignal().Close();
  return errs;
}

bool task::PluginsLoaded() const {
  std::lock_guard lock(attachMu_);
  return pluginsLoaded_;
}

void task::SetPluginsLoaded(bool loaded) {
  std::lock_guard lock(attachMu_);
  pluginsLoaded_ = loaded;
}

pkg::sync::Signal task::detachedSignal() const {
  std::lock_guard lock(attachMu_);
  return detached_;
}

void task::WaitDetached(const pkg::log::Entry& lg) const {
  // Waits on a copy, so attachMu_ stays free for the DetachPlugins call that will close the
  // signal.
  const pkg::sync::Signal detached = detachedSignal();
  if (detached.IsClosed()) return;
  lg.Debug("waiting for the plugins of the task's last run to be detached");
  if (!detached.WaitFor(timings_.detachWait)) {
    lg.Warn("plugins of the task's last run are still attached");
  }
}

void task::RecordFailure(const std::vector<Error>& errors, PluginType type) {
  // One lock covers the message and the type, so tooManyFailures reads a pair from the same
  // failure. The counter is atomic all the same, because FailedCount reads it without the lock.
  std::lock_guard lock(failureMutex_);
  failedRuns_.fetch_add(1);
  lastFailureTime_ = LastRunTime();
  lastFailureMessage_ = errors.empty() ? std::string() : errors.back().Text();
  lastFailurePluginType_ = type;
}

bool task::tooManyFailures(const log::Entry& lg, int64_t& consecutive, failuresPerType& perType) {
  ++consecutive;
  std::string message;
  PluginType type;
  {
    std::lock_guard lock(failureMutex_);
    message = lastFailureMessage_;
    type = lastFailurePluginType_;
  }
  if (isVersion2()) {
    // The map is replaced by one holding just this type, so a failure of another type starts the
    // count again: collector, collector, processor, collector counts 1, 2, 1, 1.
    auto it = perType.find(type);
    const int64_t count = (it == perType.end() ? 0 : it->second) + 1;
    perType = failuresPerType{{type, count}};
  }
  lg.With("failure-message", message)
      .With("consecutive-failures", consecutive)
      .Warn("Task failure");
  if (isVersion2()) {
    for (const auto& [t, n] : perType) {
      // With a reattach count of 3, plugins are reloaded at the 3rd, 6th and 9th failure in a row
      // of one type. Streaming collectors are left out.
      if (n > 0 && n % reattachOnFailureCount_ == 0 && t != PluginType::kStreamingCollector) {
        lg.With("failures-per-type", n)
            .With("plugin-type", static_cast<int>(t))
            .Info("The task will be reloaded for relevant plugins");
        // reload fails only after it has disabled the task, so disable is not called a second time
        // here.
        if (!reload({t})) {
          lg.With("error", "Task disabled due to consecutive failures")
              .Error("Failures limit enabled, disabling task");
          return true;
        }
      }
    }
  }
  const int64_t limit = GetStopOnFailure();
  // A negative limit, the default, means no limit. With a limit of 3 the first two failures in a
  // row return false and the third disables the task; a limit of 0 disables it on the first.
  if (limit < 0) return false;
  if (consecutive < limit) return false;
  lg.With("error", "Task disabled due to consecutive failures").Error("Too many failures");
  disable(message);
  return true;
}

Result<void> task::reload(const std::vector<PluginType>& types) {
  for (const auto& [target, group] : groups()) {
    core::serror::ZelkErrors errs = pluginsController_->ReattachPlugins(
        ID(), group.requestedMetrics, group.subscribedPlugins, workflow_.ConfigTree, types);
    if (errs.empty()) continue;
    SchedulerLog().With("errors", ErrorList(errs)).Error("Additionally, task reloading has failed");
    // Without a limit the failure is just logged and the next group is tried. With one, the first
    // failing group disables the task whatever the count: under a limit of 10 this can happen at
    // the third failure.
    if (GetStopOnFailure() >= 0) {
      disable(LastFailureMessage());
      return Fail("Task disabled due to consecutive failures");
    }
  }
  return {};
}

void task::disable(const std::string& reason) {
  // Logged before mu_ is taken, since Log() needs it. The event goes out after mu_ is released, so
  // a handler can call the task's getters.
  Log().With("_function", "disable").Info("Disabling task");
  {
    std::unique_lock lock(mu_);
    SetState(TaskState::kDisabled);
  }
  auto ev = std::make_shared<core::scheduler_event::TaskDisabledEvent>();
  ev->TaskID = ID();
  ev->Why = "Task disabled with error: " + reason;
  emit(std::move(ev));
}

}  // namespace zelk::scheduler
