/*
 * Exercises the two routing strategies directly, with hand-made instance lists in place of a pool.
 * For least-recently-used it checks the choice by last hit and the single shared cache. For sticky
 * it checks the bindings, the cache per task and what becomes of both when a task or an instance
 * leaves. Failed selections are also checked through the captured log, and the last test races
 * first selections from several threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "control/v1/plugin/response.h"
#include "control/v1/strategy/lru.h"
#include "control/v1/strategy/sticky.h"
#include "pkg/log/log.h"
#include "testing/controlv1/available_plugin_double.h"

namespace zelk::control::v1::strategy {
namespace {

pkg::semverutil::Version V(std::string_view text) {
  return pkg::semverutil::FromString(text).value();
}

using namespace std::chrono_literals;
using ::zelk::testing::controlv1::AvailablePluginDouble;

// No pool is present to hand out ids, so they are set by hand.
std::shared_ptr<AvailablePluginDouble> Instance(uint32_t id) {
  auto ap = std::make_shared<AvailablePluginDouble>();
  ap->SetID(id);
  return ap;
}

pkg::timefmt::TimePoint At(int h, int m, int s) {
  // 2024-01-01 as the day; only the order matters.
  return pkg::timefmt::TimePoint(std::chrono::seconds(1704067200 + h * 3600 + m * 60 + s));
}

// The namespace has one element, so M("m") is looked up as "/m", and the version must be 1.0.0 in
// those lookups as well.
std::shared_ptr<core::metric::Metric> M(std::string name) {
  auto m = std::make_shared<plugin::MetricType>();
  m->Namespace_ = core::metric::Namespace{{.Value = std::move(name)}};
  m->Version_ = V("1.0.0");
  return m;
}

TEST(LRUTest, PicksTheOldestLastHitAndTheFirstOfEquals) {
  auto a = Instance(1), b = Instance(2), c = Instance(3);
  a->SetLastHit(At(10, 0, 5));
  b->SetLastHit(At(10, 0, 1));
  c->SetLastHit(At(10, 0, 1));
  auto s = NewLRU(0s);
  AvailablePlugins list = {a, b, c};
  // b and c share the oldest hit, 10:00:01, and b comes first in the list. Selecting does not
  // change the last hit, so the calls below get b again.
  EXPECT_EQ(s->Select(list, "t1").value(), b);
  EXPECT_EQ(s->Select(list, "other").value(), b) << "the task does not matter";
  EXPECT_EQ(s->Remove(list, "t1").value(), b) << "Remove chooses as Select does";
  EXPECT_EQ(s->String(), "least-recently-used");
}

TEST(LRUTest, EmptyListCannotBeServed) {
  auto sink = pkg::log::CaptureForTest();
  auto s = NewLRU(0s);
  auto got = s->Select({}, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "could not select a plugin");
  // The log message differs from the text of the returned error.
  auto logged = sink->WithMessage("error selecting");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("strategy")), "least-recently-used");
}

TEST(LRUTest, OneCacheForEveryTask) {
  auto s = NewLRU(1h);
  s->UpdateCache({M("shared")}, "t1");
  // The metric was stored for t1 and is answered for t2, which counts as one hit. The time to live
  // of an hour keeps it from expiring during the test.
  auto [unanswered, answered] = s->CheckCache({M("shared")}, "t2");
  EXPECT_TRUE(unanswered.empty());
  EXPECT_EQ(answered.size(), 1u);
  EXPECT_EQ(s->CacheHits("/shared", "anyone", V("1.0.0")).value(), 1u);
  EXPECT_EQ(s->CacheTTL("").value(), 1h);
}

TEST(StickyTest, EachTaskGetsAnInstanceOfItsOwn) {
  auto sink = pkg::log::CaptureForTest();
  auto a = Instance(1), b = Instance(2);
  AvailablePlugins list = {a, b};
  auto s = NewSticky(0s);
  auto t1 = s->Select(list, "t1");
  auto t2 = s->Select(list, "t2");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(s->Select(list, "t1").value(), *t1) << "a task keeps its instance";

  // Both instances are bound by now, so the log reports 2 - 2 = 0 free ones.
  auto t3 = s->Select(list, "t3");
  ASSERT_FALSE(t3);
  EXPECT_EQ(t3.error().Text(), "could not select a plugin");
  auto logged = sink->WithMessage("could not select a plugin");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("error")), "0 of 2 plugins are available");
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_block")), "findAvailablePlugin");
}

TEST(StickyTest, RemoveForgetsTheBindingAndTheTaskCache) {
  auto a = Instance(1);
  AvailablePlugins list = {a};
  auto s = NewSticky(1h);
  ASSERT_EQ(s->Select(list, "t1").value(), a);
  s->UpdateCache({M("m")}, "t1");
  (void)s->CheckCache({M("m")}, "t1");
  const pkg::semverutil::Version v1 = V("1.0.0");
  EXPECT_EQ(s->CacheHits("/m", "t1", v1).value(), 1u);
  // Asking for the counters of a task does not make a cache for it; t2 still has none.
  EXPECT_EQ(s->CacheHits("/m", "t2", v1).error().Text(), "cache does not exist");
  EXPECT_EQ(s->AllCacheHits(), 1u);

  EXPECT_EQ(s->Remove(list, "t1").value(), a);
  EXPECT_EQ(s->CacheHits("/m", "t1", v1).error().Text(), "cache does not exist");
  EXPECT_EQ(s->AllCacheHits(), 0u);
  // Were the binding of t1 still there, the single instance would count as taken and this
  // selection would fail.
  EXPECT_EQ(s->Select(list, "t2").value(), a) << "the instance is free again";
}

TEST(StickyTest, ABindingToAnInstanceThatLeftThePoolIsReplaced) {
  auto dead = Instance(1), other = Instance(2), replacement = Instance(3);
  auto s = NewSticky(0s);
  // The list order decides the first bindings: t1 takes dead, and t2, finding that one taken,
  // takes other.
  ASSERT_EQ(s->Select({dead, other}, "t1").value(), dead);
  ASSERT_EQ(s->Select({dead, other}, "t2").value(), other);
  // The dead instance was killed and a restart put a new one in its place.
  EXPECT_EQ(s->Select({other, replacement}, "t1").value(), replacement);
  // The new binding holds from now on, and t2 was not disturbed by the change.
  EXPECT_EQ(s->Select({other, replacement}, "t1").value(), replacement);
  EXPECT_EQ(s->Select({other, replacement}, "t2").value(), other);
}

TEST(StickyTest, ConcurrentFirstSelectionsBindATaskOnce) {
  AvailablePlugins list = {Instance(1), Instance(2), Instance(3), Instance(4)};
  auto s = NewSticky(0s);
  std::mutex mu;
  std::map<std::string, std::set<AvailablePlugin*>> seen;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 200; ++r) {
        // Threads 0 and 4 both start with t0, 1 and 5 with t1, and so on, so first selections for
        // one task meet. If Select did not look again under the exclusive lock, a late thread
        // could return a second instance for a task already bound.
        std::string task = fmt::format("t{}", (t + r) % 4);
        auto got = s->Select(list, task);
        ASSERT_TRUE(got) << got.error().Text();
        std::lock_guard lock(mu);
        seen[task].insert(got->get());
      }
    });
  }
  // Joins the threads, after which seen can be read without the mutex.
  threads.clear();
  std::set<AvailablePlugin*> used;
  for (const auto& [task, instances] : seen) {
    EXPECT_EQ(instances.size(), 1u) << task;
    used.insert(instances.begin(), instances.end());
  }
  // Four tasks on four instances: fewer than four in use would mean that two tasks share one.
  EXPECT_EQ(used.size(), 4u);
}

}  // namespace
}  // namespace zelk::control::v1::strategy
