// The runner against the real plugin programs: instances of plugins loaded by the plugin manager
// are started, killed with SIGKILL, replaced within the restart limit and stopped.
#include "control/v1/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/v1/plugin/available_plugin.h"
#include "core/control_event/control_event.h"
#include "core/requested_plugin.h"
#include "pkg/gomit/event_controller.h"
#include "pkg/log/log.h"
#include "pkg/monitor/monitor.h"
#include "pkg/paths/paths.h"
#include "testing/aci/package.h"
#include "testing/controlv1/manager_fixtures.h"
#include "testing/plugins/plugin_process.h"
#include "testing/v1testplugin/test_plugin.h"

namespace zelk::control::v1 {
namespace {

namespace events = ::zelk::core::control_event;
using core::plugin::PluginType;
using ::zelk::testing::controlv1::CatalogDouble;
using ::zelk::testing::controlv1::ChildPids;
using ::zelk::testing::controlv1::EventRecorder;
using ::zelk::testing::controlv1::Eventually;
using ::zelk::testing::controlv1::LocalDetails;
using ::zelk::testing::controlv1::TempDir;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::v1testplugin::TestPluginPath;

// Builds one NAME=value environment entry. The JSON goes in as it stands, so callers pass complete
// JSON text, "{}" at the least.
std::string MockEnv(const std::string& json) { return "ZELK_MOCK_COLLECTOR=" + json; }
std::string TestEnv(const std::string& json) { return "ZELK_TEST_PLUGIN=" + json; }

// Gives a body an empty header so that a test can hand the event straight to HandleGomitEvent,
// without the bus and its threads in between.
pkg::gomit::Event EventOf(std::shared_ptr<const pkg::gomit::EventBody> body) {
  return pkg::gomit::Event{.Header = {}, .Body = std::move(body)};
}

// gtest builds a fresh fixture for each test, so buses, pools and recorded events do not carry
// over. The manager and the runner share one catalog and one bus here.
class PluginRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    // The restart limit is set through a free function and not on the runner, so it outlives a
    // fixture. It is put back to -1 before and after each test; otherwise the 0 or 2 of one test
    // would govern the next.
    SetMaxPluginRestarts(-1);
    // The recorder joins the bus before a plugin is loaded or started, so its counts cover the
    // whole test.
    ASSERT_TRUE(bus_->RegisterHandler("recorder", recorder_));
    mgr_->SetMetricCatalog(catalog_);
    mgr_->SetPluginLoadTimeout(std::chrono::seconds(20));
    runner_->AddDelegates({bus_});
    runner_->SetEmitter(bus_);
    runner_->SetMetricCatalog(catalog_);
    runner_->SetPluginManager(mgr_);
    runner_->SetPluginLoadTimeout(std::chrono::seconds(20));
    // With 50 ms between checks, a wait for a health event ends soon. The restart pace test
    // replaces this with a longer interval.
    runner_->Monitor().ApplyOption({pkg::monitor::MonitorDurationOption(kPeriod)});
  }
  // Runs after tests that never called Start and after tests that already called Stop, so Stop has
  // to cope with both. The check for children makes every test of this fixture a test for leaked
  // processes too.
  void TearDown() override {
    runner_->Stop();
    SetMaxPluginRestarts(-1);
    EXPECT_TRUE(Eventually([] { return ChildPids().empty(); })) << "a plugin process was left";
  }

  // Loads a plugin through the manager and subscribes `tasks` to its pool.
  std::shared_ptr<loadedPlugin> Load(const std::string& file, const std::string& program,
                                     const std::string& env, int tasks = 1) {
    // The process started for the load is ended again by the manager, so a loaded plugin has no
    // child process until RunPlugin is called.
    auto lp = mgr_->PreloadAndKillPlugin(LocalDetails(dir_.path(), file, program, env), bus_);
    if (!lp) {
      // gtest's ASSERT macros need a function that returns void. This one records the failure and
      // returns null, which is why callers check the result with ASSERT_TRUE before they use it.
      ADD_FAILURE() << lp.error()->Error();
      return nullptr;
    }
    // The pool is made here, before an instance exists, so that the subscriptions are in place
    // when the first RunPlugin adds to it. With tasks = 2 it holds "task-1" and "task-2".
    auto pool = runner_->AvailablePlugins()->getOrCreatePool((*lp)->key());
    EXPECT_TRUE(pool);
    for (int i = 1; i <= tasks; ++i) (*pool)->Subscribe("task-" + std::to_string(i));
    return *lp;
  }
  // Loads the test program; from then on it announces an address where nobody listens, so every
  // instance starts (SetKey calls nothing) and then fails every health check.
  std::shared_ptr<loadedPlugin> LoadUnreachable() {
    // The order matters: the load runs the launcher as it is now, and only later starts run the
    // one rewritten below under the same file name.
    auto lp = Load("unreachable", TestPluginPath(), TestEnv(R"({"name":"unreachable"})"));
    ::zelk::testing::controlv1::WriteLauncher(
        dir_.path(), "unreachable", TestPluginPath(),
        TestEnv(R"({"name":"unreachable","unsecure":false,"listen_address":"127.0.0.1:1"})"));
    return lp;
  }
  std::shared_ptr<strategy::Pool> PoolOf(const std::string& key) {
    return runner_->AvailablePlugins()->getPool(key).first;
  }
  // A key without a pool counts as 0, so a result of 0 does not tell a missing pool from an empty
  // one.
  int Instances(const std::string& key) {
    auto pool = PoolOf(key);
    return pool ? pool->Count() : 0;
  }
  std::vector<uint32_t> Ids(const std::string& key) {
    std::vector<uint32_t> out;
    if (auto pool = PoolOf(key)) {
      for (const auto& [id, ap] : pool->Plugins().plugins) out.push_back(id);
    }
    return out;
  }

  static constexpr std::chrono::milliseconds kPeriod{50};
  // Members are destroyed in reverse order, so runner_ goes before the manager, catalog and bus it
  // was given, and this directory with the launchers and call logs goes last.
  TempDir dir_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<pkg::gomit::EventController> bus_ =
      std::make_shared<pkg::gomit::EventController>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  std::shared_ptr<CatalogDouble> catalog_ = std::make_shared<CatalogDouble>();
  std::shared_ptr<pluginManager> mgr_ = newPluginManager();
  std::shared_ptr<runner> runner_ = newRunner();
};

TEST_F(PluginRunnerTest, StartWithoutDelegatesFails) {
  // SetUp has already given runner_ a delegate, so the refusal needs a runner of its own.
  auto lone = newRunner();
  auto r = lone->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "No delegates added before called Start()");
}

TEST_F(PluginRunnerTest, StartsOnDemandAndReplacesAKilledInstance) {
  auto lp = Load("mock", MockCollectorPath(), MockEnv("{}"));
  ASSERT_TRUE(lp);
  const std::string key = lp->key();
  // Taken after the load and before the run, so the later comparison shows that the start itself
  // moved the time.
  const auto loaded_at = lp->LoadedTime();
  ASSERT_TRUE(runner_->Start());
  // No children at this point means that the load's process is gone and that Start alone runs no
  // instance. The single child found later must then come from RunPlugin.
  ASSERT_TRUE(ChildPids().empty());

  auto r = runner_->RunPlugin(lp->Name(), lp->Details());
  ASSERT_TRUE(r) << r.error().Text();
  // The pool numbers instances as they are inserted, beginning with 1, and does not reuse the
  // number of a dead one: the replacement below gets 2.
  ASSERT_EQ(Ids(key), std::vector<uint32_t>{1});
  ASSERT_TRUE(recorder_->WaitFor(events::StartPluginEvent::kNamespace, 1));
  // The cast is unchecked and relies on the recorder handing back only events of the namespace
  // asked for.
  const auto& started =
      static_cast<const events::StartPluginEvent&>(*recorder_->Of("Control.PluginStarted")[0].Body);
  EXPECT_EQ(started.Key, key);
  EXPECT_EQ(started.Id, 1u);
  EXPECT_GT(lp->LoadedTime(), loaded_at);  // every start refreshes the loaded plugin
  const auto children = ChildPids();
  ASSERT_EQ(children.size(), 1u);
  const pid_t first = *children.begin();
  // The instance answers its health checks.
  ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckSucceededEvent::kNamespace, 1));

  // SIGKILL cannot be caught, so the plugin gets no chance to say goodbye and the runner has to
  // find out about the death by itself.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(recorder_->WaitFor(events::RestartedAvailablePluginEvent::kNamespace, 1));
  ASSERT_TRUE(Eventually([&] { return Ids(key) == std::vector<uint32_t>{2}; }));
  const auto now = ChildPids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(*now.begin(), first);
  const auto& restarted = static_cast<const events::RestartedAvailablePluginEvent&>(
      *recorder_->Of("Control.RestartedAvailablePlugin")[0].Body);
  // The event carries the id of the instance that died, 1, although the pool already holds its
  // replacement under 2.
  EXPECT_EQ(restarted.Id, 1u);
  EXPECT_EQ(restarted.Key, key);
  auto lines = sink_->WithMessage("plugin restarted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("restart-count")), "1");
  // A good check of the replacement clears the count.
  EXPECT_TRUE(Eventually([&] { return PoolOf(key)->RestartCount() == 0; }));
}

// With a limit of 0 the first death is already one too many: the instance leaves the pool, the
// refusal is announced and no restart event follows.
TEST_F(PluginRunnerTest, RestartLimitZeroNeverRestarts) {
  SetMaxPluginRestarts(0);
  auto lp = Load("mock", MockCollectorPath(), MockEnv("{}"));
  ASSERT_TRUE(lp);
  ASSERT_TRUE(runner_->Start());
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));
  const auto children = ChildPids();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(kill(*children.begin(), SIGKILL), 0);
  ASSERT_TRUE(recorder_->WaitFor(events::MaxPluginRestartsExceededEvent::kNamespace, 1));
  EXPECT_TRUE(sink_->Contains("plugin disabled due to exceeding restart limit: 0"));
  EXPECT_EQ(Instances(lp->key()), 0);
  EXPECT_EQ(recorder_->Count(events::RestartedAvailablePluginEvent::kNamespace), 0);
}

// Traced with the limit 2: instance 1 fails and is replaced (count 1), its replacement fails and
// is replaced (count 2), and the third failure is refused. That gives two restart events and one
// refusal for three instances.
TEST_F(PluginRunnerTest, RestartLimitCountsRestartsWithoutAGoodCheck) {
  SetMaxPluginRestarts(2);
  auto lp = LoadUnreachable();
  ASSERT_TRUE(lp);
  ASSERT_TRUE(runner_->Start());
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));

  // Three instances have to fail their health checks one after the other before the refusal comes,
  // so this wait gets a longer limit of 60 seconds.
  ASSERT_TRUE(recorder_->WaitFor(events::MaxPluginRestartsExceededEvent::kNamespace, 1,
                                 std::chrono::seconds(60)));
  // Events travel on threads of their own: the restarts may arrive after the refusal.
  ASSERT_TRUE(recorder_->WaitFor(events::RestartedAvailablePluginEvent::kNamespace, 2));
  EXPECT_EQ(recorder_->Count(events::RestartedAvailablePluginEvent::kNamespace), 2);
  // One good check would clear the count and move the refusal further away, so the number of
  // restarts above only means something if there was none.
  EXPECT_EQ(recorder_->Count(events::HealthCheckSucceededEvent::kNamespace), 0);
  EXPECT_TRUE(sink_->Contains("plugin disabled due to exceeding restart limit: 2"));
  EXPECT_EQ(Instances(lp->key()), 0);
  EXPECT_TRUE(Eventually([] { return ChildPids().empty(); }));
}

TEST_F(PluginRunnerTest, AnInstanceThatKeepsDyingIsRestartedAtTheHealthCheckPace) {
  constexpr auto kInterval = std::chrono::seconds(1);
  // Replaces the 50 ms of SetUp. The pause before the second restart is measured against this
  // interval, and one second stands out clearly from the time a process start takes.
  runner_->Monitor().ApplyOption({pkg::monitor::MonitorDurationOption(kInterval)});
  // Every instance fails its health checks, so no good check clears the restart count.
  auto lp = LoadUnreachable();
  ASSERT_TRUE(lp);
  ASSERT_TRUE(runner_->Start());
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));

  // A failed ASSERT in here leaves only the lambda. The test body goes on, and its next wait then
  // fails as well.
  auto kill_the_instance = [] {
    const auto children = ChildPids();
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(kill(*children.begin(), SIGKILL), 0);
  };
  // The first death since a good check is replaced at once, the next one a check interval later.
  kill_the_instance();
  ASSERT_TRUE(recorder_->WaitFor(events::RestartedAvailablePluginEvent::kNamespace, 1));
  // The helper insists on exactly one child, so the replacement must be visible as a process
  // before it can be killed in turn.
  ASSERT_TRUE(Eventually([&] { return ChildPids().size() == 1; }));
  // Read before the kill, so the measured span covers the whole wait. Read after it, a delay in
  // between could make a correct pause look shorter than the interval.
  const auto second_death = std::chrono::steady_clock::now();
  kill_the_instance();
  ASSERT_TRUE(recorder_->WaitFor(events::RestartedAvailablePluginEvent::kNamespace, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - second_death, kInterval);
  EXPECT_TRUE(sink_->Contains("waiting a health check interval before the next restart"));
  // Two deaths, two restarts and no good check in between: nothing has cleared the count.
  EXPECT_EQ(PoolOf(lp->key())->RestartCount(), 2);
}

// The runner is not started; the events are handed to its handler directly. Instance 1 is in fact
// still running when it is reported dead, so the single child at the end also shows that the
// replacement ended the old process.
TEST_F(PluginRunnerTest, RepeatedDeadEventsReplaceAnInstanceOnce) {
  auto lp = Load("mock", MockCollectorPath(), MockEnv("{}"));
  ASSERT_TRUE(lp);
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));
  auto dead = std::make_shared<events::DeadAvailablePluginEvent>();
  dead->Name = lp->Name();
  dead->Version = lp->Version();
  dead->Type = PluginType::kCollector;
  dead->Key = lp->key();
  dead->Id = 1;
  dead->String = "collector:mock:v1.0.0:id1";
  runner_->HandleGomitEvent(EventOf(dead));
  // The same event again. The pool now holds only instance 2, so id 1 is not found, and the repeat
  // must neither start a process nor raise the count.
  runner_->HandleGomitEvent(EventOf(dead));
  EXPECT_EQ(Ids(lp->key()), std::vector<uint32_t>{2});
  EXPECT_EQ(ChildPids().size(), 1u);
  EXPECT_EQ(sink_->WithMessage("plugin restarted").size(), 1u);
  EXPECT_EQ(PoolOf(lp->key())->RestartCount(), 1);
  EXPECT_TRUE(sink_->Contains("dead instance already removed"));

  // A good health check clears the count; an event of a key without a pool is only logged.
  auto good = std::make_shared<events::HealthCheckSucceededEvent>();
  // Only the key is filled in, which is enough for the handler to find the pool whose count it
  // clears.
  good->Key = lp->key();
  runner_->HandleGomitEvent(EventOf(good));
  EXPECT_EQ(PoolOf(lp->key())->RestartCount(), 0);
  auto stray = std::make_shared<events::HealthCheckSucceededEvent>();
  // Well formed, but this version was never loaded, so there is no pool under the key.
  stray->Key = "collector/mock/7.0.0";
  runner_->HandleGomitEvent(EventOf(stray));
  EXPECT_TRUE(sink_->Contains("failed to get APs pool"));
}

// The event only makes the runner compare instances with subscriptions. The test leaves the pool's
// own subscription of task-1 in place, so the numbers are 2 against 1 for the first event and 1
// against 1 for the second.
TEST_F(PluginRunnerTest, UnsubscriptionStopsOnlySurplusInstances) {
  auto lp = Load("mock", MockCollectorPath(), MockEnv("{}"), /*tasks=*/1);
  ASSERT_TRUE(lp);
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));
  ASSERT_EQ(Instances(lp->key()), 2);
  auto ev = std::make_shared<events::PluginUnsubscriptionEvent>();
  ev->TaskId = "task-1";
  ev->PluginName = "mock";
  ev->PluginVersion = lp->Version();
  ev->PluginType = PluginType::kCollector;
  // Two instances, one subscription: one goes.
  runner_->HandleGomitEvent(EventOf(ev));
  EXPECT_EQ(Instances(lp->key()), 1);
  // The pool's count drops at once, while the process may take a moment longer to disappear, hence
  // the wait.
  EXPECT_TRUE(Eventually([] { return ChildPids().size() == 1; }));
  // One instance, one subscription: it stays.
  runner_->HandleGomitEvent(EventOf(ev));
  EXPECT_EQ(Instances(lp->key()), 1);
  EXPECT_EQ(ChildPids().size(), 1u);
  // Unknown plugin: logged.
  ev->PluginName = "nothing";
  runner_->HandleGomitEvent(EventOf(ev));
  EXPECT_TRUE(sink_->Contains("error retrieving pool"));
}

// The test program writes the calls it receives to a log, so the reason given to each instance is
// read from the plugin's side and not only from the runner's own log lines.
TEST_F(PluginRunnerTest, StopKillsEveryInstanceWithDaemonExiting) {
  const std::string log = dir_.File("calls.jsonl");
  auto lp = Load("test", TestPluginPath(),
                 TestEnv(R"({"name":"stopper","call_log":")" + log + R"("})"), 2);
  ASSERT_TRUE(lp);
  ASSERT_TRUE(runner_->Start());
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));
  ASSERT_TRUE(runner_->RunPlugin(lp->Name(), lp->Details()));
  ASSERT_EQ(ChildPids().size(), 2u);

  auto errors = runner_->Stop();
  // gtest evaluates the streamed message only when the check fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(errors.empty()) << errors.front().Text();
  // Checked without waiting: the processes must be gone by the time Stop returns.
  EXPECT_TRUE(ChildPids().empty());
  EXPECT_EQ(sink_->WithMessage("daemon exiting. stopping running plugin...").size(), 2u);
  int kills = 0;
  for (const auto& line : ::zelk::testing::v1testplugin::ReadCallLog(log, 0, {})) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // The log holds other calls too, and the Kill that ended the load has a different reason.
    // Counting by method and reason leaves the two instances.
    if (j.value("method", "") != "Kill") continue;
    const std::string reason = j["request"].value("Reason", "");
    // The load's own exit request, then the two instances.
    if (reason == "daemon exiting") ++kills;
  }
  EXPECT_EQ(kills, 2);
  // Stop also takes the runner's handler off the bus, so later events no longer reach it.
  EXPECT_FALSE(bus_->IsHandlerRegistered(kRunnerHandlerName));
}

// The plugin is loaded once with working settings. Each case then rewrites the launcher, so the
// record of the loaded plugin stays good and only the new process misbehaves.
TEST_F(PluginRunnerTest, FailedStartsLeaveNoProcess) {
  auto lp = Load("test", TestPluginPath(), TestEnv(R"({"name":"starter"})"));
  ASSERT_TRUE(lp);
  // Must stay below the 6000 ms ping delay of the late case: the caller gives up after 3 seconds,
  // and the start completes about 3 seconds later.
  runner_->SetPluginLoadTimeout(std::chrono::seconds(3));
  struct Case {
    std::string behaviour;
    std::string want;
    bool late = false;  // the start completes after its caller gave up
  };
  const std::vector<Case> cases = {
      {R"({"name":"starter","silent":true})", "error starting plugin due to timeout"},
      // The handshake comes in time, the first ping answers after the caller gave up.
      {R"({"name":"starter","delay_ms":6000,"delay_methods":["Ping"]})",
       "error starting plugin due to timeout", true},
      {R"({"name":"starter","state":1,"error_message":"bad config"})",
       "plugin could not start error: bad config"},
      {R"({"exit_before_handshake":4})",
       "error starting plugin: plugin has prematurely exited: exit status 4"},
      // The handshake names a plugin that is not loaded.
      {R"({"name":"other"})", "plugin not found"},
  };
  for (const Case& c : cases) {
    // Log lines of the case before would otherwise satisfy the Contains checks of this one.
    sink_->Clear();
    ::zelk::testing::controlv1::WriteLauncher(dir_.path(), "test", TestPluginPath(),
                                              TestEnv(c.behaviour));
    auto r = runner_->RunPlugin(lp->Name(), lp->Details());
    ASSERT_FALSE(r) << c.behaviour;
    EXPECT_EQ(r.error().Text(), c.want) << c.behaviour;
    EXPECT_TRUE(sink_->Contains("error starting new plugin")) << c.behaviour;
    if (c.late) {
      // The late start has to end by itself before its outcome can be checked: the finished
      // instance is refused and not added to the pool.
      EXPECT_TRUE(Eventually([&] { return sink_->Contains("instance not taken"); }));
    }
    EXPECT_TRUE(Eventually([] { return ChildPids().empty(); })) << c.behaviour;
    EXPECT_EQ(Instances(lp->key()), 0) << c.behaviour;
  }
  // Checked once after the loop, so it covers all cases together: a failed start is never
  // announced as a start.
  EXPECT_EQ(recorder_->Count(events::StartPluginEvent::kNamespace), 0);
}

TEST_F(PluginRunnerTest, AStartThatEndsAfterStopTellsItsCallerAtOnce) {
  auto lp = Load("test", TestPluginPath(), TestEnv(R"({"name":"starter"})"));
  ASSERT_TRUE(lp);
  // Far above the 3000 ms ping delay, so running out of time cannot be what ends the start.
  runner_->SetPluginLoadTimeout(std::chrono::seconds(60));
  // The instance's first ping is answered late, so the start is still running when Stop comes.
  ::zelk::testing::controlv1::WriteLauncher(
      dir_.path(), "test", TestPluginPath(),
      TestEnv(R"({"name":"starter","delay_ms":3000,"delay_methods":["Ping"]})"));
  std::optional<Result<>> result;
  // The result is declared before the thread and so outlives it, and a jthread joins when
  // destroyed, which keeps an early return from a failed ASSERT well defined.
  std::jthread caller([&] { result = runner_->RunPlugin(lp->Name(), lp->Details()); });
  // A child process shows that the start is under way. Stop called earlier could come before
  // RunPlugin has begun.
  ASSERT_TRUE(Eventually([] { return !ChildPids().empty(); }));
  runner_->Stop();
  // The join orders the caller's write to the result before the reads below, so no lock is needed.
  caller.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // Not the caller's time limit running out: the start ended because the runner stopped.
  EXPECT_EQ(result->error().Text(), "daemon exiting");
  EXPECT_TRUE(sink_->Contains("instance not taken"));
}

// The key holds the name in lower case, "mymock" for "MyMock", while the start is asked for by the
// name as the plugin gives it. Both have to lead to the same pool.
TEST_F(PluginRunnerTest, PluginNameWithCapitalsRuns) {
  auto lp = Load("upper", MockCollectorPath(), MockEnv(R"({"name":"MyMock"})"));
  ASSERT_TRUE(lp);
  ASSERT_EQ(lp->key(), "collector/mymock/1.0.0");
  auto r = runner_->RunPlugin(lp->Name(), lp->Details());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Instances("collector/mymock/1.0.0"), 1);
  auto ap = std::dynamic_pointer_cast<plugin::availablePlugin>(
      PoolOf("collector/mymock/1.0.0")->Plugins().plugins.at(1));
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->Key(), "collector/mymock/1.0.0");
}

TEST_F(PluginRunnerTest, EveryInstanceOfAPackageRunsFromItsOwnCopy) {
  const std::string package = dir_.File("mock.aci");
  namespace aci = ::zelk::testing::aci;
  // A minimal package: the manifest names /bin/plugin as the program, and that file is a shell
  // script which replaces itself with the mock collector and passes its arguments on.
  aci::WriteFile(
      package,
      aci::TarBuilder()
          .File("manifest", R"({"acKind":"ImageManifest","acVersion":"0.8.11",)"
                            R"("name":"example.com/mock","app":{"exec":["/bin/plugin"],)"
                            R"("user":"0","group":"0"}})")
          .Dir("rootfs/")
          .Dir("rootfs/bin/")
          .File("rootfs/bin/plugin", "#!/bin/sh\nexec '" + MockCollectorPath() + "' \"$@\"\n", 0755)
          .Build());
  auto requested = core::NewRequestedPlugin(package, "", std::nullopt, false);
  ASSERT_TRUE(requested) << requested.error().Text();
  auto details = requested->Details();
  ASSERT_TRUE(details) << details.error()->Error();
  // ExecPath is the unpacked root directory, the one that holds bin/plugin, so its parent is the
  // whole copy. It is noted now because ExecPath is cleared after the load.
  const std::string unpacked_for_load = pkg::paths::Dir((*details)->ExecPath);
  auto lp = mgr_->PreloadAndKillPlugin(*details, bus_);
  ASSERT_TRUE(lp) << lp.error()->Error();
  // What plugin control does after a load: the load's unpacked copy goes.
  std::filesystem::remove_all(unpacked_for_load);
  (*details)->ExecPath.clear();

  // The load's copy is deleted and ExecPath is empty, so each start has to unpack the package
  // again.
  ASSERT_TRUE(runner_->RunPlugin((*lp)->Name(), (*lp)->Details()));
  ASSERT_TRUE(runner_->RunPlugin((*lp)->Name(), (*lp)->Details()));
  const auto instances = PoolOf((*lp)->key())->Plugins().plugins;
  ASSERT_EQ(instances.size(), 2u);
  std::vector<std::string> copies;
  for (const auto& [id, ap] : instances) {
    auto running = std::dynamic_pointer_cast<plugin::availablePlugin>(ap);
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->FromPackage());
    EXPECT_EQ(running->ExecCmd(), "plugin");
    // Filled in the order of the pool's container. The last checks count on the copy of instance 1
    // coming first.
    copies.push_back(running->ExecPath());
    EXPECT_TRUE(std::filesystem::exists(running->ExecPath() + "/bin/plugin"));
  }
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_TRUE((*lp)->Details()->ExecPath.empty());  // the loaded plugin's record is untouched

  // Ending an instance removes the copy it ran from and must leave that of its neighbour alone.
  // The second copy goes only when Stop ends instance 2.
  PoolOf((*lp)->key())->Kill(1, "test");
  EXPECT_FALSE(std::filesystem::exists(pkg::paths::Dir(copies[0])));
  EXPECT_TRUE(std::filesystem::exists(copies[1]));
  EXPECT_TRUE(runner_->Stop().empty());
  EXPECT_FALSE(std::filesystem::exists(pkg::paths::Dir(copies[1])));
}

}  // namespace
}  // namespace zelk::control::v1
