// The scheduler with the real plugin control v1 and the real v1 test plugin programs: tasks made
// from manifests through the manifest reader fire, stream, fail, stop, are removed, reach a second
// daemon's plugin control through its metric-manager service, and are autoloaded from files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/events/topic_channel.h"
#include "core/task_manifest/manifest.h"
#include "grpc/controlproxy/control_proxy.h"
#include "pkg/chrono/chrono.h"
#include "scheduler/scheduler.h"
#include "testing/controlv1/control_fixture.h"
#include "testing/plugins/plugin_process.h"
#include "testing/scheduler/recording_watcher.h"
#include "testing/support/eventually.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::controlv1::ControlFixture;
using ::zelk::testing::controlv1::MockEnv;
using ::zelk::testing::controlv1::ProcessorEnv;
using ::zelk::testing::controlv1::PublishedLines;
using ::zelk::testing::controlv1::PublisherEnv;
using ::zelk::testing::controlv1::StreamEnv;
using ::zelk::testing::plugins::FilePublisherPath;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::plugins::MockStreamCollectorPath;
using ::zelk::testing::plugins::PassthroughProcessorPath;
using ::zelk::testing::scheduler::RecordingWatcher;
using ::zelk::testing::support::Eventually;

// A watcher that also notes when each batch came.
class TimedWatcher final : public TaskWatcherHandler {
 public:
  void CatchCollection(const std::string& id, const plugin::Metrics& m) override {
    {
      std::lock_guard lock(mu_);
      at_.push_back(std::chrono::steady_clock::now());
    }
    inner.CatchCollection(id, m);
  }
  void CatchTaskDisabled(const std::string& id, const std::string& r) override {
    inner.CatchTaskDisabled(id, r);
  }
  void CatchTaskEnded(const std::string& id) override { inner.CatchTaskEnded(id); }
  void CatchTaskStarted(const std::string& id) override { inner.CatchTaskStarted(id); }
  void CatchTaskStopped(const std::string& id) override { inner.CatchTaskStopped(id); }
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::lock_guard lock(mu_);
    return at_;
  }
  RecordingWatcher inner;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

std::vector<std::string> Texts(const core::serror::ZelkErrors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->Error());
  return out;
}

class SchedulerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
    ASSERT_TRUE(a_.LoadProgram("passthrough", PassthroughProcessorPath(), ProcessorEnv("{}")));
    ASSERT_TRUE(a_.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
    s_ = New(GetDefaultConfig(), params_);
    s_->AddPluginsController(a_.control, 1);
    s_->BindEventsChannel(channel_);
    ASSERT_TRUE(s_->Start());
  }
  void TearDown() override {
    s_->Stop();
    (void)topic_->Close();
  }

  // The tasks of one manifest, made through the manifest reader as the REST API makes them.
  Result<std::vector<std::shared_ptr<core::task::Task>>> Create(const std::string& manifest) {
    std::istringstream body(manifest);
    return core::task_manifest::CreateTasksFromContent(body, std::nullopt, s_.get());
  }
  std::shared_ptr<core::task::Task> CreateOne(const std::string& manifest) {
    auto made = Create(manifest);
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    return made ? made->front() : nullptr;
  }

  // A version-1 manifest: collect /zelk/mock/foo (with `collect_config` under /zelk/mock), then
  // `nodes` as the collect node's process and publish lists.
  static std::string Manifest(const std::string& schedule, const std::string& nodes,
                              const std::string& extra = "",
                              const std::string& collect_config = "{}") {
    return R"({"version":1,"schedule":)" + schedule + extra +
           R"(,"workflow":{"collect":{"metrics":{"/zelk/mock/foo":{}},"config":{"/zelk/mock":)" +
           collect_config + "}" + nodes + "}}}";
  }
  std::string PublishTo(const std::string& file, const std::string& target = "") const {
    return R"({"plugin_name":"mock-file","config":{"file":")" + file + R"(","task-id":"t"})" +
           (target.empty() ? "" : R"(,"target":")" + target + "\"") + "}";
  }

  int CollectorInstances() const { return a_.Instances("collector/mock/1.0.0"); }

  // The messages published for holtc on the task-creation topic since the last call.
  int Drain() {
    int n = 0;
    while (auto m = newTaskQ_.TryRecv()) {
      m->Ack();
      ++n;
    }
    return n;
  }

  ControlFixture a_;
  std::shared_ptr<core::events::TopicChannel> topic_ =
      std::make_shared<core::events::TopicChannel>();
  std::shared_ptr<core::events::PubSubChannel> channel_ =
      core::events::NewPubSubChannel(topic_, pkg::log::Entry());
  pkg::sync::Channel<core::events::ChannelMessage> newTaskQ_ =
      topic_->Subscribe(kTopicNewTask).value();
  schedulerParameters params_{.makeProxy = grpc::controlproxy::MakeControlProxy,
                              .timings = {.killTimeout = 8s, .streamRetryPause = 200ms},
                              .autoloadDelayUnit = 20ms};
  std::shared_ptr<scheduler> s_;
};

TEST_F(SchedulerE2ETest, TaskFiresAtOnceThenEverySecondThroughProcessorToPublisher) {
  const std::string out = a_.dir.File("out.jsonl");
  auto t = CreateOne(Manifest(R"({"type":"simple","interval":"1s"})",
                              R"(,"process":[{"plugin_name":"passthrough",)"
                              R"("config":{"add_tag":"p=1"},"publish":[)" +
                                  PublishTo(out) + "]}]"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->State(), TaskState::kStopped);  // a version-1 manifest without "start"
  auto w = std::make_shared<TimedWatcher>();
  ASSERT_TRUE(s_->WatchTask(t->ID(), w));

  // Starting subscribes the plugins (their processes start), so "at once" counts from its end.
  // The bounds leave room for collects slowed down by a loaded machine; a task that skipped or
  // doubled a firing would still fall outside them.
  ASSERT_TRUE(s_->StartTask(t->ID()).empty());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->inner.WaitFor("collection", 3));
  auto times = w->Times();
  EXPECT_LT(times[0] - started, 900ms);  // at once
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GT(times[i] - times[i - 1], 500ms);
    EXPECT_LT(times[i] - times[i - 1], 1900ms);
  }
  ASSERT_TRUE(Eventually([&] { return PublishedLines(out).size() >= 3; }));
  for (const auto& line : PublishedLines(out)) {
    ASSERT_EQ(line["metrics"].size(), 1u) << line.dump();
    EXPECT_EQ(line["metrics"][0]["namespace"], "/zelk/mock/foo");
    EXPECT_EQ(line["metrics"][0]["tags"]["p"], "1");  // the processor's tag
  }
  // The watcher sees what was collected, before the processor's tag.
  for (const auto& batch : w->inner.Collections()) {
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]->Namespace().String(), "/zelk/mock/foo");
    EXPECT_EQ(batch[0]->Tags().count("p"), 0u);
  }
  EXPECT_FALSE(pkg::timefmt::IsZero(t->LastRunTime()));

  ASSERT_TRUE(s_->StopTask(t->ID()).empty());
  ASSERT_TRUE(w->inner.WaitFor("stopped", 1));
  EXPECT_EQ(t->State(), TaskState::kStopped);
  EXPECT_TRUE(pkg::timefmt::IsZero(t->LastRunTime()));
  EXPECT_EQ(w->inner.Count("started"), 1);
}

TEST_F(SchedulerE2ETest, CronTaskFirstFiresAtTheNextWholeSecond) {
  auto t = CreateOne(Manifest(R"({"type":"cron","interval":"*/1 * * * * *"})", ""));
  ASSERT_TRUE(t);
  auto w = std::make_shared<RecordingWatcher>();
  ASSERT_TRUE(s_->WatchTask(t->ID(), w));
  const auto before = pkg::chrono::Now();
  ASSERT_TRUE(s_->StartTask(t->ID()).empty());
  ASSERT_TRUE(w->WaitFor("collection", 1));
  const auto fired = t->LastRunTime();
  EXPECT_GT(fired, before);
  // Just after a whole second, and not the moment of the start.
  const auto sub = fired.time_since_epoch() % std::chrono::nanoseconds(1s);
  EXPECT_LT(sub, 300ms) << "fired " << sub.count() << " ns into its second";
  EXPECT_GE(fired - before, std::chrono::nanoseconds(0));
}

TEST_F(SchedulerE2ETest, TaskOperationsWithTheRealControl) {
  const std::string out = a_.dir.File("ops.jsonl");
  auto t = CreateOne(
      Manifest(R"({"type":"simple","interval":"1s"})", R"(,"publish":[)" + PublishTo(out) + "]"));
  ASSERT_TRUE(t);
  const std::string id = t->ID();
  EXPECT_EQ(Texts(s_->StopTask(id)), std::vector<std::string>{"Task is already stopped."});
  EXPECT_EQ(s_->EnableTask(id).error().Text(), "Task must be disabled");
  EXPECT_EQ(Texts(s_->StartTask("nope")), std::vector<std::string>{"Task not found: ID(nope)"});
  ASSERT_TRUE(s_->StartTask(id).empty());
  EXPECT_EQ(Texts(s_->StartTask(id)), std::vector<std::string>{"Task is already running."});
  EXPECT_EQ(CollectorInstances(), 1);

  // Refused: the task keeps firing.
  ASSERT_TRUE(Eventually([&] { return t->HitCount() >= 1; }));
  EXPECT_EQ(s_->RemoveTask(id, false).error().Text(), "Task must be stopped");
  const uint64_t hits = t->HitCount();
  ASSERT_TRUE(Eventually([&] { return t->HitCount() > hits; }));
  // Allowed: it returns once the task has stopped and its plugins are detached.
  ASSERT_TRUE(s_->RemoveTask(id, true));
  EXPECT_EQ(t->State(), TaskState::kStopped);
  EXPECT_FALSE(s_->GetTask(id));
  EXPECT_TRUE(Eventually([&] { return CollectorInstances() == 0; }));

  // An ended task cannot be stopped.
  auto ended = CreateOne(Manifest(R"({"type":"simple","interval":"300ms","count":1})", ""));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(s_->StartTask(ended->ID()).empty());
  ASSERT_TRUE(Eventually([&] { return ended->State() == TaskState::kEnded; }));
  EXPECT_EQ(Texts(s_->StopTask(ended->ID())),
            std::vector<std::string>{"Task is ended. Only running tasks can be stopped."});

  // A disabled one must be enabled before it starts again.
  auto failing = CreateOne(Manifest(R"({"type":"simple","interval":"300ms"})", "",
                                    R"(,"max-failures":1)", R"({"fail":"broken"})"));
  ASSERT_TRUE(failing);
  ASSERT_TRUE(s_->StartTask(failing->ID()).empty());
  ASSERT_TRUE(Eventually([&] { return failing->State() == TaskState::kDisabled; }));
  EXPECT_EQ(Texts(s_->StartTask(failing->ID())),
            std::vector<std::string>{"Task is disabled. Cannot be started."});
  ASSERT_TRUE(s_->EnableTask(failing->ID()));
  EXPECT_TRUE(s_->StartTask(failing->ID()).empty());
}

TEST_F(SchedulerE2ETest, FailingCollectorIsDisabledAtItsLimit) {
  auto t = CreateOne(Manifest(R"({"type":"simple","interval":"300ms"})", "", R"(,"max-failures":2)",
                              R"({"fail":"sensor unplugged"})"));
  ASSERT_TRUE(t);
  auto w = std::make_shared<RecordingWatcher>();
  ASSERT_TRUE(s_->WatchTask(t->ID(), w));
  ASSERT_TRUE(s_->StartTask(t->ID()).empty());
  ASSERT_TRUE(w->WaitFor("disabled", 1));
  EXPECT_EQ(t->State(), TaskState::kDisabled);
  EXPECT_EQ(t->HitCount(), 2u);
  EXPECT_EQ(t->FailedCount(), 2u);
  EXPECT_NE(t->LastFailureMessage().find("sensor unplugged"), std::string::npos)
      << t->LastFailureMessage();
  ASSERT_EQ(w->DisabledReasons().size(), 1u);
  EXPECT_EQ(w->DisabledReasons()[0], "Task disabled with error: " + t->LastFailureMessage());
  // Detached: the collector's instance goes.
  EXPECT_TRUE(Eventually([&] { return CollectorInstances() == 0; }));
  EXPECT_EQ(w->Count("disabled"), 1);
  EXPECT_EQ(w->Count("collection"), 0);
}

TEST_F(SchedulerE2ETest, StreamingTaskCountsBatchesAndRestartsOnErrors) {
  ASSERT_TRUE(a_.LoadProgram("stream", MockStreamCollectorPath(), StreamEnv("{}")));
  auto t = CreateOne(R"({"version":1,"schedule":{"type":"streaming"},"workflow":{"collect":{)"
                     R"("metrics":{"/zelk/mock/stream/foo":{}},)"
                     R"("config":{"/zelk/mock/stream":{"interval":"100ms","error_every":3}}}}})");
  ASSERT_TRUE(t);
  auto w = std::make_shared<RecordingWatcher>();
  ASSERT_TRUE(s_->WatchTask(t->ID(), w));
  ASSERT_TRUE(s_->StartTask(t->ID()).empty());
  // The restart after the second error comes once its pause has passed: the stop waits for it.
  ASSERT_TRUE(Eventually([&] {
    return t->FailedCount() >= 2 && t->HitCount() >= 6 &&
           a_.sink->WithMessage("Task stream main loop").size() >= 3;
  }));
  ASSERT_TRUE(s_->StopTask(t->ID()).empty());
  ASSERT_TRUE(w->WaitFor("stopped", 1));
  // Each non-empty batch is one hit and one collection.
  EXPECT_EQ(static_cast<uint64_t>(w->Count("collection")), t->HitCount());
  // Every error restarted the stream.
  EXPECT_GE(a_.sink->WithMessage("Task stream main loop").size(), 3u);
  EXPECT_GE(a_.sink->WithMessage("Streaming will be restarted").size(), 2u);

  // A plain collector cannot serve a streaming schedule.
  auto plain = Create(Manifest(R"({"type":"streaming"})", ""));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("Plugin is incompatible with the tasks schedule type."),
            std::string::npos)
      << plain.error().Text();
  EXPECT_NE(plain.error().Text().find("schedule_type:*schedule.StreamingSchedule"),
            std::string::npos)
      << plain.error().Text();
}

TEST_F(SchedulerE2ETest, PublishNodeOfAnotherDaemon) {
  ControlFixture b;
  ASSERT_TRUE(b.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
  const std::string out = b.dir.File("remote.jsonl");
  auto t =
      CreateOne(Manifest(R"({"type":"simple","interval":"300ms"})",
                         R"(,"publish":[)" + PublishTo(out, b.control->ListenAddress()) + "]"));
  ASSERT_TRUE(t);
  ASSERT_TRUE(s_->StartTask(t->ID()).empty());
  ASSERT_TRUE(Eventually([&] { return PublishedLines(out).size() >= 2; }));
  EXPECT_EQ(t->FailedCount(), 0u);

  // B gone: every firing records one failure.
  b.control->Stop();
  const uint64_t hits0 = t->HitCount();
  const uint64_t failed0 = t->FailedCount();
  ASSERT_TRUE(Eventually([&] { return t->HitCount() >= hits0 + 3; }, 60s));
  const uint64_t hits = t->HitCount() - hits0;
  const uint64_t failed = t->FailedCount() - failed0;
  // A firing in progress may have recorded its failure before counting its hit.
  EXPECT_TRUE(failed == hits || failed == hits + 1) << failed << " failures in " << hits;
  EXPECT_EQ(t->State(), TaskState::kSpinning);
  ASSERT_TRUE(s_->RemoveTask(t->ID(), true));

  // A target without a port makes no task, and holtc hears of it once.
  EXPECT_EQ(Drain(), 0);
  auto bad = Create(Manifest(R"({"type":"simple","interval":"1s"})",
                             R"(,"publish":[)" + PublishTo(out, "127.0.0.1") + "]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Drain(), 1);
  EXPECT_TRUE(s_->GetTasks().empty());
}

TEST_F(SchedulerE2ETest, AutoloadCreatesAndStartsTaskFiles) {
  // Temporary copies go to a folder of the test's own.
  const std::string tmp = a_.dir.Mkdir("tmp");
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);

  const std::string cpu = a_.dir.Write("cpu.yaml", R"(
version: 1
schedule: {type: simple, interval: 1s}
start: false
workflow:
  collect:
    metrics: {/zelk/mock/foo: {}}
)");
  // Its collector is loaded only after two attempts failed.
  const std::string later = a_.dir.Write("later.json", R"({"version":1,
    "schedule":{"type":"simple","interval":"1s"},
    "workflow":{"collect":{"metrics":{"/zelk/mock/later/foo":{}}}}})");
  s_->AddTasksAutoloadPaths({cpu, later});
  s_->Autoload();
  ASSERT_TRUE(
      Eventually([&] { return a_.sink->WithMessage("Failed to create task(s)").size() >= 2; }));
  ASSERT_TRUE(a_.LoadProgram("later", MockCollectorPath(),
                             MockEnv(R"({"name":"later","metrics":["/zelk/mock/later/foo"]})")));
  // Filed, started and named once the file's attempt logs it.
  ASSERT_TRUE(Eventually([&] { return a_.sink->WithMessage("Created task").size() == 2; }));
  ASSERT_EQ(s_->GetTasks().size(), 2u);

  for (const auto& [id, t] : s_->GetTasks()) {
    EXPECT_TRUE(t->State() == TaskState::kSpinning || t->State() == TaskState::kFiring)
        << t->GetName() << " is " << core::task::String(t->State()) << ": "
        << t->LastFailureMessage();
    const std::string group = id.substr(0, id.find('-'));
    EXPECT_TRUE(t->GetName() == "cpu.yaml-" + group || t->GetName() == "later.json-" + group)
        << t->GetName();
  }
  std::vector<std::string> attempts;
  for (const auto& r : a_.sink->WithMessage("Processing task file...")) {
    if (pkg::value::Sprint(r.fields.at("task-file")) == later) {
      attempts.push_back(pkg::value::Sprint(r.fields.at("delay")));
    }
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"0", "20", "40"}));
  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::is_empty(tmp);  // no "yaml2json" copy remains
  }));
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace zelk::scheduler
