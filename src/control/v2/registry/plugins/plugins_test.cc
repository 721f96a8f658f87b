/*
 * Drives a registry made by NewRegistry with FakePlugin instances, so no real plugin program is
 * needed. Attached puts an instance in with AddPlugin and then has ActOnPlugins load the task on
 * it; the tests go on with publish, detach, kill or hand-written actions. The outcome is read from
 * the returned errors, from the calls the fake's client and controller counted, and from the
 * registry's own queries. TestAction stands in where the body or the time-out of an action
 * matters.
 */
#include "control/v2/registry/plugins/plugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "control/v2/plugin/action/attach.h"
#include "control/v2/plugin/action/collect.h"
#include "control/v2/plugin/action/lifecycle.h"
#include "testing/controlv2/fake_plugin.h"
#include "testing/support/eventually.h"

namespace zelk::control::v2::registry::plugins {
namespace {

namespace action = plugin::action;
using core::plugin::PluginState;
using core::plugin::PluginType;
using core::plugin::RuntimeKind;
using std::chrono::seconds;
using testing::controlv2::FakePlugin;
using testing::support::Eventually;

// An action whose Do the test writes; it may always run.
class TestAction final : public ActionOnPlugin {
 public:
  TestAction(std::string name, std::string task, std::chrono::nanoseconds timeout,
             std::function<Result<>(plugin::management::Plugin&)> fn)
      : name_(std::move(name)), task_(std::move(task)), timeout_(timeout), fn_(std::move(fn)) {}
  // No plugin state or attachment status holds the action back, so what a test sees comes from the
  // registry's queueing, time-outs and error handling.
  bool CanBeDoneWhen(PluginState, std::optional<action::TaskAttachmentStatus>) const override {
    return true;
  }
  Result<> Do(plugin::management::Plugin& p) override { return fn_(p); }
  std::string Name() const override { return name_; }
  std::string TaskID() const override { return task_; }
  std::chrono::nanoseconds Timeout() const override { return timeout_; }

 private:
  std::string name_, task_;
  std::chrono::nanoseconds timeout_;
  // Runs on a pool thread that can outlive the ActOnPlugins call, so whatever it captures by
  // reference has to live until the run has ended.
  std::function<Result<>(plugin::management::Plugin&)> fn_;
};

// For AddPlugin, which runs it on an instance new to the registry; a task that joins a running
// instance does not run it again.
std::shared_ptr<ActionOnPlugin> RunAction() {
  return action::NewRun(pkg::log::Entry(), seconds(30), {}, 0);
}

// Attaches the task with no config tree, subscribed plugins or requested metrics. Histories and
// error texts call this action "load".
std::shared_ptr<ActionOnPlugin> Load(std::string task) {
  return std::make_shared<action::Attach>(pkg::log::Entry(), task, nullptr,
                                          core::SubscribedPlugins{}, action::RequestedMetrics{},
                                          nullptr, nullptr, seconds(15));
}

class RegistryTest : public ::testing::Test {
 protected:
  // This kill action serves the clean-up after each run; KillAll is handed its own.
  std::shared_ptr<Registry> reg_ = NewRegistry(action::NewKill(pkg::log::Entry()));

  // A started instance serving `task`, attached.
  std::shared_ptr<FakePlugin> Attached(std::string name, PluginType type, std::string task) {
    // The fake's key text reads type/name/runtime/version, such as publisher/a/local/1.0.0.
    auto p = std::make_shared<FakePlugin>(name, type);
    // EXPECT rather than ASSERT, as the fatal form needs a function that returns void.
    EXPECT_TRUE(reg_->AddPlugin(task, p, RunAction()));
    // Instances already attached refuse the load; the new one takes it.
    reg_->ActOnPlugins(task, Load(task));
    // If the plugin was already in the registry, the task joined the earlier instance and p was
    // not started: calls are then counted on the object returned first.
    return p;
  }
};

TEST_F(RegistryTest, AnUnknownTaskRunsNothing) {
  auto errs = reg_->ActOnPlugins("t9", Load("t9"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "no plugins matched given action criteria");
  EXPECT_EQ(reg_->TaskStatistics("t9").second->Text(), "no plugins matched given action criteria");
  // An empty filter matches every action name, so the single error is about the task and not the
  // filter.
  EXPECT_EQ(reg_->ActionsHistory("t9", "", {}).second.size(), 1u);
  // KillAll fails whenever it finds instances; success here means that the registry is empty.
  EXPECT_TRUE(reg_->KillAll(action::NewKill(pkg::log::Entry())));
}

TEST_F(RegistryTest, ActionsRunOnEveryInstanceOfTheTask) {
  auto a = Attached("a", PluginType::kPublisher, "t1");
  auto b = Attached("b", PluginType::kPublisher, "t1");
  b->client->on_publish = [](auto&, auto&) -> Result<action::Warnings> { return Fail("down"); };
  auto errs = reg_->ActOnPlugins("t1", action::NewPublish(pkg::log::Entry(), "t1", {}, seconds(50)),
                                 {PluginType::kPublisher});
  // Two instances ran but only b failed: its error comes back with the prefix "action error: ",
  // and a still publishes.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "action error: down");
  EXPECT_EQ(a->client->Count("Publish t1"), 1u);

  auto [stats, err] = reg_->TaskStatistics("t1");
  ASSERT_FALSE(err);
  ASSERT_EQ(stats.size(), 2u);
  // The one successful publish on a shows as 1 in column 4, the failed one on b as 1 in column 6.
  // any_cast throws unless the cell holds exactly an int64_t.
  EXPECT_EQ(std::any_cast<int64_t>(stats.at("publisher/a/local/1.0.0").at(4)), 1);
  EXPECT_EQ(std::any_cast<int64_t>(stats.at("publisher/b/local/1.0.0").at(6)), 1);

  // "PUB" finds "publish" because case is ignored, and it leaves out the load that Attached ran on
  // b, hence one entry in h.
  auto [history, herrs] = reg_->ActionsHistory("t1", "PUB", {});
  ASSERT_TRUE(herrs.empty());
  auto h = history->ForPluginAndTask("publisher/b/local/1.0.0", "t1");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ(h->at("publish").RecentErrors.at(0).Err_, "action error: down");
  // An unknown plugin key and a task the plugin does not serve both give null.
  EXPECT_FALSE(history->ForPluginAndTask("publisher/x/local/1.0.0", "t1"));
  EXPECT_FALSE(history->ForPluginAndTask("publisher/b/local/1.0.0", "t2"));

  // A precondition that does not hold leaves the plugin alone.
  auto again = reg_->ActOnPlugins("t1", Load("t1"));
  ASSERT_EQ(again.size(), 2u);
  // rfind with position 0 looks at the start of the text alone, so this is a prefix check.
  EXPECT_EQ(again[0].Text().rfind("can't perform action load when running / "
                                  "TaskAttachmentStatusAttached",
                                  0),
            0u)
      << again[0].Text();
}

TEST_F(RegistryTest, TheTimeOutCoversAllInstancesAndALateRunStillReleasesItsSlot) {
  auto p = Attached("a", PluginType::kCollector, "t1");
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> finished{false};
  // The run hangs in gate.wait() beyond its time-out of one second, until the test sets the
  // promise.
  auto slow = std::make_shared<TestAction>("slow", "t1", seconds(1), [&](auto&) -> Result<> {
    gate.wait();
    finished = true;
    return {};
  });
  const auto start = std::chrono::steady_clock::now();
  auto errs = reg_->ActOnPlugins("t1", slow);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(errs.empty());
  // The time-out is the last error in the list.
  EXPECT_EQ(errs.back().Text(), "actions timeout");
  // 900 ms leaves some slack below the one-second time-out; staying under 5 s shows that the call
  // did not wait for the hanging run.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, seconds(5));
  release.set_value();
  // The late run writes to locals of this test, so the test must see it finish before it returns.
  EXPECT_TRUE(Eventually([&] { return finished.load(); }));
  // Same name and task as the late run, so it competes for the same slot: an empty answer shows
  // the slot came back.
  auto quick =
      std::make_shared<TestAction>("slow", "t1", seconds(5), [](auto&) -> Result<> { return {}; });
  EXPECT_TRUE(reg_->ActOnPlugins("t1", quick).empty());

  // A negative time-out waits for the result however long it takes.
  std::promise<void> second;
  auto later = second.get_future().share();
  auto unbounded = std::make_shared<TestAction>("other", "t1", std::chrono::nanoseconds(-1),
                                                [&](auto&) -> Result<> {
                                                  later.wait();
                                                  return Fail("late");
                                                });
  // ActOnPlugins blocks until the run ends, so it needs a thread of its own while this one checks
  // and then releases it.
  auto pending =
      std::async(std::launch::async, [&] { return reg_->ActOnPlugins("t1", unbounded); });
  // Still waiting after 50 ms: a negative time-out is not taken as one that has already passed.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  second.set_value();
  auto r = pending.get();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Text(), "action error: late");
}

TEST_F(RegistryTest, ACrashInsideAnActionIsThatInstancesError) {
  Attached("a", PluginType::kCollector, "t1");
  auto crash = std::make_shared<TestAction>(
      "boom", "t1", seconds(5), [](auto&) -> Result<> { throw std::runtime_error("exploded"); });
  auto errs = reg_->ActOnPlugins("t1", crash);
  ASSERT_EQ(errs.size(), 1u);
  // The exception's text arrives bare, without the "action error: " that a returned failure gets.
  EXPECT_EQ(errs[0].Text(), "exploded");
  auto ok =
      std::make_shared<TestAction>("boom", "t1", seconds(5), [](auto&) -> Result<> { return {}; });
  EXPECT_TRUE(reg_->ActOnPlugins("t1", ok).empty());  // the slot was given back
}

TEST_F(RegistryTest, DetachingTheLastTaskRemovesAndKillsTheInstance) {
  auto p = Attached("a", PluginType::kCollector, "t1");
  auto joined = Attached("a", PluginType::kCollector, "t2");
  EXPECT_EQ(joined->runs, 0);  // the second task joined the running instance
  EXPECT_EQ(p->client->Count("Load t2"), 1u);
  // Refuses t1 alone, so the later detach of t2 goes through.
  p->client->on_unload = [](const std::string& id) -> Result<> {
    return id == "t1" ? Fail("refused") : Result<>{};
  };
  auto errs = reg_->ActOnPlugins("t1", action::NewDetach(pkg::log::Entry(), "t1", seconds(15)));
  ASSERT_EQ(errs.size(), 1u);
  // The refused unload still lets the task go, and with it what the client remembers of it.
  EXPECT_FALSE(p->client->Remembers("t1"));
  EXPECT_TRUE(p->client->Remembers("t2"));
  // t2 still needs the instance, so the clean-up after the first detach leaves it running.
  EXPECT_EQ(p->controller->Count("Kill"), 0u);
  EXPECT_TRUE(
      reg_->ActOnPlugins("t2", action::NewDetach(pkg::log::Entry(), "t2", seconds(15))).empty());
  // With t2 gone no task is left, and the clean-up that follows the detach kills the instance and
  // drops it.
  EXPECT_EQ(p->controller->Count("Kill"), 1u);
  EXPECT_EQ(p->State(), PluginState::kStopped);
  EXPECT_FALSE(reg_->HasPlugin(p->Key()));
}

TEST_F(RegistryTest, AFailedRunLeavesNoInstance) {
  auto p = std::make_shared<FakePlugin>("a", PluginType::kCollector);
  // The response names "other" while the instance was made as "a"; that mismatch fails the run
  // after the start.
  p->response = plugin::data::Response{};
  p->response->Plugin.Name = "other";
  auto r = reg_->AddPlugin("t1", p, RunAction());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "action error: invalid name returned from plugin: other (expected: a)");
  EXPECT_FALSE(reg_->HasPlugin(p->Key()));
  EXPECT_EQ(p->controller->Count("Kill"), 1u);  // it had started: the clean-up killed it
  EXPECT_EQ(reg_->PluginsMetadata().first.size(), 0u);
}

TEST_F(RegistryTest, KillAllReportsWhatItFound) {
  auto a = Attached("a", PluginType::kCollector, "t1");
  auto b = Attached("b", PluginType::kPublisher, "t1");
  auto r = reg_->KillAll(action::NewKill(pkg::log::Entry()));
  ASSERT_FALSE(r);
  // Finding instances is itself the error, even though both kills succeeded.
  EXPECT_EQ(r.error().Text(), "found 2 plugin(s)");
  EXPECT_EQ(a->State(), PluginState::kStopped);
  EXPECT_EQ(b->controller->Count("Kill"), 1u);
  EXPECT_TRUE(reg_->PluginsMetadata().first.empty());

  auto c = Attached("c", PluginType::kCollector, "t2");
  c->controller->on_kill = []() -> Result<> { return Fail("gone"); };
  r = reg_->KillAll(action::NewKill(pkg::log::Entry()));
  ASSERT_FALSE(r);
  // With a failed kill as well, both errors are joined inside brackets, the count first.
  EXPECT_EQ(r.error().Text(), "[found 1 plugin(s) action error: gone]");
  EXPECT_EQ(c->Count("Kill"), 1u);
}

TEST_F(RegistryTest, MetadataOfEveryInstance) {
  Attached("a", PluginType::kCollector, "t1");
  Attached("a", PluginType::kCollector, "t2");
  auto [records, errs] = reg_->PluginsMetadata();
  ASSERT_TRUE(errs.empty());
  // The second Attached joined the first instance, so there is one record with two tasks.
  ASSERT_EQ(records.size(), 1u);
  const auto& m = *records[0];
  EXPECT_EQ(m.State(), PluginState::kRunning);
  ASSERT_TRUE(m.Response());
  EXPECT_EQ(m.Response()->Plugin.Name, "a");
  EXPECT_EQ(m.History().size(), 3u);  // any_task, t1, t2
  // The run is filed under "any_task", each load under its own task.
  EXPECT_TRUE(m.History().at("any_task").count("run"));
  EXPECT_TRUE(m.History().at("t1").count("load"));
  EXPECT_EQ(m.TaskStatistics().size(), 2u);
  EXPECT_TRUE(m.TaskStatistics().at("t1").at(1).has_value());
  // A type that no instance has gives an empty list.
  EXPECT_TRUE(reg_->PluginsMetadata({PluginType::kPublisher}).first.empty());
}

}  // namespace
}  // namespace zelk::control::v2::registry::plugins
