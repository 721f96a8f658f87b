/*
 * Drives the scheduler with fakes in place of plugins and clocks: a controller that records its
 * calls and answers as programmed, and a schedule whose firings the test triggers by hand. The
 * fixture starts a scheduler of task version 1 before each test and stops it afterwards. A test
 * arranges the fake's answers, acts through the public operations and then checks the returned
 * errors, the controller's call list, the events recorded on the scheduler's bus and the messages
 * sent to holtc. Events, firings and detaching run on other threads, so a test waits for a signal,
 * a count or a log message before it reads what they left behind.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/events/topic_channel.h"
#include "core/scheduler_event/scheduler_event.h"
#include "mgmt/rest/api/tasks.h"
#include "pkg/log/log.h"
#include "pkg/schedule/streaming.h"
#include "pkg/schedule/windowed.h"
#include "pkg/sync/signal.h"
#include "scheduler/workflow/metric.h"
#include "testing/scheduler/fake_controller.h"
#include "testing/scheduler/recording_watcher.h"
#include "testing/scheduler/scripted_schedule.h"
#include "testing/support/event_recorder.h"
#include "testing/support/eventually.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
namespace ev = core::scheduler_event;
using testing::scheduler::FakeController;
using testing::scheduler::FakePlugin;
using testing::scheduler::RecordingWatcher;
using testing::scheduler::ScriptedSchedule;
using testing::scheduler::WatchJournal;
using testing::support::Eventually;

// A collected value for the fake controller to return: just a namespace, with a
// default-constructed version.
std::shared_ptr<core::metric::Metric> M(std::string_view ns) {
  return std::make_shared<workflow::metric>(workflow::NamespaceFromText(ns),
                                            pkg::semverutil::Version{});
}

// A publish node without a configuration. With an empty `target` the node belongs to the
// scheduler's own controller; a "host:port" target goes through the fixture's proxy maker, and one
// without a port makes the creation fail.
std::shared_ptr<workflow::PublishNode> Pub(std::string name, std::string target = "") {
  return std::make_shared<workflow::PublishNode>(std::move(name), "", core::plugin::RuntimeKind{},
                                                 pkg::semverutil::Version{}, nullptr,
                                                 std::move(target));
}

// The smallest workflow these tests need: one requested metric and, optionally, publish nodes
// directly below the collect node. Creating a task from it without nodes costs the controller a
// single LoadPlugin call, which the call counts below build on.
workflow::SchedulerWorkflow Wf(workflow::PublishNodes pub = {},
                               workflow::TaskVersion v = workflow::TaskVersion::kPluginsV1) {
  workflow::SchedulerWorkflow wf;
  wf.Version = v;
  wf.Metrics = {std::make_shared<workflow::metric>(workflow::NamespaceFromText("/zelk/mock/foo"),
                                                   pkg::semverutil::Version{})};
  wf.PublishNodes = std::move(pub);
  return wf;
}

// Sets the failure limit and hands back the option that undoes it: applied with 1 to a task whose
// limit was 10, it returns StopOnFailure(10). The inner call only builds an option and does not
// run it, so there is no endless recursion.
core::task::TaskOption StopOnFailure(int64_t limit) {
  return core::task::TaskOption([limit](core::task::Task& t) {
    int64_t old = t.GetStopOnFailure();
    t.SetStopOnFailure(limit);
    return StopOnFailure(old);
  });
}

// Turns error lists into plain strings, so that one comparison checks the number, the order and
// the wording at once.
std::vector<std::string> Texts(const core::serror::ZelkErrors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->Error());
  return out;
}

// `errors` is null when the creation worked; that reads as an empty list here.
std::vector<std::string> Texts(const core::task::CreatedTask& made) {
  return made.errors ? Texts(made.errors->Errors()) : std::vector<std::string>{};
}

// Messages waiting on a subscription of the publish/subscribe channel.
int Drain(const pkg::sync::Channel<core::events::ChannelMessage>& q) {
  // TryRecv does not wait, so the count covers what has been published by now. The messages are
  // taken off the queue, so the next call counts only newer ones.
  int n = 0;
  while (auto m = q.TryRecv()) {
    m->Ack();
    ++n;
  }
  return n;
}

// A started scheduler with one fake controller, a hand-driven schedule, an event recorder and
// subscriptions to both holtc topics. Members are initialised in the order they are declared, so
// `topic_` has to stay above the channel and the subscriptions built from it.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = New(GetDefaultConfig(), params_);
    s_->AddPluginsController(ctrl_, 1);
    s_->BindEventsChannel(channel_);
    // Registered before Start, so the recorder is in place for the first event of any task.
    ASSERT_TRUE(s_->EventManager()->RegisterHandler("recorder", rec_));
    ASSERT_TRUE(s_->Start());
  }
  void TearDown() override {
    // Stop comes before the topic is closed, because the scheduler is still bound to the channel
    // on top of it. Tasks that a test left running end here.
    s_->Stop();
    (void)topic_->Close();
  }

  core::task::CreatedTask Create(workflow::SchedulerWorkflow wf, bool start = false,
                                 std::vector<core::task::TaskOption> options = {},
                                 std::shared_ptr<pkg::schedule::Schedule> schedule = nullptr) {
    // Without a schedule of its own the task is made from the shared `sched_`. The scheduler files
    // a copy, yet the copy still answers to the Fire and Waiters of `sched_`, which is what lets a
    // test drive the task.
    return s_->CreateTask(schedule ? schedule : sched_, std::move(wf), start, options);
  }
  std::shared_ptr<core::task::Task> Started(workflow::SchedulerWorkflow wf = Wf(),
                                            std::vector<core::task::TaskOption> options = {}) {
    auto made = Create(std::move(wf), true, std::move(options));
    EXPECT_TRUE(made.task) << ::testing::PrintToString(Texts(made));
    // Returns once a firing thread waits at the schedule, so that a following Fire finds it there.
    // One waiter is enough: with a second task the first one's thread already satisfies this, and
    // the test must wait for the higher count itself.
    EXPECT_TRUE(Eventually([&] { return sched_->Waiters() >= 1; }));
    return made.task;
  }
  // One firing of `t`, and its thread back at its schedule (or ended).
  void Fire(const std::shared_ptr<core::task::Task>& t) {
    // Both values are read before firing, since the firing thread may change them as soon as it is
    // released.
    const uint64_t hits = t->HitCount();
    const int waiting = sched_->Waiters();
    sched_->Fire();
    ASSERT_TRUE(Eventually([&] { return t->HitCount() == hits + 1; }));
    // The hit is counted before the thread is back at the schedule, so the counter alone would let
    // the next Fire come too early. A task disabled by this firing does not go back, hence the
    // second condition.
    ASSERT_TRUE(Eventually(
        [&] { return sched_->Waiters() == waiting || t->State() == TaskState::kDisabled; }));
  }

  std::shared_ptr<core::events::TopicChannel> topic_ =
      std::make_shared<core::events::TopicChannel>();
  std::shared_ptr<core::events::PubSubChannel> channel_ =
      core::events::NewPubSubChannel(topic_, pkg::log::Entry());
  // Subscribed while the fixture is built, before there is a scheduler, so no message can be
  // missed.
  pkg::sync::Channel<core::events::ChannelMessage> newTaskQ_ =
      topic_->Subscribe(kTopicNewTask).value();
  pkg::sync::Channel<core::events::ChannelMessage> startTaskQ_ =
      topic_->Subscribe(kTopicStartTask).value();
  std::shared_ptr<FakeController> ctrl_ = std::make_shared<FakeController>("v1");
  std::shared_ptr<ScriptedSchedule> sched_ = std::make_shared<ScriptedSchedule>();
  std::shared_ptr<testing::support::EventRecorder> rec_ =
      std::make_shared<testing::support::EventRecorder>();
  std::map<std::string, std::shared_ptr<FakeController>> remote_;
  // The proxy maker hands out a fake for each remote target and keeps it under its address, so
  // host "h" with port 80 is found as "h:80". The shortened timings keep waits brief.
  schedulerParameters params_{
      .makeProxy =
          [this](const std::string& host, int port) {
            auto c = std::make_shared<FakeController>(host + ":" + std::to_string(port));
            remote_[c->name] = c;
            return Result<std::shared_ptr<plugin::PluginsController>>(c);
          },
      .timings = {.killTimeout = 5s, .streamRetryPause = 50ms},
      .autoloadDelayUnit = 1ms};
  std::shared_ptr<scheduler> s_;
};

// The refusals around the started state: no start without a controller, no creation before a start
// or after a stop. A repeated start or stop is harmless and only logged.
TEST_F(SchedulerTest, StartNeedsAControllerAndOnlyAStartedSchedulerCreates) {
  auto sink = pkg::log::CaptureForTest();
  auto bare = New(GetDefaultConfig());
  bare->BindEventsChannel(channel_);
  EXPECT_EQ(bare->Name(), "scheduler");
  auto r = bare->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "MetricManager is not set.");
  // The target has no port, which would normally send holtc a message. Getting only the "not
  // started" error and no message shows that the state is checked before the workflow is looked
  // at.
  auto made = bare->CreateTask(sched_, Wf({Pub("file", "10.0.0.1")}), false, {});
  EXPECT_EQ(Texts(made), std::vector<std::string>{"Scheduler is not started."});
  EXPECT_FALSE(made.task);
  EXPECT_EQ(Drain(newTaskQ_), 0);
  bare->Stop();
  EXPECT_TRUE(sink->Contains("Scheduler already stopped"));

  // The running one: a second start only logs; a stopped one refuses to create.
  EXPECT_TRUE(s_->Start());
  EXPECT_TRUE(sink->Contains("Scheduler already started"));
  s_->Stop();
  EXPECT_EQ(Texts(Create(Wf())), std::vector<std::string>{"Scheduler is not started."});
  // Started again, which shows that a stop is not final and gives TearDown a running scheduler to
  // stop.
  ASSERT_TRUE(s_->Start());
}

// 0 and -5 both become version 1, so `b` replaces `a` and receives all the calls. A workflow of
// unknown version is looked up under version 1 as well.
TEST_F(SchedulerTest, ControllerOfVersionZeroOrBelowServesVersionOne) {
  auto a = std::make_shared<FakeController>("a");
  auto b = std::make_shared<FakeController>("b");
  auto s = New(GetDefaultConfig());
  s->AddPluginsController(a, 0);
  s->AddPluginsController(b, -5);
  ASSERT_TRUE(s->Start());
  auto made = s->CreateTask(sched_, Wf({}, workflow::TaskVersion::kUnknown), false, {});
  ASSERT_TRUE(made.task);
  EXPECT_TRUE(a->Calls().empty());
  EXPECT_EQ(b->Count("LoadPlugin"), 1);
  EXPECT_EQ(b->Count("Validate"), 1);
  s->Stop();
}

TEST_F(SchedulerTest, CreatedTaskIsFiledWithAScheduleOfItsOwn) {
  auto made = Create(Wf({Pub("file")}));
  ASSERT_TRUE(made.task) << ::testing::PrintToString(Texts(made));
  EXPECT_EQ(made.task->State(), TaskState::kStopped);
  // The task must hold its own copy, or two tasks made from one schedule would share its state.
  EXPECT_NE(made.task->Schedule().get(), sched_.get());
  EXPECT_EQ(ctrl_->Calls(),
            (std::vector<std::string>{"LoadPlugin ", "LoadPlugin file", "Validate"}));
  // The event is delivered on another thread, so it may arrive after CreateTask has returned.
  ASSERT_TRUE(rec_->WaitFor(ev::TaskCreatedEvent::kNamespace, 1));
  // The cast is sound because Of was asked for this namespace, whose events carry this body type.
  const auto& created =
      static_cast<const ev::TaskCreatedEvent&>(*rec_->Of(ev::TaskCreatedEvent::kNamespace)[0].Body);
  EXPECT_EQ(created.TaskID, made.task->ID());
  EXPECT_FALSE(created.StartOnCreate);
  EXPECT_EQ(s_->GetTask(made.task->ID()).value(), made.task);
}

TEST_F(SchedulerTest, CreationFailuresLeaveNoTask) {
  auto sink = pkg::log::CaptureForTest();
  // A target without a port: one message for holtc.
  auto made = Create(Wf({Pub("file", "10.0.0.1")}));
  ASSERT_EQ(Texts(made).size(), 1u);
  EXPECT_NE(Texts(made)[0].find("10.0.0.1"), std::string::npos) << Texts(made)[0];
  EXPECT_EQ(Drain(newTaskQ_), 1);

  // The collector cannot be loaded: that error alone, and no removal of a task never filed.
  ctrl_->on_load = [](const std::string& name) -> std::optional<Error> {
    // The empty name is the load of the collectors, which are requested by metric and not by
    // plugin name; nodes are loaded by their names.
    if (name.empty()) return Error("plugin not found");
    return std::nullopt;
  };
  made = Create(Wf({Pub("file")}));
  EXPECT_EQ(Texts(made), std::vector<std::string>{"plugin not found"});
  EXPECT_FALSE(sink->Contains("Failed to remove zombie task"));
  EXPECT_TRUE(sink->Contains("Loading task dependencies failed, will clean things up now"));

  // Nodes that cannot be loaded are all reported.
  ctrl_->on_load = [](const std::string& name) -> std::optional<Error> {
    if (name.empty()) return std::nullopt;
    return Error("no " + name);
  };
  made = Create(Wf({Pub("a"), Pub("b")}));
  // The failure of "a" does not end the loading of its group: "b" is still tried, and the errors
  // keep the order of the nodes.
  EXPECT_EQ(Texts(made), (std::vector<std::string>{"no a", "no b"}));
  ctrl_->on_load = nullptr;

  // A failing start on creation is published and undone.
  ctrl_->attach_errors = {core::serror::New(Error("cannot attach"))};
  made = Create(Wf(), true);
  EXPECT_EQ(Texts(made), std::vector<std::string>{"cannot attach"});
  // A start that fails during creation is reported on the start topic and not on the creation
  // topic.
  EXPECT_EQ(Drain(startTaskQ_), 1);
  // This counts everything since the first drain above, so it also shows that the creations with
  // failing loads sent nothing here.
  EXPECT_EQ(Drain(newTaskQ_), 0);
  EXPECT_TRUE(s_->GetTasks().empty());
  EXPECT_EQ(rec_->Count(ev::TaskCreatedEvent::kNamespace), 0);
}

// Pairs a schedule with the collectors the controller finds. A streaming schedule takes one
// streaming collector but neither a plain one nor two streaming ones, and a windowed schedule
// takes no streaming one.
TEST_F(SchedulerTest, ScheduleTypeChecksReachTheController) {
  auto streaming = std::make_shared<pkg::schedule::StreamingSchedule>();
  // An empty `error` marks the case that must succeed.
  struct Case {
    std::shared_ptr<pkg::schedule::Schedule> schedule;
    core::SubscribedPlugins collectors;
    std::string error;
    std::string scheduleType;
  } cases[] = {
      {streaming,
       {std::make_shared<FakePlugin>("mock", "collector")},
       "Plugin is incompatible with the tasks schedule type.",
       "*schedule.StreamingSchedule"},
      {streaming,
       {std::make_shared<FakePlugin>("s1", "streaming-collector"),
        std::make_shared<FakePlugin>("s2", "streaming-collector")},
       "Multiple streaming plugins within the same task is not supported.",
       "*schedule.StreamingSchedule"},
      {pkg::schedule::NewWindowedSchedule(1s, std::nullopt, std::nullopt, 0),
       {std::make_shared<FakePlugin>("s1", "streaming-collector")},
       "Plugin is incompatible with the tasks schedule type.",
       "*schedule.WindowedSchedule"},
      {streaming, {std::make_shared<FakePlugin>("s1", "streaming-collector")}, "", ""},
  };
  for (const auto& c : cases) {
    ctrl_->validate_collectors = c.collectors;
    auto made = Create(Wf(), false, {}, c.schedule);
    if (c.error.empty()) {
      EXPECT_TRUE(made.task);
      continue;
    }
    ASSERT_TRUE(made.errors);
    auto errs = made.errors->Errors();
    ASSERT_EQ(errs.size(), 1u);
    // The text is compared on the unwrapped error; the schedule's type travels beside it as a
    // field.
    EXPECT_EQ(errs[0]->Unwrap().Text(), c.error);
    EXPECT_EQ(pkg::value::Sprint(errs[0]->Fields().at("schedule_type")), c.scheduleType);
  }
  // Of the four cases only the last made a task, so the three refused ones left nothing in the
  // table.
  EXPECT_EQ(s_->GetTasks().size(), 1u);
}

TEST_F(SchedulerTest, TaskOperationsAnswerWithTheirTexts) {
  const std::string missing = "Task not found: ID(nope)";
  EXPECT_EQ(Texts(s_->StartTask("nope")), std::vector<std::string>{missing});
  EXPECT_EQ(Texts(s_->StopTask("nope")), std::vector<std::string>{missing});
  EXPECT_EQ(s_->EnableTask("nope").error().Text(), missing);
  EXPECT_EQ(s_->GetTask("nope").error().Text(), missing);
  EXPECT_EQ(s_->RemoveTask("nope", true).error().Text(), missing);
  auto watcher = std::make_shared<RecordingWatcher>();
  EXPECT_EQ(s_->WatchTask("nope", watcher).error().Text(), missing);

  // No metrics and one error make a failed firing, and with a limit of 1 the first such firing
  // disables the task.
  ctrl_->collected = {{}, {Error("collector down")}};
  auto t = Create(Wf(), false, {StopOnFailure(1)}).task;
  ASSERT_TRUE(t);
  const std::string id = t->ID();
  EXPECT_EQ(Texts(s_->StopTask(id)), std::vector<std::string>{"Task is already stopped."});
  EXPECT_EQ(s_->EnableTask(id).error().Text(), "Task must be disabled");
  EXPECT_TRUE(s_->StartTask(id).empty());
  EXPECT_EQ(Texts(s_->StartTask(id)), std::vector<std::string>{"Task is already running."});

  // The failing collector disables it at once.
  Fire(t);
  ASSERT_TRUE(rec_->WaitFor(ev::TaskDisabledEvent::kNamespace, 1));
  EXPECT_EQ(Texts(s_->StartTask(id)),
            std::vector<std::string>{"Task is disabled. Cannot be started."});
  EXPECT_EQ(Texts(s_->StopTask(id)),
            std::vector<std::string>{"Task is disabled. Only running tasks can be stopped."});
  ctrl_->collected = {};
  EXPECT_EQ(s_->EnableTask(id).value()->State(), TaskState::kStopped);
  // The disabled run's thread must have left the schedule first. Otherwise the wait for one waiter
  // after the next start could be met by the old thread.
  ASSERT_TRUE(Eventually([&] { return sched_->Waiters() == 0; }));
  EXPECT_TRUE(s_->StartTask(id).empty());
  ASSERT_TRUE(Eventually([&] { return sched_->Waiters() == 1; }));

  // An ended task cannot be stopped, and starts again.
  sched_->Respond(
      pkg::schedule::Response(pkg::schedule::ScheduleState::kEnded, 0, pkg::chrono::Now()));
  ASSERT_TRUE(rec_->WaitFor(ev::TaskEndedEvent::kNamespace, 1));
  EXPECT_EQ(Texts(s_->StopTask(id)),
            std::vector<std::string>{"Task is ended. Only running tasks can be stopped."});
  EXPECT_TRUE(s_->StartTask(id).empty());
  // Ended and disabled tasks were detached by the scheduler's own handling.
  EXPECT_TRUE(Eventually([&] { return ctrl_->Count("DetachPlugins") >= 2; }));
}

// Holds a collect open so that the task stays in kStopping for as long as the test needs, a state
// that otherwise passes too quickly to observe.
TEST_F(SchedulerTest, StartingAStoppingTaskIsRefused) {
  pkg::sync::Signal entered, release;
  ctrl_->on_collect = [&](const std::string&) {
    // Tells the test that the firing is in progress, then blocks it; the stop cannot complete
    // until `release` is closed.
    entered.Close();
    release.Wait();
    return plugin::MetricsAndErrors{};
  };
  auto t = Started();
  sched_->Fire();
  ASSERT_TRUE(entered.WaitFor(30s));
  EXPECT_TRUE(s_->StopTask(t->ID()).empty());
  EXPECT_EQ(t->State(), TaskState::kStopping);
  EXPECT_TRUE(s_->StopTask(t->ID()).empty());  // stopping already: nothing to do
  // The count is taken before the refused start and compared after it: the refusal has to come
  // before any plugin is attached.
  const int attaches = ctrl_->Count("AttachPlugins");
  EXPECT_EQ(Texts(s_->StartTask(t->ID())),
            std::vector<std::string>{"Task is stopping. Cannot be started."});
  EXPECT_EQ(ctrl_->Count("AttachPlugins"), attaches);
  release.Close();
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  // Each event travels on a thread of its own: the start's may arrive after the stop's.
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStartedEvent::kNamespace, 1));
  EXPECT_EQ(rec_->Count(ev::TaskStartedEvent::kNamespace), 1);
}

// A stop detaches the task, and a version-2 plugin instance ends with its last task: starting
// the task again loads its plugins before attaching them, else nothing would serve it.
TEST_F(SchedulerTest, AStartAfterAStopLoadsThePluginsAgainBeforeAttaching) {
  auto t = Started();
  ASSERT_TRUE(t);
  const std::string id = t->ID();
  ASSERT_TRUE(s_->StopTask(id).empty());
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 1));
  // The loads made by creating the task and starting it once. The restart must add the same
  // number, so with 1 here the total becomes 2.
  const int loads = ctrl_->Count("LoadPlugin");
  ASSERT_GT(loads, 0);
  ASSERT_TRUE(s_->StartTask(id).empty());
  EXPECT_EQ(ctrl_->Count("LoadPlugin"), 2 * loads);
  std::vector<std::string> order;
  for (const auto& call : ctrl_->Calls()) {
    // Reduces each call to its kind, dropping the arguments and calls such as Validate, so that
    // only the order of loading, attaching and detaching remains.
    if (call.starts_with("LoadPlugin ")) order.push_back("LoadPlugin");
    if (call.starts_with("AttachPlugins ")) order.push_back("AttachPlugins");
    if (call.starts_with("DetachPlugins ")) order.push_back("DetachPlugins");
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "AttachPlugins");
  EXPECT_EQ(order[order.size() - 2], "LoadPlugin");

  // A plugin that cannot be loaded any more fails the start and leaves nothing attached.
  ASSERT_TRUE(s_->StopTask(id).empty());
  // The recorder counts from the beginning of the test, so the second stop is the second event.
  ASSERT_TRUE(rec_->WaitFor(ev::TaskStoppedEvent::kNamespace, 2));
  ctrl_->load_error = Error("plugin file gone");
  const int attaches = ctrl_->Count("AttachPlugins");
  EXPECT_EQ(Texts(s_->StartTask(id)), std::vector<std::string>{"plugin file gone"});
  // Loading failed before attaching was reached, so there is nothing to detach and the task stays
  // Stopped.
  EXPECT_EQ(ctrl_->Count("AttachPlugins"), attaches);
  EXPECT_EQ(t->State(), TaskState::kStopped);
}

// The end of a run is only heard of by the scheduler's event handler, which detaches the plugins
// on a thread of its own. A start that comes first waits for that detaching instead of finding the
// old subscription still in place.
TEST_F(SchedulerTest, AStartRightAfterADisablingWaitsForTheDetaching) {
  auto sink = pkg::log::CaptureForTest();
  // The hooks outlive the test's body: the scheduler's stop detaches the task again.
  pkg::sync::Signal detaching, release;
  // Held by shared pointer and copied into the hooks, because they are still called after this
  // function has returned. The signals are captured by value for the same reason; their copies act
  // as one signal.
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  ctrl_->on_attach = [subscribed](const std::string&) -> core::serror::ZelkErrors {
    // `exchange` returns the earlier value, so the first attach passes and another one without a
    // detach in between fails with the duplicate subscription error.
    if (subscribed->exchange(true)) {
      return {core::serror::New(Error("subscription already exists"))};
    }
    return {};
  };
  ctrl_->on_detach = [subscribed, detaching, release](const std::string&) {
    // Announces that detaching has begun and then holds it. Once `release` is closed it stays
    // closed, so the detach made by the final stop passes straight through.
    detaching.Close();
    release.Wait();
    *subscribed = false;
    return core::serror::ZelkErrors{};
  };
  ctrl_->collected = {{}, {Error("collector down")}};
  auto t = Started(Wf(), {StopOnFailure(1)});
  ASSERT_TRUE(t);
  sched_->Fire();
  ASSERT_TRUE(detaching.WaitFor(30s));  // disabled, and its plugins are being detached
  ctrl_->collected = {};
  // Enabling does not wait for the detaching, so the task can be started while its old
  // subscription still exists.
  ASSERT_TRUE(s_->EnableTask(t->ID()));
  core::serror::ZelkErrors started;
  // The start blocks until the detaching ends, and this thread is the one that lets it end.
  // Calling StartTask here directly would therefore wait forever.
  std::thread starter([&] { started = s_->StartTask(t->ID()); });
  // The log message proves that the start is waiting before the detach is released. The result is
  // stored instead of asserted, because leaving the function now would destroy a joinable thread
  // and keep the detach blocked.
  const bool waited =
      sink->WaitForMessage("waiting for the plugins of the task's last run to be detached", 30s);
  release.Close();
  starter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(started.empty()) << ::testing::PrintToString(Texts(started));
  EXPECT_EQ(t->State(), TaskState::kSpinning);
  std::vector<std::string> subscriptions;
  for (const auto& call : ctrl_->Calls()) {
    if (call.starts_with("AttachPlugins ") || call.starts_with("DetachPlugins ")) {
      subscriptions.push_back(call);
    }
  }
  const std::string id = t->ID();
  // The second attach comes after the detach; had the start not waited, two attaches would stand
  // next to each other and the second would have failed.
  EXPECT_EQ(subscriptions, (std::vector<std::string>{"AttachPlugins " + id, "DetachPlugins " + id,
                                                     "AttachPlugins " + id}));
}

TEST_F(SchedulerTest, RemovingRunningTasks) {
  auto t = Started();
  Fire(t);
  // Refused: the task keeps firing, and nothing was deleted.
  EXPECT_EQ(s_->RemoveTask(t->ID(), false).error().Text(), "Task must be stopped");
  // A second complete firing after the refusal: the count goes from 1 to 2, so the task was left
  // untouched.
  Fire(t);
  EXPECT_EQ(t->HitCount(), 2u);
  EXPECT_EQ(rec_->Count(ev::TaskDeletedEvent::kNamespace), 0);

  // Allowed: it returns once the task stopped and was detached.
  ASSERT_TRUE(s_->RemoveTask(t->ID(), true));
  // State and detaching are checked without waiting, since the removal promises both by the time
  // it returns. The deleted event below travels on its own thread and has to be waited for.
  EXPECT_EQ(t->State(), TaskState::kStopped);
  EXPECT_GE(ctrl_->Count("DetachPlugins"), 1);
  EXPECT_FALSE(s_->GetTask(t->ID()));
  ASSERT_TRUE(rec_->WaitFor(ev::TaskDeletedEvent::kNamespace, 1));

  // A stopped task goes at once.
  auto stopped = Create(Wf()).task;
  ASSERT_TRUE(s_->RemoveTask(stopped->ID(), false));
  EXPECT_TRUE(s_->GetTasks().empty());
}

TEST_F(SchedulerTest, TwoRemovalsOfRunningTasksBothWork) {
  auto a = Started();
  auto b = Started();
  // Started is satisfied by the first task's waiter, so the second thread is waited for here.
  ASSERT_TRUE(Eventually([&] { return sched_->Waiters() == 2; }));
  Result<void> ra, rb;
  {
    // The jthreads join at the end of the block, so both results are complete before they are
    // read. Each removal waits for its own task's stop and must not miss it or take the other's
    // for it.
    std::jthread ta([&] { ra = s_->RemoveTask(a->ID(), true); });
    std::jthread tb([&] { rb = s_->RemoveTask(b->ID(), true); });
  }
  EXPECT_TRUE(ra) << ra.error().Text();
  EXPECT_TRUE(rb) << rb.error().Text();
  EXPECT_TRUE(s_->GetTasks().empty());
}

TEST_F(SchedulerTest, WatchersGetEveryEventInRegistrationOrder) {
  ctrl_->collected = {{M("/zelk/mock/foo")}, {}};
  // The processor's output goes to the publisher; watchers see what was collected.
  auto journal = std::make_shared<WatchJournal>();
  auto t = Create(Wf({Pub("file")})).task;
  ASSERT_TRUE(t);
  // Both watchers write to one journal, which makes the order between them visible.
  auto w1 = std::make_shared<RecordingWatcher>("w1", journal);
  auto w2 = std::make_shared<RecordingWatcher>("w2", journal);
  auto c1 = s_->WatchTask(t->ID(), w1).value();
  auto c2 = s_->WatchTask(t->ID(), w2).value();
  EXPECT_EQ(std::dynamic_pointer_cast<TaskWatcher>(c1)->ID(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<TaskWatcher>(c2)->ID(), 2u);

  ASSERT_TRUE(s_->StartTask(t->ID()).empty());
  ASSERT_TRUE(Eventually([&] { return sched_->Waiters() == 1; }));
  Fire(t);
  Fire(t);
  ASSERT_TRUE(s_->StopTask(t->ID()).empty());
  // Waiting on `w2` is enough: it is called second, so `w1` has already written its line by then.
  ASSERT_TRUE(w2->WaitFor("stopped", 1));
  ASSERT_TRUE(w2->WaitFor("collection", 2));
  ASSERT_TRUE(w2->WaitFor("started", 1));
  const auto lines = journal->Lines();
  // Two watchers times four events: one start, two collections and one stop.
  ASSERT_EQ(lines.size(), 8u);
  // Lines are checked in pairs: the first of each must be from `w1`, and the next the same event
  // from `w2`. The order of the events themselves is left open, because they are delivered on
  // separate threads.
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].substr(0, 3), "w1 ");
    EXPECT_EQ(lines[i + 1], "w2 " + lines[i].substr(3));
  }
  EXPECT_EQ(w1->Collections()[0], ctrl_->collected.metrics);

  // A closed watcher hears nothing more.
  ASSERT_TRUE(c1->Close());
  ASSERT_TRUE(s_->StartTask(t->ID()).empty());
  ASSERT_TRUE(w2->WaitFor("started", 2));
  // `w2` has heard the second start, and `w1` would have been called before it, so a count still
  // at 1 is conclusive and needs no wait.
  EXPECT_EQ(w1->Count("started"), 1);
}

TEST_F(SchedulerTest, StoppedEventOfARemovedTaskIsOnlyLogged) {
  auto sink = pkg::log::CaptureForTest();
  // Stands for a stop whose event arrives after the task has been removed. The handler finds no
  // task under the id, logs that and changes nothing.
  auto e = std::make_shared<ev::TaskStoppedEvent>();
  e->TaskID = "gone";
  (void)s_->EventManager()->Emit(e);
  ASSERT_TRUE(sink->WaitForMessage("event received", 30s));
  auto cannot = sink->WithMessage("Cannot proceed with an event");
  ASSERT_EQ(cannot.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(cannot[0].fields.at("error")), "Task not found: ID(gone)");
}

// VisitTasks walks what GetTasks lists, in id order, and stays sound while tasks are created and
// removed beside it (the walk holds its snapshot of the table: ASan and TSan watch the readers).
TEST_F(SchedulerTest, VisitTasksWalksTheTableBesideCreationsAndRemovals) {
  auto kept = Create(Wf(), false, {}).task;
  ASSERT_TRUE(kept);
  kept->SetName("kept");
  // One walk over the table: it returns the ids seen and checks that they are sorted and that the
  // kept task is among them with its name. The list view is reused from task to task.
  const auto visit = [&] {
    std::vector<std::string> ids;
    core::task::ListView view;
    bool saw_kept = false;
    s_->VisitTasks([&](const std::string& id, const core::task::Task& t) {
      t.ReadListView(view);
      saw_kept |= id == kept->ID() && view.name == "kept";
      ids.push_back(id);
    });
    EXPECT_TRUE(saw_kept);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    return ids;
  };
  std::vector<std::string> listed;
  for (const auto& [id, t] : s_->GetTasks()) listed.push_back(id);
  // Compared while nothing else changes the table; during the churn two separate reads could
  // rightly differ.
  EXPECT_EQ(visit(), listed);

  std::atomic<bool> stop{false};
  // Adds and removes tasks while the main thread keeps walking. It sets `stop` after its last
  // round, which ends the loop below.
  std::thread churn([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      auto t = Create(Wf(), false, {}).task;
      if (!t) continue;
      (void)s_->RemoveTask(t->ID(), true);
    }
    stop = true;
  });
  while (!stop) {
    const auto ids = visit();
    // A walk may or may not catch the short-lived task, but the kept one is there throughout.
    EXPECT_GE(ids.size(), 1u);
  }
  churn.join();
  EXPECT_EQ(visit().size(), 1u);
}

TEST_F(SchedulerTest, GetTasksFiltersAndTaskDetails) {
  auto a = Create(Wf()).task;
  auto b = Create(Wf()).task;
  b->SetName("web-00");
  b->SetMasterID("web-1a2b3c4d");
  EXPECT_EQ(s_->GetTasks().size(), 2u);
  // Every text contains the empty string, so this filter lets all tasks through.
  EXPECT_EQ(s_->GetTasks({""}).size(), 2u);
  // Only `a` still has its default name; `b` was renamed above. The next filter finds `b` through
  // its master id alone.
  EXPECT_EQ(s_->GetTasks({"Task-"}).size(), 1u);
  EXPECT_EQ(s_->GetTasks({"1a2b3c4d"}).size(), 1u);
  // A part of the id matches too. Only the presence of `a` is checked, as the id of `b` could
  // happen to contain the same four characters.
  EXPECT_EQ(s_->GetTasks({a->ID().substr(9, 4)}).count(a->ID()), 1u);
  EXPECT_TRUE(s_->GetTasks({"nothing-like-it"}).empty());

  // The fixture registers a controller for version 1 only, and details come from version 2.
  EXPECT_FALSE(s_->TaskDetails(a->ID()));
  auto v2 = std::make_shared<FakeController>("v2");
  auto s = New(GetDefaultConfig());
  s->AddPluginsController(v2, 2);
  // The scheduler is not started and has no task "any": the id goes to the controller without a
  // lookup in the task table.
  EXPECT_TRUE(s->TaskDetails("any"));
  EXPECT_EQ(v2->Calls(), std::vector<std::string>{"GetTaskDetails any"});
}

// The REST API reaches the scheduler only through its task-manager view.
TEST_F(SchedulerTest, ServesTheRestTaskView) {
  // Calls go through the base classes, so this breaks if an operation is no longer reachable
  // through the interface that the REST handlers hold.
  mgmt::rest::api::Tasks& tasks = *s_;
  core::task::TaskCreator& creator = tasks;
  auto made = creator.CreateTask(sched_, Wf(), false, {});
  ASSERT_TRUE(made.task) << ::testing::PrintToString(Texts(made));
  const std::string id = made.task->ID();
  EXPECT_EQ(tasks.GetTasks().count(id), 1u);
  EXPECT_EQ(tasks.GetTask(id).value(), made.task);
  EXPECT_EQ(tasks.GetTask("none").error().Text(), "Task not found: ID(none)");
  EXPECT_EQ(tasks.EnableTask(id).error().Text(), "Task must be disabled");

  auto w = std::make_shared<RecordingWatcher>();
  auto closer = tasks.WatchTask(id, w);
  ASSERT_TRUE(closer);
  EXPECT_EQ(tasks.WatchTask("none", w).error().Text(), "Task not found: ID(none)");
  EXPECT_TRUE(tasks.StartTask(id).empty());
  ASSERT_TRUE(w->WaitFor("started", 1));
  EXPECT_EQ(Texts(tasks.StartTask(id)), std::vector<std::string>{"Task is already running."});
  EXPECT_TRUE(tasks.StopTask(id).empty());
  ASSERT_TRUE(w->WaitFor("stopped", 1));
  ASSERT_TRUE((*closer)->Close());
  // The removal below does not allow a running task, so it would be refused unless the state is
  // already Stopped.
  ASSERT_TRUE(Eventually([&] { return made.task->State() == TaskState::kStopped; }));
  EXPECT_TRUE(tasks.RemoveTask(id, false));
  EXPECT_TRUE(tasks.GetTasks().empty());
}

}  // namespace
}  // namespace zelk::scheduler
