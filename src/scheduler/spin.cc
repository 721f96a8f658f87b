// The firing threads of tasks (spin for scheduled tasks, stream for streaming ones) and the tree
// walk that runs a firing's process and publish jobs.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduler_event/scheduler_event.h"
#include "pkg/chrono/chrono.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/select.h"
#include "pkg/sync/wait_group.h"
#include "scheduler/elastic_pool.h"
#include "scheduler/task.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;
namespace value = pkg::value;
namespace ev = core::scheduler_event;
using core::plugin::PluginType;

int64_t Nanos(pkg::timefmt::TimePoint t) { return t.time_since_epoch().count(); }

value::Value ErrorList(const std::vector<Error>& errs) {
  value::List out;
  for (const auto& e : errs) out.emplace_back(pkg::stringutils::SanitizeError(e));
  return value::Value(std::move(out));
}

// Closes the firing thread's end signal on every way out, after any event of the way out.
struct EndOfRun {
  pkg::sync::Signal ended;
  log::Entry lg;
  const char* message;
  ~EndOfRun() {
    ended.Close();
    lg.Debug(message);
  }
};

const log::Entry& WorkflowLog() {
  static const auto* e = new log::Entry(log::Entry().With("_module", "scheduler-workflow"));
  return *e;
}

template <typename Node>
log::Entry NodeLog(const Node& node, const task& t, const job& parent, const char* block,
                   const char* kind) {
  return WorkflowLog()
      .With("_block", block)
      .With("task-id", t.ID())
      .With("task-name", t.GetName())
      .With(std::string(kind) + "-name", node.Name())
      .With(std::string(kind) + "-version", node.Version().String())
      .With("parent-node-type", parent.TypeString());
}

// Runs `j` and gives its errors. A streamed batch's jobs run on the thread that submits them
// rather than on the work manager's shared workers: the stream hands over one batch at a time,
// so a task runs at most one such job per node, and a streaming task's publish, which waits as
// long as its publisher does, then holds none of the workers the other tasks' firings need, and
// is never refused for a full queue or for having waited while the collector waits for it.
std::vector<Error> runJob(const std::shared_ptr<task>& t, const std::shared_ptr<job>& j) {
  if (t->IsStreaming()) {
    j->Run();
    return j->Errors();
  }
  return t->manager()->Work(j)->Promise()->Await();
}

void submitPublishJob(const std::shared_ptr<job>& parent, const std::shared_ptr<task>& t,
                      const std::shared_ptr<workflow::PublishNode>& node) {
  const log::Entry lg = NodeLog(*node, *t, *parent, "submit-publish-job", "publish");
  auto ctrl = t->controls().Get(node->Target());
  if (!ctrl) {
    t->RecordFailure({ctrl.error()}, PluginType::kPublisher);
    lg.WithError(ctrl.error()).Warn("Error getting control instance");
    return;
  }
  auto j = newPublishJob(parent, node->Name(), node->Version(), node->Config()->TableCopy(), *ctrl,
                         t->ID());
  lg.Debug("Submitting publish job");
  std::vector<Error> errs = runJob(t, j);
  if (!errs.empty()) {
    t->RecordFailure(errs, PluginType::kPublisher);
    lg.With("errors", ErrorList(errs)).Warn("Publish job failed");
    return;
  }
  lg.Debug("Publish job completed");
}

void submitProcessJob(const std::shared_ptr<job>& parent, const std::shared_ptr<task>& t,
                      const std::shared_ptr<workflow::ProcessNode>& node) {
  const log::Entry lg = NodeLog(*node, *t, *parent, "submit-process-job", "process");
  auto ctrl = t->controls().Get(node->Target());
  if (!ctrl) {
    t->RecordFailure({ctrl.error()}, PluginType::kProcessor);
    lg.WithError(ctrl.error()).Warn("Error getting control instance");
    return;
  }
  auto j = newProcessJob(parent, node->Name(), node->Version(), node->Config()->TableCopy(), *ctrl,
                         t->ID());
  lg.Debug("Submitting process job");
  std::vector<Error> errs = runJob(t, j);
  if (!errs.empty()) {
    t->RecordFailure(errs, PluginType::kProcessor);
    lg.With("errors", ErrorList(errs)).Warn("Process job failed");
    return;
  }
  lg.Debug("Process job completed");
  workJobs(node->ProcessNodes, node->PublishNodes, t, j);
}

// The threads that submit the nodes of firings, reused from one firing to the next.
elasticPool& submissions() {
  static auto* pool = new std::shared_ptr<elasticPool>(
      elasticPool::New("workflow-node", WorkflowLog().With("_block", "work-jobs")));
  return **pool;
}

}  // namespace

void workJobs(const workflow::ProcessNodes& processNodes,
              const workflow::PublishNodes& publishNodes, const std::shared_ptr<task>& t,
              const std::shared_ptr<job>& parent) {
  if (processNodes.empty() && publishNodes.empty()) return;
  const log::Entry lg = WorkflowLog()
                            .With("_block", "work-jobs")
                            .With("task-id", t->ID())
                            .With("task-name", t->GetName())
                            .With("count-process-nodes", processNodes.size())
                            .With("count-publish-nodes", publishNodes.size())
                            .With("parent-node-type", parent->TypeString());
  lg.Debug("Batch submission of process and publish nodes");
  // The completion group of this level: every node's submission and its whole subtree.
  pkg::sync::WaitGroup group;
  group.Add(static_cast<int64_t>(processNodes.size() + publishNodes.size()));
  auto start = [&](std::function<void()> submit) {
    auto run = [submit = std::move(submit), &group] {
      submit();
      group.Done();
    };
    // Without a thread the node is submitted here, after its siblings that got one.
    if (!submissions().Go(run)) run();
  };
  for (const auto& node : processNodes) {
    start([parent, t, node] { submitProcessJob(parent, t, node); });
  }
  for (const auto& node : publishNodes) {
    start([parent, t, node] { submitPublishJob(parent, t, node); });
  }
  group.Wait();
  lg.Debug("Batch submission complete");
}

void task::stoppedByCancel(const log::Entry* lg) {
  {
    std::unique_lock lock(mu_);
    SetState(TaskState::kStopped);
    if (lg != nullptr) lg->Info("Task state switched to stopped");
    lastFireTime_.store(Nanos(pkg::timefmt::kZeroTime));
  }
  auto e = std::make_shared<ev::TaskStoppedEvent>();
  e->TaskID = ID();
  emit(std::move(e));
}

std::optional<pkg::schedule::Response> task::waitForSchedule(const pkg::sync::Context& ctx) {
  const bool trace = WorkflowLog().Enabled(log::Level::kTrace);
  std::optional<log::Entry> lg;
  if (trace) {
    lg = log::Entry()
             .With("_function", "waitForSchedule")
             .With("task-id", ID())
             .With("task-name", GetName());
    lg->Trace("waiting");
  }
  // The wait belongs to this run: a stop ends it, and nothing it answers late can reach a later
  // run of the task.
  if (!ctx.IsDone()) {
    Result<pkg::schedule::Response> r = schedule_->Wait(LastRunTime(), ctx);
    if (r && !ctx.IsDone()) {
      if (lg) lg->Trace("triggered");
      return *r;
    }
  }
  if (lg) lg->Trace("killed");
  return std::nullopt;
}

void task::spin(pkg::sync::Context ctx, pkg::sync::Signal ended) {
  int64_t consecutive = 0;
  failuresPerType perType;
  const log::Entry lg = Log()
                            .With("_function", "spin")
                            .With("task-state", std::string(core::task::String(State())))
                            .With("consecutive-failure-limit", GetStopOnFailure());
  EndOfRun end{ended, lg, "Task spin ended"};
  for (;;) {
    lg.Debug("Task spin loop");
    std::optional<pkg::schedule::Response> r = waitForSchedule(ctx);
    if (!r) {
      stoppedByCancel(&lg);
      return;
    }
    switch (r->State()) {
      case pkg::schedule::ScheduleState::kActive: {
        missedIntervals_.fetch_add(r->Missed());
        const pkg::timefmt::TimePoint fired =
            pkg::timefmt::IsZero(r->LastTime()) ? pkg::chrono::Now() : r->LastTime();
        {
          std::unique_lock lock(mu_);
          SetState(TaskState::kFiring);
          lastFireTime_.store(Nanos(fired));
        }
        // A firing failed when any of its jobs recorded a failure during it.
        const uint64_t failuresBefore = failedRuns_.load();
        run();
        hitCount_.fetch_add(1);
        {
          std::unique_lock lock(mu_);
          SetState(TaskState::kSpinning);
        }
        if (failedRuns_.load() == failuresBefore) {
          consecutive = 0;
          if (isVersion2()) perType = failuresPerType{};
        } else if (tooManyFailures(lg, consecutive, perType)) {
          return;
        }
        break;
      }
      case pkg::schedule::ScheduleState::kEnded: {
        {
          std::unique_lock lock(mu_);
          SetState(TaskState::kEnded);
        }
        auto e = std::make_shared<ev::TaskEndedEvent>();
        e->TaskID = ID();
        emit(std::move(e));
        return;
      }
      case pkg::schedule::ScheduleState::kError:
        disable(r->Error() ? r->Error()->Text() : std::string());
        return;
    }
  }
}

void task::run() {
  if (WorkflowLog().Enabled(log::Level::kDebug)) {
    WorkflowLog()
        .With("_block", "task-run")
        .With("task-id", ID())
        .With("task-name", GetName())
        .Debug("Running workflow");
  }
  workflow_.State = workflow::State::kStarted;
  auto collect =
      newCollectorJob(workflow_.Metrics, DeadlineDuration(), pluginsController_,
                      workflow_.ConfigTree, ID(), workflow_.Tags, std::string(kCollectorJobName));
  std::vector<Error> errs = manager_->Work(collect)->Promise()->Await();
  std::shared_ptr<ev::MetricCollectionFailedEvent> failed;
  plugin::Metrics metrics = collect->Metrics();
  if (!errs.empty()) {
    RecordFailure(errs, PluginType::kCollector);
    failed = std::make_shared<ev::MetricCollectionFailedEvent>();
    failed->TaskID = ID();
    failed->Errors = errs;
    if (metrics.empty()) {
      emit(std::move(failed));
      return;
    }
  }
  auto collected = std::make_shared<ev::MetricCollectedEvent>();
  collected->TaskID = ID();
  collected->Metrics = std::move(metrics);
  workJobs(workflow_.ProcessNodes, workflow_.PublishNodes, shared_from_this(), collect);
  emit(std::move(collected));
  if (failed) emit(std::move(failed));
}

void task::stream(pkg::sync::Context ctx, pkg::sync::Signal ended) {
  int64_t consecutive = 0;
  failuresPerType perType;
  const log::Entry lg = Log()
                            .With("_block", "stream")
                            .With("task-state", std::string(core::task::String(State())))
                            .With("consecutive-failure-limit", GetStopOnFailure());
  EndOfRun end{ended, lg, "Task stream ended"};
  // Restarts the stream after a reattach of the task's plugins; false when that disabled the
  // task, which ends streaming as every disabling does.
  auto reloadAndGoOn = [&]() {
    if (auto r = reload({}); !r) lg.WithError(r.error()).Error("Task reloading failed");
    return State() != TaskState::kDisabled;
  };
  // A stream that keeps ending in an error or as soon as it opened (a listener that cannot bind,
  // a plugin that fails at once) is asked for again after a pause that doubles with each such
  // end, never in a loop; a stream that ran well starts the pauses again from the first.
  const auto firstPause = timings_.streamRestartPause;
  auto nextPause = firstPause;
  // The pause before the next stream, after one that ran `ran` and ended in an error or not.
  auto pauseAfter = [&](std::chrono::nanoseconds ran, bool failed) -> std::chrono::nanoseconds {
    if (ran >= timings_.streamRanWell) nextPause = firstPause;
    if (!failed && ran >= timings_.streamRanWell) return std::chrono::nanoseconds(0);
    const auto pause = nextPause;
    nextPause = std::min(timings_.streamRestartPauseMax, 2 * nextPause);
    return pause;
  };
  for (;;) {
    lg.Debug("Task stream main loop");
    plugin::MetricsStream s = pluginsController_->StreamMetrics(
        ID(), workflow_.Tags, MaxCollectDuration(), MaxMetricsBuffer());
    if (!s.setup_errors.empty()) {
      lg.With("errors", ErrorList(s.setup_errors)).Warn("Streaming task setup failed");
      RecordFailure(s.setup_errors, PluginType::kStreamingCollector);
      if (tooManyFailures(lg, consecutive, perType)) return;
      if (pkg::sync::Select().Done(ctx).After(timings_.streamRetryPause).Run() == 0) {
        stoppedByCancel(nullptr);
        return;
      }
      continue;
    }
    const auto opened = std::chrono::steady_clock::now();
    auto ran = [&] { return std::chrono::steady_clock::now() - opened; };
    // A stream the task leaves is let go: closing its queues and ending it in the controller
    // ends the controller's forwarders, and with them the plugin's stream.
    auto letGo = [&s] {
      s.metrics.Close();
      s.errors.Close();
      if (s.cancel) s.cancel();
    };
    // How the stream ended: whether it failed, and whether the task's plugins are reattached
    // before the next one.
    bool failed = false;
    bool reattach = false;
    for (;;) {
      lg.Trace("Task stream sub-loop");
      std::optional<Error> err;
      std::optional<plugin::Metrics> batch;
      const int got =
          pkg::sync::Select().Recv(s.errors, &err).Recv(s.metrics, &batch).Done(ctx).Run();
      if (got == 2) {
        letGo();
        stoppedByCancel(nullptr);
        return;
      }
      if (got == 1) {
        if (!batch) {
          lg.Warn("Lost metrics channel");
          reattach = true;
          break;
        }
        if (batch->empty()) continue;
        consecutive = 0;
        if (isVersion2()) perType = failuresPerType{};
        hitCount_.fetch_add(1);
        if (!runStreamWorkflow(std::move(*batch), ctx)) {
          letGo();
          stoppedByCancel(nullptr);
          return;
        }
        continue;
      }
      if (!err) {
        lg.Warn("Lost errors channel");
        reattach = true;
        break;
      }
      // An error without text stands for the plugin's request to end the stream.
      if (err->Text().empty()) {
        lg.With("error", "").Info("Requested end of streaming");
        letGo();
        disable("EOF");
        return;
      }
      failed = true;
      lg.WithError(pkg::stringutils::SanitizeError(*err)).Error("Error while streaming");
      if (err->Text().find("connection broken") != std::string::npos) {
        lg.Warn("Lost connection for streaming metrics");
        break;
      }
      RecordFailure({*err}, PluginType::kStreamingCollector);
      if (tooManyFailures(lg, consecutive, perType)) {
        letGo();
        return;
      }
      reattach = true;
      break;
    }
    letGo();
    const auto pause = pauseAfter(ran(), failed);
    if ((failed && reattach) || pause > std::chrono::nanoseconds(0)) {
      lg.With("restart-in", pause).Info("Streaming will be restarted");
    }
    if (pause > std::chrono::nanoseconds(0) &&
        pkg::sync::Select().Done(ctx).After(pause).Run() == 0) {
      stoppedByCancel(nullptr);
      return;
    }
    if (reattach && !reloadAndGoOn()) return;
  }
}

bool task::runStreamWorkflow(plugin::Metrics batch, const pkg::sync::Context& ctx) {
  const log::Entry lg = WorkflowLog()
                            .With("_block", "runStreamWorkflow")
                            .With("task-id", ID())
                            .With("task-name", GetName());
  lg.Debug("Running streaming job workflow dependencies");
  auto parent =
      newStreamCollectorJob(batch, DeadlineDuration(), pluginsController_, workflow_.ConfigTree,
                            ID(), workflow_.Tags, std::string(kStreamingCollectorJobName));
  auto collected = std::make_shared<ev::MetricCollectedEvent>();
  collected->TaskID = ID();
  collected->Metrics = std::move(batch);
  // The nodes run on a thread of their own while this one waits for them or for the stop. A
  // streaming task's publish has no time limit (the stream's collector waits for it instead), so
  // only the stop may leave it going: the stop detaches the task's plugins, which ends it.
  pkg::sync::Signal done;
  auto run = [self = shared_from_this(), parent, done] {
    workJobs(self->workflow_.ProcessNodes, self->workflow_.PublishNodes, self, parent);
    done.Close();
  };
  if (!submissions().Go(run)) run();
  if (pkg::sync::Select().Closed(done).Done(ctx).Run() != 0) return false;
  emit(std::move(collected));
  return true;
}

}  // namespace zelk::scheduler
