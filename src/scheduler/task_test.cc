/*
 * Drives a task through its states with a scripted schedule, a fake plugin controller, a real work
 * manager and an event bus, and checks states, counters, controller calls and events. A task fires
 * on a thread of its own, so tests wait for a recorded event or poll with Eventually before they
 * read results. The base fixture covers scheduled firings, the failure policy and plugin
 * attachment; a derived one lets the fake controller hand out streams that a test feeds, breaks or
 * closes. Timings are set in the fixture before a task is made, which keeps time-outs and pauses
 * short or makes them too long to pass unnoticed.
 */
#include "scheduler/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler_event/scheduler_event.h"
#include "pkg/gomit/event_controller.h"
#include "pkg/log/log.h"
#include "pkg/schedule/streaming.h"
#include "pkg/schedule/windowed.h"
#include "pkg/sync/signal.h"
#include "scheduler/workflow/metric.h"
#include "testing/scheduler/fake_controller.h"
#include "testing/scheduler/scripted_schedule.h"
#include "testing/support/event_recorder.h"
#include "testing/support/eventually.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
namespace ev = core::scheduler_event;
using core::plugin::PluginType;
using testing::scheduler::FakeController;
using testing::scheduler::ScriptedSchedule;
using testing::support::Eventually;

// A metric with just a namespace, since these tests look at how many metrics travel, not at their
// values.
std::shared_ptr<core::metric::Metric> M(std::string_view ns) {
  return std::make_shared<workflow::metric>(workflow::NamespaceFromText(ns),
                                            pkg::semverutil::Version{});
}

// `target` decides which controller the node's plugin belongs to: left empty it is the fixture's
// ctrl_, and "host:port" gets one from proxies_.
std::shared_ptr<workflow::PublishNode> Pub(std::string name, std::string target = "") {
  return std::make_shared<workflow::PublishNode>(std::move(name), "", core::plugin::RuntimeKind{},
                                                 pkg::semverutil::Version{}, nullptr,
                                                 std::move(target));
}

// The children in `pub` receive this node's output, not the collected metrics.
std::shared_ptr<workflow::ProcessNode> Proc(std::string name,
                                            std::vector<std::shared_ptr<workflow::PublishNode>> pub,
                                            std::string target = "") {
  auto n = std::make_shared<workflow::ProcessNode>(std::move(name), "", core::plugin::RuntimeKind{},
                                                   pkg::semverutil::Version{}, nullptr,
                                                   std::move(target));
  n->PublishNodes = std::move(pub);
  return n;
}

// Keeps the order of the errors, so a test can also check which step reported first.
std::vector<std::string> Texts(const core::serror::ZelkErrors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->Error());
  return out;
}

// Shared set-up for the task tests. The members are handed to newTask by Make, so a test that
// wants other timings or another work manager changes the member before it calls Make.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is registered before a test can make a task, so no event of a task is missed.
    ASSERT_TRUE(bus_->RegisterHandler("recorder", rec_));
    wm_->Start();
  }
  // Tasks are stopped and killed while the workers still run, because a firing under way needs
  // them to finish its jobs. A test that blocks a callback has to release it before it returns, or
  // Kill here waits out its time-out.
  void TearDown() override {
    for (const auto& t : made_) {
      t->Stop();
      t->Kill();
    }
    wm_->Stop();
    EXPECT_TRUE(wm_->WaitWorkers(30s));
  }

  // Makes a task that must succeed and keeps it in made_ for TearDown; a test that expects a
  // refusal calls newTask itself.
  std::shared_ptr<task> Make(workflow::SchedulerWorkflow wf,
                             std::vector<core::task::TaskOption> options = {},
                             std::shared_ptr<pkg::schedule::Schedule> schedule = nullptr) {
    // Without a schedule of its own the task waits on sched_, which tasks made this way share.
    // FireAndSettle expects exactly one waiter there, so no two of them may be spinning on it when
    // it is called.
    auto made = newTask(schedule ? schedule : sched_, std::move(wf), wm_, ctrl_, bus_, options,
                        proxies_, timings_);
    EXPECT_TRUE(made) << made.error().Text();
    made_.push_back(*made);
    return *made;
  }
  static workflow::SchedulerWorkflow Wf(
      workflow::PublishNodes pub = {}, workflow::ProcessNodes proc = {},
      workflow::TaskVersion v = workflow::TaskVersion::kPluginsV1) {
    workflow::SchedulerWorkflow wf;
    wf.Version = v;
    wf.PublishNodes = std::move(pub);
    wf.ProcessNodes = std::move(proc);
    return wf;
  }
  // Applying the option returns another StopOnFailure that holds the previous limit, which is what
  // Option hands back as the undo.
  static core::task::TaskOption StopOnFailure(int64_t limit) {
    return core::task::TaskOption([limit](core::task::Task& t) {
      int64_t old = t.GetStopOnFailure();
      t.SetStopOnFailure(limit);
      return StopOnFailure(old);
    });
  }

  // One firing, and the loop back to its next wait (or its end).
  void FireAndSettle(const std::shared_ptr<task>& t) {
    // The hit count is read before firing and waited for first: one waiter on the schedule is also
    // what holds before the firing, so that check alone could pass too early. A disabled task does
    // not come back to wait, hence the second way out. A failing ASSERT here leaves just this
    // helper, not the calling test.
    const uint64_t hits = t->HitCount();
    sched_->Fire();
    ASSERT_TRUE(Eventually([&] { return t->HitCount() == hits + 1; }));
    ASSERT_TRUE(
        Eventually([&] { return sched_->Waiters() == 1 || t->State() == TaskState::kDisabled; }));
  }

  std::shared_ptr<pkg::gomit::EventController> bus_ =
      std::make_shared<pkg::gomit::EventController>();
  // Keeps the events sent on bus_. Its counts run on through a whole test, so a second stop is
  // awaited with a count of 2, not 1.
  std::shared_ptr<testing::support::EventRecorder> rec_ =
      std::make_shared<testing::support::EventRecorder>();
  std::shared_ptr<workManager> wm_ = newWorkManager();
  std::shared_ptr<FakeController> ctrl_ = std::make_shared<FakeController>("local");
  std::shared_ptr<ScriptedSchedule> sched_ = std::make_shared<ScriptedSchedule>();
  // The controllers made by proxies_, by "host:port", so a test can script the remote side after
  // Make.
  std::map<std::string, std::shared_ptr<FakeController>> remote_;
  // Stands in for the connection to a remote controller. Asking twice for one host and port
  // replaces the entry in remote_, so a test reaches the latest one.
  plugin::ControlProxyMaker proxies_ = [this](const std::string& host, int port) {
    auto c = std::make_shared<FakeController>(host + ":" + std::to_string(port));
    remote_[c->name] = c;
    return Result<std::shared_ptr<plugin::PluginsController>>(c);
  };
  // streamRetryPause follows a stream that could not be set up, streamRestartPause one that opened
  // and then failed or ended. Fields not named here keep the defaults of taskTimings.
  taskTimings timings_{.killTimeout = 5s, .streamRetryPause = 50ms, .streamRestartPause = 20ms};
  // Holds each made task until TearDown has stopped and killed it, also when the test drops its
  // own pointer.
  std::vector<std::shared_ptr<task>> made_;
};

TEST_F(TaskTest, NewTaskHasItsDefaults) {
  auto t = Make(Wf());
  EXPECT_EQ(t->State(), TaskState::kStopped);
  EXPECT_EQ(t->HitCount(), 0u);
  EXPECT_EQ(t->MissedCount(), 0u);
  EXPECT_EQ(t->FailedCount(), 0u);
  EXPECT_EQ(t->LastFailureMessage(), "");
  EXPECT_TRUE(pkg::timefmt::IsZero(t->LastRunTime()));
  // -1 is no limit: failures are counted, but do not disable the task.
  EXPECT_EQ(t->GetStopOnFailure(), -1);
  EXPECT_EQ(t->DeadlineDuration(), 55s);
  EXPECT_EQ(t->GetReattachOnFailureInterval(), 30s);
  EXPECT_EQ(t->ID().size(), 36u);
  EXPECT_EQ(t->GetName(), "Task-" + t->ID().substr(0, 8));
  // With no options applied there is nothing to undo, and the returned option is empty.
  EXPECT_FALSE(t->Option({}));

  // Options apply in order and give back what restores the last one's value.
  auto undo = t->Option({StopOnFailure(3), StopOnFailure(7)});
  EXPECT_EQ(t->GetStopOnFailure(), 7);
  // The first option moves the limit from -1 to 3, the second from 3 to 7. The undo is that of the
  // second, so it gives 3 and not the -1 from before the call.
  undo(*t);
  EXPECT_EQ(t->GetStopOnFailure(), 3);
}

// The list view gives what the getters give, at each state, with a reused view's texts
// overwritten; readers beside the setters and state changes race nothing (ThreadSanitizer).
TEST_F(TaskTest, ListViewMatchesTheGetters) {
  auto t = Make(Wf());
  // Compares field by field with separate getter calls, so it holds only while the task is settled
  // and nothing moves between the reads.
  const auto expect_view = [&](const core::task::ListView& v) {
    EXPECT_EQ(v.name, t->GetName());
    EXPECT_EQ(v.master_id, t->GetMasterID());
    EXPECT_EQ(v.deadline, t->DeadlineDuration());
    EXPECT_EQ(v.creation_time, t->CreationTime());
    EXPECT_EQ(v.last_run_time, t->LastRunTime());
    EXPECT_EQ(v.hit_count, t->HitCount());
    EXPECT_EQ(v.missed_count, t->MissedCount());
    EXPECT_EQ(v.state, t->State());
  };
  core::task::ListView view;
  // Both texts are long first and short or empty later, so a leftover of the first read would show
  // in the reused view.
  t->SetName("a name longer than the small-string buffer of a text");
  t->SetMasterID("a master id longer than the small-string buffer too");
  t->SetDeadlineDuration(5s);
  t->ReadListView(view);
  expect_view(view);

  t->SetName("short");
  t->SetMasterID("");
  ASSERT_TRUE(t->Spin());
  ASSERT_TRUE(Eventually([&] { return sched_->Waiters() == 1; }));
  // Gives the view a hit count and a last run time that differ from those of a new task.
  FireAndSettle(t);
  t->ReadListView(view);
  expect_view(view);
  EXPECT_EQ(view.name, "short");
  EXPECT_EQ(view.master_id, "");
  EXPECT_EQ(view.state, TaskState::kSpinning);
  EXPECT_EQ(view.hit_count, 1u);

  std::atomic<bool> stop{false};
  // The reader checks no values, because the fields change under it; it is there to overlap with
  // the setters and the stop below.
  std::thread reader([&] {
    core::task::ListView v;
    while (!stop) t->ReadListView(v);
  });
  for (int i = 0; i < 200; ++i) {
    t->SetName("name-" + std::to_string(i));
    t->SetMasterID("master-" + std::to_string(i));
  }
  t->Stop();
  // The reader is kept going until the task has reported its stop, so the change to Stopped
  // happens beside reads too.
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  stop = true;
  reader.join();
  t->ReadListView(view);
  expect_view(view);
  EXPECT_EQ(view.state, TaskState::kStopped);
}

TEST_F(TaskTest, BadTargetMakesNoTask) {
  // The target names a host without a port. The error has to repeat the target, so that a user can
  // find the node at fault.
  auto made = newTask(sched_, Wf({Pub("file", "10.0.0.1")}), wm_, ctrl_, bus_, {}, proxies_);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Text().find("10.0.0.1"), std::string::npos) << made.error().Text();
}

TEST_F(TaskTest, StatesOfStartStopAndEnable) {
  auto t = Make(Wf());
  // Enable leads out of Disabled only; a Stopped task is refused rather than quietly accepted.
  EXPECT_EQ(t->Enable().error().Text(), "Task must be disabled");
  t->Stop();  // nothing to stop
  EXPECT_EQ(t->State(), TaskState::kStopped);

  ASSERT_TRUE(t->Spin());
  EXPECT_EQ(t->State(), TaskState::kSpinning);
  ASSERT_TRUE(Eventually([&] { return sched_->Waiters() == 1; }));
  ASSERT_TRUE(t->Spin());  // already spinning: no second thread
  FireAndSettle(t);
  EXPECT_FALSE(pkg::timefmt::IsZero(t->LastRunTime()));
  // One waiter after a full firing shows that the second Spin did not start another loop.
  EXPECT_EQ(sched_->Waiters(), 1);

  t->Stop();
  // Stopping until the firing thread has seen the stop, then Stopped.
  const TaskState s = t->State();
  // Either state is right here, since the firing thread may already have seen the stop.
  EXPECT_TRUE(s == TaskState::kStopping || s == TaskState::kStopped) << static_cast<int>(s);
  t->Stop();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kStopped);
  // Stopping clears the last run time, while the hit count lives on: after the restart below it
  // reaches 2.
  EXPECT_TRUE(pkg::timefmt::IsZero(t->LastRunTime()));
  EXPECT_EQ(sched_->Waiters(), 0);

  // Started again, it fires again.
  ASSERT_TRUE(t->Spin());
  FireAndSettle(t);
  EXPECT_EQ(t->HitCount(), 2u);
  t->Stop();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 2));
  // Two runs give two events, although the first run was stopped twice.
  EXPECT_EQ(rec_->Count(ev::TaskStoppedEvent::kNamespace), 2);
}

TEST_F(TaskTest, FiringRunsTheTreeAndReportsWhatWasCollected) {
  ctrl_->collected = {{M("/a"), M("/b")}, {}};
  std::atomic<int> processed{0};
  // Takes two metrics and returns one, so the sizes seen by the publishers tell which input each
  // was given.
  ctrl_->on_process = [&](const Metrics& m, const std::string&) {
    processed = static_cast<int>(m.size());
    return plugin::MetricsAndErrors{{m[0]}, {}};
  };
  // Publish jobs may run on several workers at a time, so the map needs a lock.
  std::mutex mu;
  std::map<std::string, size_t> published;
  ctrl_->on_publish = [&](const Metrics& m, const std::string& name) {
    std::lock_guard lock(mu);
    published[name] = m.size();
    return std::vector<Error>{};
  };
  auto t = Make(Wf({Pub("u3")}, {Proc("p1", {Pub("u1"), Pub("u2")})}));
  ASSERT_TRUE(t->Spin());
  // The argument is the number of missed intervals the schedule reports; it is added to the missed
  // count, while the firing itself is still one hit.
  sched_->Fire(2);
  // The checks below read the jobs' results right after this event, so they rely on it being sent
  // once the whole tree has run.
  ASSERT_TRUE(rec_->WaitFor(ev::MetricCollectedEvent::kNamespace, 1));
  EXPECT_EQ(processed, 2);
  {
    std::lock_guard lock(mu);
    // The children of p1 get its output; u3 the collected metrics.
    EXPECT_EQ(published, (std::map<std::string, size_t>{{"u1", 1}, {"u2", 1}, {"u3", 2}}));
  }
  const auto& got = static_cast<const ev::MetricCollectedEvent&>(
      *rec_->Of(ev::MetricCollectedEvent::kNamespace)[0].Body);
  EXPECT_EQ(got.Metrics.size(), 2u);  // as collected, not as processed
  EXPECT_EQ(t->MissedCount(), 2u);
  EXPECT_EQ(t->FailedCount(), 0u);
  EXPECT_EQ(rec_->Count(ev::MetricCollectionFailedEvent::kNamespace), 0);
}

TEST_F(TaskTest, FailedProcessJobEndsItsBranchOnly) {
  ctrl_->collected = {{M("/a")}, {}};
  ctrl_->on_process = [](const Metrics&, const std::string&) {
    return plugin::MetricsAndErrors{{}, {Error("processor down")}};
  };
  auto t = Make(Wf({Pub("u3")}, {Proc("p1", {Pub("u1"), Pub("u2")})}));
  ASSERT_TRUE(t->Spin());
  FireAndSettle(t);
  auto calls = ctrl_->Calls();
  // u1 and u2 lie below the failed processor and are skipped; u3 hangs on the collected metrics
  // and still runs.
  EXPECT_EQ(ctrl_->Count("PublishMetrics"), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "PublishMetrics u3"), calls.end());
  // Jobs skipped because of a failed parent do not count as failures of their own.
  EXPECT_EQ(t->FailedCount(), 1u);
  EXPECT_EQ(t->LastFailureMessage(), "processor down");
}

TEST_F(TaskTest, FailedCollectWithoutMetricsRunsNoJobs) {
  ctrl_->collected = {{}, {Error("collector down")}};
  auto t = Make(Wf({Pub("u1")}));
  ASSERT_TRUE(t->Spin());
  FireAndSettle(t);
  ASSERT_TRUE(rec_->WaitFor(ev::MetricCollectionFailedEvent::kNamespace, 1));
  // With no metrics there is nothing to hand to u1, so the firing ends with the failure event
  // alone.
  EXPECT_EQ(ctrl_->Count("PublishMetrics"), 0);
  EXPECT_EQ(rec_->Count(ev::MetricCollectedEvent::kNamespace), 0);
  EXPECT_EQ(t->FailedCount(), 1u);
}

TEST_F(TaskTest, CollectErrorsAndPublishFailureCountOnceForThePolicy) {
  // Metrics and an error together: the jobs still run on what was collected, and both the
  // collected and the failed event are sent.
  ctrl_->collected = {{M("/a")}, {Error("partial collect")}};
  ctrl_->publish_errors = {Error("publish down")};
  auto t = Make(Wf({Pub("u1")}), {StopOnFailure(2)});
  ASSERT_TRUE(t->Spin());
  FireAndSettle(t);
  ASSERT_TRUE(rec_->WaitFor(ev::MetricCollectedEvent::kNamespace, 1));
  ASSERT_TRUE(rec_->WaitFor(ev::MetricCollectionFailedEvent::kNamespace, 1));
  // The failed count goes up per error, here one from the collect and one from the publish. The
  // limit counts failed firings, so the first firing uses up one of two and the second disables
  // the task.
  EXPECT_EQ(t->FailedCount(), 2u);
  EXPECT_EQ(t->LastFailureMessage(), "publish down");
  EXPECT_EQ(t->State(), TaskState::kSpinning);  // one failed firing of two allowed
  FireAndSettle(t);
  EXPECT_EQ(t->State(), TaskState::kDisabled);
}

TEST_F(TaskTest, StopOnFailureDisablesAfterConsecutiveFailures) {
  // A case ends no later than the firing that disables the task, since FireAndSettle would wait in
  // vain for a hit on a disabled one.
  struct Case {
    int64_t limit;
    std::vector<bool> fails;  // per firing
    size_t disabledAt;        // firing number, 0: never
  } cases[] = {
      {0, {true}, 1},
      {2, {true, true}, 2},
      {2, {true, false, true, false}, 0},
      {2, {true, false, true, true}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit);
    std::atomic<size_t> firing{0};
    auto ctrl = std::make_shared<FakeController>();
    // Called once per firing, so the fetched value is the index of the firing into `fails`; an
    // empty result without errors is a success and ends the run of failures.
    ctrl->on_collect = [&](const std::string&) {
      const size_t i = firing.fetch_add(1);
      return c.fails[i] ? plugin::MetricsAndErrors{{}, {Error("boom " + std::to_string(i))}}
                        : plugin::MetricsAndErrors{};
    };
    // A recorder per case: rec_ still holds the disabled events of earlier cases, which would
    // satisfy the wait below at once.
    auto rec = std::make_shared<testing::support::EventRecorder>();
    ASSERT_TRUE(bus_->RegisterHandler("case", rec));
    auto made =
        newTask(sched_, Wf(), wm_, ctrl, bus_, {StopOnFailure(c.limit)}, proxies_, timings_);
    ASSERT_TRUE(made);
    auto t = *made;
    made_.push_back(t);
    ASSERT_TRUE(t->Spin());
    for (size_t i = 0; i < c.fails.size(); ++i) FireAndSettle(t);
    if (c.disabledAt == 0) {
      EXPECT_EQ(t->State(), TaskState::kSpinning);
    } else {
      // With limit 2 and fail, success, fail, fail the run goes 1, 0, 1, 2, so the fourth firing
      // disables the task.
      EXPECT_EQ(firing, c.disabledAt);
      EXPECT_EQ(t->State(), TaskState::kDisabled);
      ASSERT_TRUE(rec->WaitFor(ev::TaskDisabledEvent::kNamespace, 1));
      const auto& d = static_cast<const ev::TaskDisabledEvent&>(
          *rec->Of(ev::TaskDisabledEvent::kNamespace)[0].Body);
      // Firings are numbered from 0 in the text, so a task disabled at its 4th firing names "boom
      // 3".
      EXPECT_EQ(d.Why, "Task disabled with error: boom " + std::to_string(c.disabledAt - 1));
      // The thread ended with the disabling; the task starts only once enabled.
      EXPECT_TRUE(Eventually([&] { return sched_->Waiters() == 0; }));
      // Spin on a disabled task reports success yet leaves it disabled; Enable brings it to
      // Stopped, from where it can be started.
      EXPECT_TRUE(t->Spin());
      EXPECT_EQ(t->State(), TaskState::kDisabled);
      EXPECT_TRUE(t->Enable());
      EXPECT_EQ(t->State(), TaskState::kStopped);
    }
    t->Stop();
    // The old loop has to be off the shared schedule before the next case, or it could take that
    // case's firing. The callback also refers to locals of this iteration.
    EXPECT_TRUE(Eventually([&] { return sched_->Waiters() == 0; }));
    bus_->UnregisterHandler("case");
  }
}

TEST_F(TaskTest, Version2TaskReattachesEveryThirdFailureOfOneType) {
  ctrl_->collected = {{}, {Error("collector down")}};
  auto t = Make(Wf({}, {}, workflow::TaskVersion::kPluginsV2));
  ASSERT_TRUE(t->Spin());
  // Seven firings give consecutive failures 1 to 7, which pass a multiple of three twice; the
  // seventh shows that no extra reattach follows.
  for (int i = 0; i < 7; ++i) FireAndSettle(t);
  // At the 3rd and 6th consecutive failure, for collectors; never disabled without a limit.
  EXPECT_EQ(ctrl_->ReattachTypes(), (std::vector<std::vector<PluginType>>{
                                        {PluginType::kCollector}, {PluginType::kCollector}}));
  EXPECT_EQ(t->State(), TaskState::kSpinning);

  // A failing reattach without a limit only logs.
  ctrl_->reattach_errors = {core::serror::New(Error("reattach failed"))};
  // These are failures 8 and 9, so the ninth asks for the third reattach, and that one fails.
  for (int i = 0; i < 2; ++i) FireAndSettle(t);
  EXPECT_EQ(ctrl_->ReattachTypes().size(), 3u);
  EXPECT_EQ(t->State(), TaskState::kSpinning);
}

TEST_F(TaskTest, Version2FailuresOfAlternatingTypesNeverReattach) {
  ctrl_->collected = {{M("/a")}, {}};
  std::atomic<int> firing{0};
  // Even firings fail in the processor, odd ones in the publisher. Each failure is of another type
  // than the one before, so the count per type starts over and does not reach three.
  ctrl_->on_process = [&](const Metrics& m, const std::string&) {
    if (firing % 2 == 0) return plugin::MetricsAndErrors{{}, {Error("processor down")}};
    return plugin::MetricsAndErrors{m, {}};
  };
  ctrl_->on_publish = [&](const Metrics&, const std::string&) {
    if (firing % 2 == 1) return std::vector<Error>{Error("publisher down")};
    return std::vector<Error>{};
  };
  // u1 is not a child of p1, so it still publishes in the firings where p1 fails.
  auto t = Make(Wf({Pub("u1")}, {Proc("p1", {})}, workflow::TaskVersion::kPluginsV2));
  ASSERT_TRUE(t->Spin());
  for (int i = 0; i < 6; ++i) {
    FireAndSettle(t);
    // Raised only after the firing has settled, so both callbacks see the same number within one
    // firing.
    ++firing;
  }
  EXPECT_EQ(t->FailedCount(), 6u);
  EXPECT_TRUE(ctrl_->ReattachTypes().empty());
}

TEST_F(TaskTest, Version2WithLimitIsDisabledAtTheLimitOrAtAFailingReattach) {
  for (bool reattachFails : {false, true}) {
    SCOPED_TRACE(reattachFails ? "reattach fails" : "reattach succeeds");
    auto ctrl = std::make_shared<FakeController>();
    ctrl->collected = {{}, {Error("collector down")}};
    if (reattachFails) ctrl->reattach_errors = {core::serror::New(Error("no"))};
    auto made = newTask(sched_, Wf({}, {}, workflow::TaskVersion::kPluginsV2), wm_, ctrl, bus_,
                        {StopOnFailure(5)}, proxies_, timings_);
    ASSERT_TRUE(made);
    auto t = *made;
    made_.push_back(t);
    ASSERT_TRUE(t->Spin());
    // The third failure asks for a reattach. If that fails, a task with a limit is disabled on the
    // spot; if it succeeds, the failures go on counting to 5. The next reattach would come at 6,
    // so both ways make exactly one.
    const int disabledAt = reattachFails ? 3 : 5;
    for (int i = 0; i < disabledAt; ++i) FireAndSettle(t);
    EXPECT_EQ(t->State(), TaskState::kDisabled);
    EXPECT_EQ(ctrl->Count("CollectMetrics"), disabledAt);
    EXPECT_EQ(ctrl->ReattachTypes().size(), 1u);
  }
}

TEST_F(TaskTest, StopDuringAFiringLetsItFinish) {
  pkg::sync::Signal entered, release;
  // Holds the firing inside its collect: `entered` tells the test that it got there, `release`
  // lets it go on.
  ctrl_->on_collect = [&](const std::string&) {
    entered.Close();
    release.Wait();
    return plugin::MetricsAndErrors{{M("/a")}, {}};
  };
  auto t = Make(Wf({Pub("u1")}));
  ASSERT_TRUE(t->Spin());
  sched_->Fire();
  ASSERT_TRUE(entered.WaitFor(30s));
  EXPECT_EQ(t->State(), TaskState::kFiring);
  t->Stop();
  EXPECT_EQ(t->State(), TaskState::kStopping);
  t->Stop();  // a Stopping task stays so
  EXPECT_EQ(t->State(), TaskState::kStopping);
  release.Close();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kStopped);
  EXPECT_EQ(t->HitCount(), 1u);
  // The publish happens although the stop came during the collect: a stop prevents the next
  // firing, not the rest of this one.
  EXPECT_EQ(ctrl_->Count("PublishMetrics"), 1);
  // The second Stop adds no event.
  EXPECT_EQ(rec_->Count(ev::TaskStoppedEvent::kNamespace), 1);
}

TEST_F(TaskTest, KillWaitsAtMostItsBound) {
  auto sink = pkg::log::CaptureForTest();
  // Set before Make, which passes the timings on to the task.
  timings_.killTimeout = 100ms;
  pkg::sync::Signal entered, release;
  ctrl_->on_collect = [&](const std::string&) {
    entered.Close();
    release.Wait();
    return plugin::MetricsAndErrors{};
  };
  auto t = Make(Wf());
  t->Kill();  // never started: nothing to wait for
  EXPECT_TRUE(sink->Contains("Task killed"));
  ASSERT_TRUE(t->Spin());
  sched_->Fire();
  ASSERT_TRUE(entered.WaitFor(30s));
  t->Stop();
  // The collect is still blocked, so Kill gives up after 100ms and returns while the firing thread
  // lives on.
  t->Kill();
  EXPECT_TRUE(sink->Contains("Timed out waiting for task to be killed"));
  // The callback refers to locals of this test, so the firing is let go and its end awaited before
  // they are destroyed.
  release.Close();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
}

TEST_F(TaskTest, ScheduleEndAndScheduleError) {
  auto t = Make(Wf());
  ASSERT_TRUE(t->Spin());
  sched_->Respond(
      pkg::schedule::Response(pkg::schedule::ScheduleState::kEnded, 0, pkg::chrono::Now()));
  ASSERT_TRUE(rec_->WaitFor(ev::TaskEndedEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kEnded);
  // An end reported by the schedule is not a firing, so it leaves the hit count alone.
  EXPECT_EQ(t->HitCount(), 0u);

  // An Ended task starts again.
  ASSERT_TRUE(t->Spin());
  // A schedule error disables the task without any failed firing and without a limit; the error's
  // text becomes the reason in the event.
  sched_->Respond(pkg::schedule::Response(pkg::schedule::ScheduleState::kError, 0,
                                          pkg::chrono::Now(), Error("bad cron entry")));
  ASSERT_TRUE(rec_->WaitFor(ev::TaskDisabledEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kDisabled);
  const auto& d = static_cast<const ev::TaskDisabledEvent&>(
      *rec_->Of(ev::TaskDisabledEvent::kNamespace)[0].Body);
  EXPECT_EQ(d.Why, "Task disabled with error: bad cron entry");
}

TEST_F(TaskTest, WindowedTaskFiresAtOnceThenPerIntervalUntilItsCountEnds) {
  // Interval 200ms and count 3: the firings come at about 0, 200 and 400ms, which gives the bounds
  // below of under 200ms for the first and at least 400ms for the end.
  auto t = Make(Wf(), {}, pkg::schedule::NewWindowedSchedule(200ms, std::nullopt, std::nullopt, 3));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(t->Spin());
  ASSERT_TRUE(Eventually([&] { return t->HitCount() >= 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(rec_->WaitFor(ev::TaskEndedEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kEnded);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(t->HitCount(), 3u);
}

TEST_F(TaskTest, AttachUndoesEarlierGroupsAndDetachTellsEveryGroup) {
  // Two targets make two groups of plugins, one on ctrl_ and one on a controller that proxies_
  // creates during Make.
  auto t = Make(Wf({Pub("local"), Pub("far", "127.0.0.1:7000")}));
  auto remote = remote_.at("127.0.0.1:7000");

  // A lone "no plugins matched" is no failure.
  ctrl_->attach_errors = {core::serror::New(Error(std::string(plugin::kNoPluginsMatched)))};
  EXPECT_TRUE(t->AttachPlugins().empty());

  // The group of the empty target comes first; the failing second one detaches it again.
  ctrl_->attach_errors = {};
  // Makes the undo fail as well, to show that its error is added after the one that caused it.
  ctrl_->detach_errors = {core::serror::New(Error("detach failed"))};
  remote->attach_errors = {core::serror::New(Error("remote refused"))};
  EXPECT_EQ(Texts(t->AttachPlugins()),
            (std::vector<std::string>{"remote refused", "detach failed"}));

  // Every group is detached and reported, also when a detach fails.
  EXPECT_EQ(Texts(t->DetachPlugins()), std::vector<std::string>{"detach failed"});
  ASSERT_TRUE(rec_->WaitFor(ev::PluginsUnsubscribedEvent::kNamespace, 2));
  size_t plugins = 0;
  for (const auto& e : rec_->Of(ev::PluginsUnsubscribedEvent::kNamespace)) {
    const auto& u = static_cast<const ev::PluginsUnsubscribedEvent&>(*e.Body);
    // Each group sends its own event with its own plugins, one apiece here, so the sum of 2 shows
    // that none was left out.
    EXPECT_EQ(u.TaskID, t->ID());
    plugins += u.Plugins.size();
  }
  EXPECT_EQ(plugins, 2u);
  // The one call comes from DetachPlugins above; the group whose attach failed was not detached by
  // the undo.
  EXPECT_EQ(remote->Count("DetachPlugins"), 1);
}

// Adds streams to the fixture. The fake controller records each stream it opens, and a test plays
// the plugin by sending on that stream's channels or closing them.
class StreamTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    ctrl_->on_stream = [this](const std::string&) {
      std::lock_guard lock(mu_);
      // A set-up that fails opens nothing: the call is counted by the controller, but streams_
      // does not grow.
      if (setupFails_ > 0) {
        --setupFails_;
        return plugin::MetricsStream{{}, {}, {Error("cannot stream")}};
      }
      // The metrics channel has size 0, so a batch passes only when the task takes it. The error
      // channel has room for one, so that an error can be put in below before anybody reads. The
      // test and the task hold copies that refer to the same channels.
      streams_.push_back({pkg::sync::Channel<Metrics>(0), pkg::sync::Channel<Error>(1), {}});
      opened_.push_back(std::chrono::steady_clock::now());
      // A stream that fails as soon as it opens, or ends at once without an error.
      if (failAtOnce_) (void)streams_.back().errors.TrySend(Error("bind: address already in use"));
      if (endAtOnce_) streams_.back().metrics.Close();
      return streams_.back();
    };
  }
  std::shared_ptr<task> MakeStreaming(std::vector<core::task::TaskOption> options = {}) {
    return Make(Wf({Pub("u1")}), std::move(options),
                std::make_shared<pkg::schedule::StreamingSchedule>());
  }
  // Waits until stream `i` has been opened. The lock is taken anew for each look, because
  // on_stream needs it to add the stream being waited for.
  plugin::MetricsStream Stream(size_t i) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu_);
      return streams_.size() > i;
    }));
    std::lock_guard lock(mu_);
    return streams_.at(i);
  }

  size_t Streams() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  // The pauses the restarts announced, in order.
  static std::vector<std::string> AnnouncedPauses(const pkg::log::MemorySink& sink) {
    // A record without the field gives "none", so a missing pause shows up as a mismatch instead
    // of being skipped.
    std::vector<std::string> out;
    for (const auto& r : sink.WithMessage("Streaming will be restarted")) {
      auto it = r.fields.find("restart-in");
      out.push_back(it == r.fields.end() ? "none" : pkg::value::Sprint(it->second));
    }
    return out;
  }

  // Guards the streams and their opening times, which the task's thread writes and the test reads.
  std::mutex mu_;
  int setupFails_ = 0;
  // This flag and the next are changed only while no streaming thread runs: before the first Spin,
  // or after the stop of the previous task was recorded.
  bool failAtOnce_ = false;
  bool endAtOnce_ = false;
  std::vector<plugin::MetricsStream> streams_;
  // Opening times, with the same index as streams_.
  std::vector<std::chrono::steady_clock::time_point> opened_;
};

TEST_F(StreamTest, BatchesAreHitsAndErrorsRestartTheStream) {
  auto t = MakeStreaming();
  ASSERT_TRUE(t->Spin());
  auto s0 = Stream(0);
  ASSERT_TRUE(s0.metrics.Send({}));  // an empty batch changes nothing
  ASSERT_TRUE(s0.metrics.Send({M("/a"), M("/b")}));
  ASSERT_TRUE(rec_->WaitFor(ev::MetricCollectedEvent::kNamespace, 1));
  EXPECT_EQ(t->HitCount(), 1u);
  EXPECT_EQ(ctrl_->Count("PublishMetrics"), 1);
  EXPECT_TRUE(pkg::timefmt::IsZero(t->LastRunTime()));

  // A plugin error counts, reattaches and restarts; the old stream is let go.
  ASSERT_TRUE(s0.errors.Send(Error("in: 'k', err: 'every third batch'")));
  // A new stream is asked for once the old one is let go and the failure dealt with, so after this
  // wait the checks need no polling.
  auto s1 = Stream(1);
  EXPECT_TRUE(s0.metrics.IsClosed());
  EXPECT_TRUE(s0.errors.IsClosed());
  EXPECT_EQ(t->FailedCount(), 1u);
  EXPECT_EQ(ctrl_->ReattachTypes(), (std::vector<std::vector<PluginType>>{{}}));

  // A lost connection restarts without counting.
  ASSERT_TRUE(s1.errors.Send(Error("in: 'k', err: 'connection broken'")));
  auto s2 = Stream(2);
  EXPECT_EQ(t->FailedCount(), 1u);
  EXPECT_EQ(ctrl_->ReattachTypes().size(), 1u);

  // A closed metrics queue reattaches and restarts without counting.
  s2.metrics.Close();
  // Called for its wait alone: the fourth stream shows that the restart took place.
  Stream(3);
  EXPECT_EQ(t->FailedCount(), 1u);
  EXPECT_EQ(ctrl_->ReattachTypes().size(), 2u);
  EXPECT_EQ(t->State(), TaskState::kSpinning);
}

TEST_F(StreamTest, EndOfStreamDisablesTheTask) {
  // No failure limit is set, so it is the end of the stream itself that disables the task.
  auto t = MakeStreaming();
  ASSERT_TRUE(t->Spin());
  ASSERT_TRUE(Stream(0).errors.Send(Error("")));
  ASSERT_TRUE(rec_->WaitFor(ev::TaskDisabledEvent::kNamespace, 1));
  EXPECT_EQ(static_cast<const ev::TaskDisabledEvent&>(
                *rec_->Of(ev::TaskDisabledEvent::kNamespace)[0].Body)
                .Why,
            "Task disabled with error: EOF");
  EXPECT_EQ(t->State(), TaskState::kDisabled);
}

TEST_F(StreamTest, ReloadThatDisablesEndsStreaming) {
  ctrl_->reattach_errors = {core::serror::New(Error("cannot reattach"))};
  // The limit of 5 is far from reached: closing the metrics channel counts as no failure. With a
  // limit set, the failing reattach alone disables the task.
  auto t = MakeStreaming({StopOnFailure(5)});
  ASSERT_TRUE(t->Spin());
  Stream(0).metrics.Close();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskDisabledEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kDisabled);
  // The thread ended without asking for another stream.
  auto sink = pkg::log::CaptureForTest();
  t->Kill();
  // "Task killed" instead of the time-out message means that Kill found the thread already ended.
  EXPECT_TRUE(sink->Contains("Task killed"));
  EXPECT_EQ(ctrl_->Count("StreamMetrics"), 1);
}

TEST_F(StreamTest, SetupFailuresCountAndAStopEndsThePause) {
  {
    std::lock_guard lock(mu_);
    // More than both tasks below use up, so no set-up in this test succeeds.
    setupFails_ = 100;
  }
  auto t = MakeStreaming({StopOnFailure(2)});
  ASSERT_TRUE(t->Spin());
  ASSERT_TRUE(rec_->WaitFor(ev::TaskDisabledEvent::kNamespace, 1));
  EXPECT_EQ(ctrl_->Count("StreamMetrics"), 2);
  EXPECT_EQ(t->FailedCount(), 2u);

  // A stop during the pause ends the thread at once.
  timings_.streamRetryPause = std::chrono::hours(1);
  auto paused = MakeStreaming();
  ASSERT_TRUE(paused->Spin());
  ASSERT_TRUE(Eventually([&] { return paused->FailedCount() == 1; }));
  paused->Stop();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  EXPECT_EQ(paused->State(), TaskState::kStopped);
}

TEST_F(StreamTest, AStreamThatKeepsFailingIsRestartedAfterDoublingPausesNeverInALoop) {
  timings_.streamRestartPause = 100ms;
  timings_.streamRestartPauseMax = 300ms;
  // No stream can last an hour here, so none resets the pause to its start.
  timings_.streamRanWell = 1h;
  failAtOnce_ = true;
  auto sink = pkg::log::CaptureForTest();
  auto t = MakeStreaming();
  ASSERT_TRUE(t->Spin());
  // Six openings have five pauses between them, which is how many are checked below.
  ASSERT_TRUE(Eventually([&] { return Streams() >= 6; }));
  t->Stop();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  // Each failure counts, reattaches and is announced once with its pause, which doubles up to
  // the cap.
  const auto pauses = AnnouncedPauses(*sink);
  ASSERT_GE(pauses.size(), 5u);
  // The pause doubles from 100 to 200 to 400, which the cap cuts to 300, and stays there.
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 5),
            (std::vector<std::string>{"100ms", "200ms", "300ms", "300ms", "300ms"}));
  EXPECT_GE(t->FailedCount(), 5u);
  // One error record per announced restart: a failure is neither logged twice nor passed over.
  EXPECT_EQ(sink->WithMessage("Error while streaming").size(), pauses.size());
  EXPECT_GE(ctrl_->ReattachTypes().size(), 5u);
  std::lock_guard lock(mu_);
  const std::vector<std::chrono::milliseconds> least{100ms, 200ms, 300ms, 300ms, 300ms};
  // Checks lower bounds only, so a slow machine cannot break the test; a restart in a tight loop
  // would.
  for (size_t i = 0; i < least.size(); ++i) {
    EXPECT_GE(opened_[i + 1] - opened_[i], least[i]) << "restart " << i + 1;
  }
}

TEST_F(StreamTest, AStreamThatRanWellStartsThePausesAgainAndAStopEndsAPauseAtOnce) {
  // Every stream counts as one that ran well: the pause never grows.
  timings_.streamRestartPause = 50ms;
  // Any running time reaches a bound of 0s, so even a stream that fails at once starts the pauses
  // over at 50ms.
  timings_.streamRanWell = 0s;
  failAtOnce_ = true;
  {
    auto sink = pkg::log::CaptureForTest();
    auto t = MakeStreaming();
    ASSERT_TRUE(t->Spin());
    ASSERT_TRUE(Eventually([&] { return Streams() >= 4; }));
    t->Stop();
    ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
    const auto pauses = AnnouncedPauses(*sink);
    ASSERT_GE(pauses.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 3),
              (std::vector<std::string>{"50ms", "50ms", "50ms"}));
  }

  // A stream that ran well and ended without an error is asked for again at once; one that ended
  // at once waits like a failed one, without counting as a failure.
  failAtOnce_ = false;
  endAtOnce_ = true;
  {
    auto sink = pkg::log::CaptureForTest();
    auto t = MakeStreaming();
    // streams_ keeps the streams of the earlier task in this test, so the new ones are counted
    // from here.
    const size_t before = Streams();
    ASSERT_TRUE(t->Spin());
    ASSERT_TRUE(Eventually([&] { return Streams() >= before + 3; }));
    t->Stop();
    ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 2));
    EXPECT_TRUE(AnnouncedPauses(*sink).empty());
    EXPECT_EQ(t->FailedCount(), 0u);
  }
  // With the bound at an hour the same immediate end no longer counts as having run well, and the
  // restart has to wait.
  timings_.streamRanWell = 1h;
  {
    auto sink = pkg::log::CaptureForTest();
    auto t = MakeStreaming();
    const size_t before = Streams();
    ASSERT_TRUE(t->Spin());
    ASSERT_TRUE(Eventually([&] { return Streams() >= before + 2; }));
    t->Stop();
    ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 3));
    const auto pauses = AnnouncedPauses(*sink);
    ASSERT_GE(pauses.size(), 1u);
    // Only the first pause is checked, as it is the one that has had no chance to grow.
    EXPECT_EQ(pauses[0], "50ms");
    EXPECT_EQ(t->FailedCount(), 0u);
  }

  // A stop during a long pause ends the thread at once.
  endAtOnce_ = false;
  failAtOnce_ = true;
  timings_.streamRestartPause = 1h;
  auto paused = MakeStreaming();
  const size_t before = Streams();
  ASSERT_TRUE(paused->Spin());
  ASSERT_TRUE(Eventually([&] { return paused->FailedCount() == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  paused->Stop();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 4));
  // Far above any scheduling delay and far below the pause of one hour, so only a stop that wakes
  // the thread meets it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  EXPECT_EQ(paused->State(), TaskState::kStopped);
  // The stop ended the pause without opening another stream.
  EXPECT_EQ(Streams(), before + 1);
}

TEST_F(StreamTest, ABatchWaitsForItsPublishAndAStopDoesNot) {
  pkg::sync::Signal release;
  ctrl_->on_publish = [&](const Metrics&, const std::string&) {
    release.Wait();  // a publisher waiting for its receiver
    return std::vector<Error>{};
  };
  auto t = MakeStreaming();
  ASSERT_TRUE(t->Spin());
  auto s0 = Stream(0);
  ASSERT_TRUE(s0.metrics.Send({M("/a")}));
  // The call is counted while the callback still blocks, so from here on the batch is known to be
  // in its publish.
  ASSERT_TRUE(Eventually([&] { return ctrl_->Count("PublishMetrics") == 1; }));
  // The stream hands over nothing more while the batch is being published: its producer waits.
  EXPECT_FALSE(s0.metrics.TrySend({M("/b")}));

  // A stop does not wait for the publish: the thread lets the stream go and ends.
  t->Stop();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kStopped);
  EXPECT_TRUE(s0.metrics.IsClosed());
  // Lets the abandoned publish return; its batch is not reported as collected, because the task
  // had stopped by then.
  release.Close();
  EXPECT_EQ(rec_->Of(ev::MetricCollectedEvent::kNamespace).size(), 0u);
}

TEST_F(StreamTest, AStreamedBatchHoldsNoneOfTheSharedWorkers) {
  // One publish worker for everybody.
  wm_->Stop();
  ASSERT_TRUE(wm_->WaitWorkers(30s));
  wm_ = newWorkManager({PublishWkrSizeOption(1)});
  wm_->Start();
  pkg::sync::Signal release;
  std::atomic<int> slow = 0;
  std::atomic<int> fast = 0;
  ctrl_->on_publish = [&](const Metrics&, const std::string& name) {
    if (name == "slow") {
      ++slow;
      release.Wait();  // waiting for its receiver
    } else {
      ++fast;
    }
    return std::vector<Error>{};
  };
  // The scheduled task needs a metric, or its firing would run no publish at all.
  ctrl_->collected = {{M("/x")}, {}};
  auto streaming =
      Make(Wf({Pub("slow")}), {}, std::make_shared<pkg::schedule::StreamingSchedule>());
  ASSERT_TRUE(streaming->Spin());
  ASSERT_TRUE(Stream(0).metrics.Send({M("/a")}));
  // From here on the streamed publish is blocked. Had it taken the one shared worker, the firing
  // below could not publish.
  ASSERT_TRUE(Eventually([&] { return slow.load() == 1; }));

  // A scheduled task's firing still publishes while the streamed batch waits.
  auto scheduled = Make(Wf({Pub("fast")}));
  ASSERT_TRUE(scheduled->Spin());
  // The streaming task has its own schedule, so the scheduled one is the single waiter that
  // FireAndSettle looks for.
  FireAndSettle(scheduled);
  EXPECT_EQ(fast.load(), 1);
  // Frees the blocked publish, so that the streaming task can be wound up in TearDown.
  release.Close();
}

TEST_F(StreamTest, TheFailureLimitStillDisablesAStreamThatKeepsFailing) {
  timings_.streamRestartPause = 10ms;
  failAtOnce_ = true;
  auto t = MakeStreaming({StopOnFailure(3)});
  ASSERT_TRUE(t->Spin());
  ASSERT_TRUE(rec_->WaitFor(ev::TaskDisabledEvent::kNamespace, 1));
  EXPECT_EQ(t->State(), TaskState::kDisabled);
  EXPECT_EQ(t->FailedCount(), 3u);
  // The third failure disables the task before a restart, so there is no fourth stream.
  EXPECT_EQ(Streams(), 3u);
}

}  // namespace
}  // namespace zelk::scheduler
