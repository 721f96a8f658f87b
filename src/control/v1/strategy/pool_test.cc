/*
 * Checks the pool of plugin instances against doubles that record the stop and kill calls they
 * get. Most tests build a pool from a key, insert doubles whose settings drive the pool's limits
 * and strategy, then read back counts, errors or recorded calls. The plugin limit and the global
 * cache time are process-wide, so tests set them before making the pool they are meant for and the
 * fixture resets them. Selections are made between RLock and RUnlock. The last three tests run
 * callers on several threads, and join them before looking at the result.
 */
#include "control/v1/strategy/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/semverutil/semverutil.h"
#include "testing/controlv1/available_plugin_double.h"

namespace zelk::control::v1::strategy {
namespace {

// For literals that parse; tests of bad version text call FromString or NewPool themselves and
// look at the error.
pkg::semverutil::Version V(std::string_view text) {
  return pkg::semverutil::FromString(text).value();
}

using namespace std::chrono_literals;
using ::zelk::testing::controlv1::AvailablePluginDouble;
using Settings = AvailablePluginDouble::Settings;
using plugin::RoutingStrategyType;

std::shared_ptr<AvailablePluginDouble> Double(Settings s = Settings{}) {
  return std::make_shared<AvailablePluginDouble>(std::move(s));
}

// The last part of the key becomes the pool's version, so the default key gives 1.2.0.
std::shared_ptr<pool> Pool(std::string_view key = "collector/cpu/1.2.0") {
  auto p = NewPool(key);
  EXPECT_TRUE(p) << p.error().Text();
  return *p;
}

// Process-wide settings go back to their start values after each test.
class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // 100 is the limit the first test expects of a new pool; a 7 or -1 left by another test would
    // make the results depend on test order.
    SetMaxPlugins(100);
    SetGlobalCacheExpiration(0ns);
  }
};

TEST_F(PoolTest, NewPoolReadsTheVersionFromTheKey) {
  auto p = Pool("collector/cpu/1.2.0");
  EXPECT_EQ(p->Version(), (V("1.2.0")));
  EXPECT_EQ(p->Max(), 100);
  EXPECT_EQ(p->ConcurrencyCount(), 1);
  // The strategy comes with the first instance, so an empty pool has none, and asking it for a
  // cache time is an error rather than a zero.
  EXPECT_EQ(p->Strategy(), nullptr);
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(p->CacheTTL("").error().Text(), "plugin pool is empty");

  // The version parser's error reaches the caller with its text unchanged.
  auto bad = NewPool("collector/cpu/x.y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), pkg::semverutil::FromString("x.y").error().Text());

  SetMaxPlugins(7);
  EXPECT_EQ(Pool()->Max(), 7) << "a new pool takes the limit in force";
}

TEST_F(PoolTest, TheFirstInstanceSetsLimitsAndStrategy) {
  auto sticky_pool = Pool();
  ASSERT_TRUE(
      sticky_pool->Insert(Double({.strategy = RoutingStrategyType::kSticky, .concurrency = 5})));
  // The instance offers 5 places, but a sticky instance belongs to one task, so the pool counts 1.
  EXPECT_EQ(sticky_pool->ConcurrencyCount(), 1) << "sticky serves one task per instance";
  EXPECT_EQ(sticky_pool->Strategy()->String(), "sticky");

  auto exclusive = Pool();
  // An exclusive instance lowers this pool's limit from 100 to 1 and keeps its own concurrency of
  // 3. No strategy is named here, and the double's default gives least-recently-used.
  ASSERT_TRUE(exclusive->Insert(Double({.exclusive = true, .concurrency = 3})));
  EXPECT_EQ(exclusive->Max(), 1);
  EXPECT_EQ(exclusive->ConcurrencyCount(), 3);
  EXPECT_EQ(exclusive->Strategy()->String(), "least-recently-used");

  // Only the first instance of an empty pool counts.
  ASSERT_TRUE(exclusive->Insert(Double({.strategy = RoutingStrategyType::kSticky})));
  EXPECT_EQ(exclusive->Strategy()->String(), "least-recently-used");
}

TEST_F(PoolTest, CacheTimeToLiveIsTheLongerOfPluginAndGlobal) {
  SetGlobalCacheExpiration(500ms);
  struct Case {
    std::chrono::nanoseconds plugin_ttl;
    std::chrono::nanoseconds want;
  };
  // The plugin's 0 and 200ms both lose to the global 500ms, while its 2s wins. A fresh pool per
  // case is needed because the first instance settles the strategy and its cache time.
  for (const Case& c : {Case{0ns, 500ms}, Case{200ms, 500ms}, Case{2s, 2s}}) {
    auto p = Pool();
    ASSERT_TRUE(p->Insert(Double({.cache_ttl = c.plugin_ttl})));
    EXPECT_EQ(p->CacheTTL("").value(), c.want) << c.plugin_ttl.count();
  }
}

TEST_F(PoolTest, RefusedInstances) {
  auto p = Pool();
  auto bad_type = p->Insert(Double({.type = core::plugin::PluginType{7}}));
  EXPECT_EQ(bad_type.error().Text(), "bad plugin type");
  auto bad_strategy = p->Insert(Double({.strategy = RoutingStrategyType{9}}));
  EXPECT_EQ(bad_strategy.error().Text(), "bad strategy");
  // A refused first instance leaves no trace: the count stays 0 and no strategy is kept from it.
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(p->Strategy(), nullptr);

  // Instances handed to NewPool pass the same check as inserted ones, and a refused one fails the
  // whole construction.
  auto made = NewPool("collector/cpu/1.0.0", {Double({.strategy = RoutingStrategyType{9}})});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "bad strategy");
}

TEST_F(PoolTest, ShouldTakeNewPlugin) {
  struct Case {
    int instances;
    int tasks;
    bool want;
  };
  // The pool wants another instance when the tasks outnumber instances times concurrency, here 5.
  // One instance has room for 5 tasks, so the sixth asks for more; 100 instances have 500 places
  // for 300 tasks, with the pool also at its limit of 100. No tasks against no instances is 0
  // against 0, which asks for nothing.
  for (const Case& c : {Case{0, 1, true}, Case{1, 5, false}, Case{1, 6, true},
                        Case{100, 300, false}, Case{0, 0, false}}) {
    auto p = Pool();
    for (int i = 0; i < c.instances; ++i) ASSERT_TRUE(p->Insert(Double({.concurrency = 5})));
    for (int t = 0; t < c.tasks; ++t) p->Subscribe(fmt::format("t{}", t));
    EXPECT_EQ(p->ShouldTakeNewPlugin(), c.want) << c.instances << " instances, " << c.tasks;
  }
  // A negative limit always wants one more.
  SetMaxPlugins(-1);
  // The limit is changed first because a pool takes it when it is made. This pool has no tasks and
  // no instances, the case that answered false under the limit of 100.
  auto unlimited = Pool();
  EXPECT_TRUE(unlimited->ShouldTakeNewPlugin());
}

TEST_F(PoolTest, SubscriptionsAreASet) {
  auto p = Pool();
  p->Subscribe("t1");
  p->Subscribe("t1");
  p->Subscribe("t2");
  // Three calls leave two entries, since subscribing t1 again adds nothing. One Unsubscribe
  // therefore removes t1 completely, however often it was subscribed, and removing an unknown task
  // changes nothing.
  EXPECT_EQ(p->SubscriptionCount(), 2);
  p->Unsubscribe("t1");
  p->Unsubscribe("never");
  EXPECT_EQ(p->SubscriptionCount(), 1);
}

TEST_F(PoolTest, IdsAreNeverReused) {
  auto p = Pool();
  auto a = Double(), b = Double(), c = Double();
  ASSERT_TRUE(p->Insert(a));
  ASSERT_TRUE(p->Insert(b));
  EXPECT_EQ(a->ID(), 1u);
  EXPECT_EQ(b->ID(), 2u);
  p->Kill(2, "plugin dead");
  // Kill by id goes straight to the kill, without the stop that SelectAndKill and KillAll try
  // first.
  EXPECT_THAT(b->Calls(), ::testing::ElementsAre("kill:plugin dead"));
  ASSERT_TRUE(p->Insert(c));
  // Id 2 is free again by now, yet c gets 3. An id held from before a kill can thus not hit a
  // later instance.
  EXPECT_EQ(c->ID(), 3u);
  EXPECT_EQ(p->Count(), 2);
  p->Kill(42, "absent");  // nothing to do
  EXPECT_EQ(p->Count(), 2);
}

TEST_F(PoolTest, RestartCount) {
  auto p = Pool();
  p->IncRestartCount();
  p->IncRestartCount();
  EXPECT_EQ(p->RestartCount(), 2);
  p->ResetRestartCount();
  EXPECT_EQ(p->RestartCount(), 0);
}

TEST_F(PoolTest, SelectAPWrapsTheStrategyError) {
  auto p = Pool();
  ASSERT_TRUE(p->Insert(Double({.strategy = RoutingStrategyType::kSticky})));
  ASSERT_TRUE(p->Insert(Double({.strategy = RoutingStrategyType::kSticky})));
  p->RLock();
  auto t1 = p->SelectAP("t1");
  auto t2 = p->SelectAP("t2");
  auto t3 = p->SelectAP("t3");
  p->RUnlock();
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(*t1, *t2);
  // Two sticky instances serve two tasks, so the third finds none free. The strategy's error
  // arrives as a structured error with the same text and no fields.
  ASSERT_FALSE(t3);
  EXPECT_EQ(t3.error()->Error(), "could not select a plugin");
  EXPECT_TRUE(t3.error()->Fields().empty());
}

TEST_F(PoolTest, SelectAndKillTakesTheTasksOwnInstance) {
  auto p = Pool();
  auto a = Double({.strategy = RoutingStrategyType::kSticky});
  auto b = Double({.strategy = RoutingStrategyType::kSticky, .fail_stop = true});
  ASSERT_TRUE(p->Insert(a));
  ASSERT_TRUE(p->Insert(b));
  p->RLock();
  // Sticky binds in list order, so t1 gets a and t2 gets b; the rest of the test rests on these
  // two bindings.
  ASSERT_EQ(p->SelectAP("t1").value(), a);
  ASSERT_EQ(p->SelectAP("t2").value(), b);
  p->RUnlock();

  p->SelectAndKill("t2", "unsubscription event");
  // A refused stop does not spare the instance.
  EXPECT_THAT(b->Calls(),
              ::testing::ElementsAre("stop:unsubscription event", "kill:unsubscription event"));
  EXPECT_TRUE(a->Calls().empty());
  EXPECT_EQ(p->Count(), 1);

  // t2's binding went with it: a new task takes no instance away from t1.
  p->RLock();
  // Only a is left and it is still bound to t1. Had SelectAndKill taken the first instance instead
  // of the one bound to t2, a would be gone.
  EXPECT_FALSE(p->SelectAP("t3"));
  p->RUnlock();
}

TEST_F(PoolTest, KillAllStopsAndKillsEveryInstance) {
  auto p = Pool();
  auto a = Double({.fail_stop = true}), b = Double();
  ASSERT_TRUE(p->Insert(a));
  ASSERT_TRUE(p->Insert(b));
  p->KillAll("daemon exiting");
  // a refuses to stop and is killed all the same, so one stubborn instance cannot hold up the
  // shutdown of the others.
  EXPECT_THAT(a->Calls(), ::testing::ElementsAre("stop:daemon exiting", "kill:daemon exiting"));
  EXPECT_THAT(b->Calls(), ::testing::ElementsAre("stop:daemon exiting", "kill:daemon exiting"));
  EXPECT_EQ(p->Count(), 0);

  // A refilled pool starts with a new strategy.
  auto before = p->Strategy();
  // The pool is empty again, so this insertion counts as a first one and its sticky setting
  // replaces the strategy that a and b ran under.
  ASSERT_TRUE(p->Insert(Double({.strategy = RoutingStrategyType::kSticky})));
  EXPECT_NE(p->Strategy(), before);
  EXPECT_EQ(p->Strategy()->String(), "sticky");
}

TEST_F(PoolTest, StringShowsTheCounts) {
  auto p = Pool();
  p->Subscribe("t1");
  ASSERT_TRUE(p->Insert(Double()));
  // The text starts with an address that differs on each run, so it is matched by pattern;
  // MatchesRegex must match the whole string, which pins the order of the fields too.
  EXPECT_THAT(p->String(),
              ::testing::MatchesRegex("\\[0x[0-9a-f]+\\] version: 1\\.2\\.0, key: "
                                      "collector/cpu/1\\.2\\.0, subs: 1, plugins: 1, max: 100, "
                                      "concurrencyCount: 1, restartCount: 0"));
}

TEST_F(PoolTest, WithoutStrategyTheCacheAnswersNothing) {
  auto p = Pool();
  EXPECT_EQ(p->CacheHits("/x", "", {}).error().Text(), "Plugin strategy not set");
  EXPECT_EQ(p->AllCacheHits(), 0u);
  auto m = std::make_shared<plugin::MetricType>();
  // With no strategy there is no cache, and the metrics come back as unanswered, so a caller
  // simply asks the plugin for them.
  auto [unanswered, answered] = p->CheckCache({m}, "t");
  EXPECT_EQ(unanswered.size(), 1u);
  EXPECT_TRUE(answered.empty());
}

// Calls select under the read lock while instances come and go under the write lock.
TEST_F(PoolTest, CallsAndInsertionsInParallel) {
  auto p = Pool();
  // This instance stays for the whole test, so a selection has something to find even between an
  // insertion and the kill that follows it.
  ASSERT_TRUE(p->Insert(Double()));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        p->RLock();
        auto got = p->SelectAP("t");
        p->RUnlock();
        // A failed assertion here returns from this thread's lambda and ends that caller alone;
        // the others run on until stop is set.
        ASSERT_TRUE(got);
        (void)p->CheckCache({}, "t");
        (void)p->Plugins();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto d = Double();
    ASSERT_TRUE(p->Insert(d));
    p->Kill(d->ID(), "churn");
  }
  // The flag must be set before the threads are cleared: clearing joins them, and their loops
  // watch this flag, so the other order would wait forever.
  stop.store(true);
  callers.clear();
  EXPECT_EQ(p->Count(), 1);
}

// Removals of many tasks side by side, each letting one instance go: every instance is taken
// once and the pool ends empty, however slowly the instances stop.
TEST_F(PoolTest, SelectAndKillSideBySideTakesEachInstanceOnce) {
  // Both strategies matter: least-recently-used offers every task the same oldest instance until
  // it has left the pool, while sticky has no binding for these tasks yet and must make one during
  // the removal.
  for (auto strategy : {RoutingStrategyType::kLeastRecentlyUsed, RoutingStrategyType::kSticky}) {
    auto p = Pool();
    std::vector<std::shared_ptr<AvailablePluginDouble>> instances;
    for (int i = 0; i < 12; ++i) {
      // The slow stop keeps the twelve removals overlapping, which is when two of them could pick
      // the same instance.
      instances.push_back(Double({.strategy = strategy, .stop_time = 20ms}));
      ASSERT_TRUE(p->Insert(instances.back()));
    }
    {
      // The scope joins the removals before the checks below.
      std::vector<std::jthread> removals;
      for (int t = 0; t < 12; ++t) {
        removals.emplace_back(
            [&, t] { p->SelectAndKill(fmt::format("t{}", t), "unsubscription"); });
      }
    }
    EXPECT_EQ(p->Count(), 0);
    for (const auto& ap : instances) {
      // Exactly one stop and one kill: a second taker would show up as extra calls, a forgotten
      // instance as none.
      EXPECT_THAT(ap->Calls(), ::testing::ElementsAre("stop:unsubscription", "kill:unsubscription"))
          << ap->String();
    }
  }
}

// The check for a surplus instance is part of the same step: unsubscriptions handled side by side
// let exactly as many instances go as there are instances beyond the subscriptions left.
TEST_F(PoolTest, SurplusInstancesGoOnceEvenWhenUnsubscriptionsMeet) {
  // Each removal takes one instance at most, and only while instances outnumber subscriptions;
  // concurrency plays no part. With 12 instances, 12 tasks and 6 removals, 6 subscriptions keep 6
  // instances. With 3 instances and 2 tasks, one removal leaves one subscription and takes one
  // instance, so 2 stay.
  struct Case {
    int instances, tasks, removed, left;
  };
  // The last: one instance still serves the task left, so nothing goes.
  for (const Case c :
       {Case{12, 60, 60, 0}, Case{12, 12, 6, 6}, Case{3, 2, 1, 2}, Case{1, 2, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.instances << " instances, " << c.tasks << " tasks, "
                                      << c.removed << " removed");
    auto p = Pool();
    std::vector<std::shared_ptr<AvailablePluginDouble>> instances;
    for (int i = 0; i < c.instances; ++i) {
      instances.push_back(Double({.concurrency = 5, .stop_time = 5ms}));
      ASSERT_TRUE(p->Insert(instances.back()));
    }
    for (int t = 0; t < c.tasks; ++t) p->Subscribe(fmt::format("t{}", t));
    std::atomic<int> taken{0};
    {
      std::vector<std::jthread> removals;
      for (int t = 0; t < c.removed; ++t) {
        removals.emplace_back([&, t] {
          const std::string task = fmt::format("t{}", t);
          // The task must be off the list before the surplus is counted. In the case of 12 and 12,
          // the other order run one by one would find 12 against 12 at the first removal and let
          // only 5 instances go instead of 6.
          p->Unsubscribe(task);
          if (p->SelectAndKillSurplus(task, "unsubscription event")) ++taken;
        });
      }
    }
    EXPECT_EQ(p->Count(), c.left);
    EXPECT_EQ(taken.load(), c.instances - c.left);
    int stopped = 0;
    for (const auto& ap : instances) {
      const auto calls = ap->Calls();
      // An instance without calls was not picked and is still in the pool.
      if (calls.empty()) continue;
      ++stopped;
      EXPECT_THAT(calls,
                  ::testing::ElementsAre("stop:unsubscription event", "kill:unsubscription event"))
          << ap->String();
    }
    EXPECT_EQ(stopped, c.instances - c.left);
  }
}

}  // namespace
}  // namespace zelk::control::v1::strategy
