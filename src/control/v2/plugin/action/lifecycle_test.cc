/*
 * Drives the lifecycle and information actions directly against a fake plugin, without a registry
 * or queues. The fake counts calls and lets each test replace single steps, such as verify, run,
 * ping or load, with a failure. Do is called without asking CanBeDoneWhen first, so eligibility is
 * asserted on its own and some instances are acted on in states a caller would have refused. The
 * health checks depend on the order of calls, since misses add up on the same fake.
 */
#include "control/v2/plugin/action/lifecycle.h"

#include <gtest/gtest.h>

#include "control/v2/plugin/healthcheck/healthcheck.h"
#include "pkg/log/log.h"
#include "testing/controlv2/fake_plugin.h"

namespace zelk::control::v2::plugin::action {
namespace {

using core::plugin::PluginState;
using core::plugin::PluginType;
using core::plugin::RuntimeKind;
using testing::controlv2::FakePlugin;
using S = TaskAttachmentStatus;
using std::chrono::seconds;

// Covers eligibility first, then one fresh instance per outcome: a matching handshake, a wrong
// name, a wrong type and a failed verification.
TEST(RunTest, StartsTheInstanceAndChecksItsHandshake) {
  auto run = NewRun(pkg::log::Entry(), seconds(30), {}, 0);
  EXPECT_FALSE(run->CanBeDoneWhen(PluginState::kInitialized, std::nullopt));
  EXPECT_TRUE(run->CanBeDoneWhen(PluginState::kInitialized, S::TaskAttachmentStatusNotYetAttached));
  EXPECT_TRUE(run->CanBeDoneWhen(PluginState::kStopping, S::TaskAttachmentStatusNotYetAttached));
  EXPECT_FALSE(run->CanBeDoneWhen(PluginState::kRunning, S::TaskAttachmentStatusNotYetAttached));
  EXPECT_FALSE(run->CanBeDoneWhen(PluginState::kStopped, S::TaskAttachmentStatusAttached));
  EXPECT_EQ(run->TaskID(), "any_task");

  // No response is set here, so the fake's own answer has to carry the name and type it was built
  // with for the run to succeed.
  auto ok = std::make_shared<FakePlugin>("mine", PluginType::kCollector);
  ASSERT_TRUE(run->Do(*ok));
  EXPECT_EQ(ok->State(), PluginState::kRunning);

  auto other = std::make_shared<FakePlugin>("mine", PluginType::kCollector);
  other->response = data::Response{};
  // Only the name is filled in; it is compared first, so the type plays no part in this error.
  other->response->Plugin.Name = "other";
  auto r = run->Do(*other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid name returned from plugin: other (expected: mine)");
  auto* trig = dynamic_cast<TaskAttachmentStatusChangeTrigger*>(run.get());
  EXPECT_EQ(trig->TriggerTaskAttachmentStatusChange(r), S::TaskAttachmentStatusDetached);
  EXPECT_EQ(trig->TriggerTaskAttachmentStatusChange({}), S::TaskAttachmentStatusNotYetAttached);

  auto typ = std::make_shared<FakePlugin>("mine", PluginType::kCollector);
  typ->response = data::Response{};
  // The name has to match for the type comparison to be reached.
  typ->response->Plugin.Name = "mine";
  typ->response->Plugin.Type = PluginType::kPublisher;
  EXPECT_EQ(run->Do(*typ).error().Text(),
            "invalid type returned from plugin: publisher (expected: collector)");

  auto unverified = std::make_shared<FakePlugin>("mine", PluginType::kCollector);
  unverified->on_verify = [](int) -> Result<> { return Fail("unsigned"); };
  EXPECT_EQ(run->Do(*unverified).error().Text(), "unsigned");
  EXPECT_EQ(unverified->State(), PluginState::kFailure);
  // Zero runs shows that verification stops the action before the program is started.
  EXPECT_EQ(unverified->runs, 0);
}

// Two counters are kept apart here: Kill on the controller is the protocol's message, Kill on the
// plugin is the runtime kind's own stop.
TEST(KillTest, StopsTheInstanceEvenWhenTheProtocolKillFails) {
  auto kill = NewKill(pkg::log::Entry());
  EXPECT_FALSE(kill->CanBeDoneWhen(PluginState::kRunning, S::TaskAttachmentStatusAttached));
  EXPECT_FALSE(kill->CanBeDoneWhen(PluginState::kStopped, std::nullopt));
  EXPECT_TRUE(kill->CanBeDoneWhen(PluginState::kStarting, std::nullopt));

  auto p = std::make_shared<FakePlugin>("mock", PluginType::kCollector);
  p->SetState(PluginState::kRunning);
  ASSERT_TRUE(kill->Do(*p));
  EXPECT_EQ(p->State(), PluginState::kStopped);
  EXPECT_EQ(p->controller->Count("Kill"), 1u);

  auto failing = std::make_shared<FakePlugin>("mock", PluginType::kCollector);
  failing->controller->on_kill = []() -> Result<> { return Fail("gone"); };
  auto r = kill->Do(*failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gone");
  // The state stays kStopping because the error is returned before kStopped is set, yet the
  // plugin's own Kill was still called once.
  EXPECT_EQ(failing->State(), PluginState::kStopping);
  EXPECT_EQ(failing->Count("Kill"), 1u);
  auto* trig = dynamic_cast<TaskAttachmentStatusChangeTrigger*>(kill.get());
  EXPECT_EQ(trig->TriggerTaskAttachmentStatusChange(r), S::TaskAttachmentStatusDetached);

  auto none = std::make_shared<FakePlugin>("mock", PluginType::kCollector);
  none->no_controller = true;
  EXPECT_EQ(kill->Do(*none).error().Text(), "missing plugin controller, cannot send kill");

  // A remote plugin is not the daemon's to end: only its connection goes.
  auto remote =
      std::make_shared<FakePlugin>("mock", PluginType::kCollector, "1.0.0", RuntimeKind::kRemote);
  ASSERT_TRUE(kill->Do(*remote));
  EXPECT_EQ(remote->controller->Count("Kill"), 0u);
  EXPECT_EQ(remote->Count("Kill"), 1u);
}

// The ping results run bad, good, bad, bad. The good one neither counts nor clears, so the fourth
// check brings the third miss and the restart.
TEST(HealthCheckTest, TheThirdFailedPingRestartsAndReloadsEveryTask) {
  auto sink = pkg::log::CaptureForTest();
  auto hc = NewHealthCheck(pkg::log::Entry(), seconds(6));
  auto p = std::make_shared<FakePlugin>("mock", PluginType::kCollector);
  // Brings runs to 1, so the restart is visible as 2.
  ASSERT_TRUE(p->Run());
  p->SetState(PluginState::kRunning);
  p->client->StoreLoadParameters("t1", R"({"a":1})", {"/a"});
  p->client->StoreLoadParameters("t2", R"({"b":2})", {});
  p->client->on_load = [](const std::string& id, auto&, auto&) -> Result<> {
    // One of the two tasks is refused, to show that a refused load neither stops the reload nor
    // fails the check.
    return id == "t2" ? Fail("refused") : Result<>{};
  };
  bool fail = true;
  // Captures fail by reference, so flipping the variable changes the answer of the next ping.
  p->controller->on_ping = [&]() -> Result<> { return fail ? Fail("no answer") : Result<>{}; };

  // Good pings in between are not counted.
  ASSERT_TRUE(hc->Do(*p));
  fail = false;
  ASSERT_TRUE(hc->Do(*p));
  fail = true;
  ASSERT_TRUE(hc->Do(*p));
  EXPECT_EQ(p->runs, 1);
  EXPECT_TRUE(sink->Contains("Cannot ping plugin"));
  ASSERT_TRUE(hc->Do(*p));
  EXPECT_EQ(p->runs, 2);
  EXPECT_EQ(p->Count("Close"), 1u);
  EXPECT_EQ(p->Count("Kill"), 1u);
  std::vector<std::string> want{R"({"a":1})", R"({"b":2})"};
  auto loaded = p->client->LoadedConfigs();
  // Sorted so that the comparison does not depend on the order in which tasks are reloaded.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, want);
  // Both loads are recorded, the refused one and the one with empty filters included.
  EXPECT_EQ(p->client->LoadedFilters().size(), 2u);
  auto reload_failures = sink->WithMessage("Couldn't reload task");
  // Exactly one failure is logged, the one for t2.
  ASSERT_EQ(reload_failures.size(), 1u);

  // A failing restart is the check's error.
  p->on_run = []() -> Result<> { return Fail("no program"); };
  // Two more misses pass quietly and the third fails, so counting began again after the earlier
  // restart.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(hc->Do(*p));
  auto r = hc->Do(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot restart plugin: no program");
}

// Neither instance can be pinged, one because of its state and the other for lack of a controller,
// yet each check must still reach the monitor.
TEST(HealthCheckTest, PluginsNotRunningOrWithoutControllerCountAsFailedPings) {
  auto hc = NewHealthCheck(pkg::log::Entry(), seconds(6));
  auto starting = std::make_shared<FakePlugin>("mock", PluginType::kCollector);
  starting->SetState(PluginState::kStarting);
  ASSERT_TRUE(hc->Do(*starting));
  EXPECT_EQ(starting->Count("HandleHealthCheck"), 1u);
  // The controller is present but not asked, because the state is tested first.
  EXPECT_EQ(starting->controller->Count("Ping"), 0u);

  // Missed checks of a plugin whose start is under way never restart it in the middle of it.
  ASSERT_TRUE(hc->Do(*starting));
  // This is the third miss, which restarted a running instance in the test above; here kStarting
  // holds the restart back, so runs and kills stay at 0.
  ASSERT_TRUE(hc->Do(*starting));
  EXPECT_EQ(starting->Count("HandleHealthCheck"), 3u);
  EXPECT_EQ(starting->runs, 0);
  EXPECT_EQ(starting->Count("Kill"), 0u);

  auto headless = std::make_shared<FakePlugin>("mock", PluginType::kCollector);
  headless->SetState(PluginState::kRunning);
  headless->no_controller = true;
  ASSERT_TRUE(hc->Do(*headless));
  EXPECT_EQ(headless->Count("HandleHealthCheck"), 1u);
}

// One action serves three plugins of different types, as it would for a task that uses them all.
TEST(InfoTest, GathersOneRecordPerPlugin) {
  Info info("t1");
  auto c = std::make_shared<FakePlugin>("cpu", PluginType::kCollector);
  auto pub = std::make_shared<FakePlugin>("file", PluginType::kPublisher);
  auto proc = std::make_shared<FakePlugin>("pass", PluginType::kProcessor);
  c->client->on_info = [](auto&) -> Result<std::string> { return std::string(R"({"c":1})"); };
  ASSERT_TRUE(info.Do(*c));
  ASSERT_TRUE(info.Do(*pub));
  // The processor has no information to give but must still add a record, which makes the table's
  // size 3.
  ASSERT_TRUE(info.Do(*proc));
  auto table = info.InfoTable();
  ASSERT_EQ(table.size(), 3u);
  // The key text joins type, name, runtime kind and version, so plugins of the same name but
  // another type or version do not overwrite each other.
  EXPECT_EQ(table.at("collector/cpu/local/1.0.0").CustomInfo, R"({"c":1})");
  EXPECT_EQ(table.at("collector/cpu/local/1.0.0").PluginName, "cpu");
  EXPECT_EQ(table.at("processor/pass/local/1.0.0").CustomInfo, "");

  auto bad = std::make_shared<FakePlugin>("x", PluginType::kPublisher);
  bad->client->on_info = [](auto&) -> Result<std::string> { return Fail("down"); };
  EXPECT_EQ(info.Do(*bad).error().Text(), "can't gather publisher information: down");
  // A running instance is not enough; the task must also be attached to it.
  EXPECT_FALSE(info.CanBeDoneWhen(PluginState::kRunning, S::TaskAttachmentStatusNotYetAttached));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::action
