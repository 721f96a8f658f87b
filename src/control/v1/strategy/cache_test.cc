/*
 * Checks the metric result cache from outside: which look-ups are answered, what they return and
 * how hits and misses are counted. Tests fill the cache by key with put or from metric lists with
 * updateCache, then read it with get or with checkCache, which splits a request into unanswered
 * and answered metrics. The fixture freezes the shared clock, so expiry depends on the instant a
 * test sets. The concurrency test does without the fixture and relies on a long time to live.
 */
#include "control/v1/strategy/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control/v1/plugin/response.h"
#include "pkg/chrono/chrono.h"
#include "pkg/log/log.h"

namespace zelk::control::v1::strategy {
namespace {

pkg::semverutil::Version V(std::string_view text) {
  return pkg::semverutil::FromString(text).value();
}

using core::metric::Namespace;
using core::metric::NamespaceElement;
using pkg::semverutil::Version;
using namespace std::chrono_literals;

const Version kV1 = V("1.0.0");

// The default version is the kV1 that the tests also pass to put and get, so both meet under one
// key.
std::shared_ptr<core::metric::Metric> M(Namespace ns, std::string data = "", Version v = kV1) {
  auto m = std::make_shared<plugin::MetricType>();
  m->Namespace_ = std::move(ns);
  m->Version_ = std::move(v);
  m->Data_ = std::move(data);
  return m;
}

// /a/<host>/x with a dynamic middle element named "host".
Namespace HostNs(std::string host) {
  return Namespace{{.Value = "a"}, {.Value = std::move(host), .Name = "host"}, {.Value = "x"}};
}

std::vector<std::string> Texts(const Metrics& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m->Namespace().String());
  return out;
}

// TearDown resets the clock because the freeze is not part of the fixture object and would
// otherwise reach later tests in the same process.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { pkg::chrono::Freeze(start_); }
  void TearDown() override { pkg::chrono::Reset(); }
  void At(std::chrono::nanoseconds since_start) { pkg::chrono::Freeze(start_ + since_start); }

  const pkg::chrono::TimePoint start_ = pkg::chrono::TimePoint(std::chrono::seconds(1700000000));
};

TEST_F(CacheTest, LiveStrictlyBeforeTheTimeToLive) {
  cache c(1s);
  auto m = M(Namespace{{.Value = "demo"}, {.Value = "load"}});
  c.put("/demo/load", m, kV1);
  struct Case {
    std::chrono::nanoseconds at;
    bool hit;
  };
  // A hit needs an age below 1s: at 999,999,999ns the metric is still served, at exactly 1s it is
  // not. Two instants on either side give the 2 hits and 2 misses expected below.
  for (const Case& tc :
       {Case{0ns, true}, Case{999'999'999ns, true}, Case{1s, false}, Case{5s, false}}) {
    At(tc.at);
    CacheValue got = c.get("/demo/load", kV1);
    EXPECT_EQ(std::holds_alternative<std::shared_ptr<core::metric::Metric>>(got), tc.hit)
        << tc.at.count();
  }
  EXPECT_EQ(c.cacheHits("/demo/load", kV1).value(), 2u);
  EXPECT_EQ(c.cacheMisses("/demo/load", kV1).value(), 2u);
  // A store makes the stale cell live again and keeps its counts.
  c.put("/demo/load", m, kV1);
  // The clock still stands at 5s, so the second put restarts the age from there, and this look-up
  // becomes the third hit.
  EXPECT_TRUE(
      std::holds_alternative<std::shared_ptr<core::metric::Metric>>(c.get("/demo/load", kV1)));
  EXPECT_EQ(c.cacheHits("/demo/load", kV1).value(), 3u);
}

TEST_F(CacheTest, ZeroTimeToLiveMissesEveryLookUp) {
  cache c(0s);
  Metrics requested = {M(Namespace{{.Value = "a"}}), M(Namespace{{.Value = "b"}})};
  c.updateCache(requested);
  for (int i = 0; i < 3; ++i) {
    auto [unanswered, answered] = c.checkCache(requested);
    EXPECT_EQ(unanswered.size(), 2u);
    EXPECT_TRUE(answered.empty());
  }
  // Three rounds over two metrics give 3 misses per key and 6 in total. The stored values never
  // count as hits, since an age of 0 is already not below 0s.
  EXPECT_EQ(c.cacheMisses("/a", kV1).value(), 3u);
  EXPECT_EQ(c.cacheHits("/a", kV1).value(), 0u);
  EXPECT_EQ(c.allMisses(), 6u);
}

TEST_F(CacheTest, MissesMakeAnEmptyCellAndUnknownKeysHaveNoCounts) {
  cache c(1s);
  // Asking for counts makes no cell, so the second question fails as well. get does make one, even
  // on a miss, which is why the counts for /new can be read afterwards.
  EXPECT_EQ(c.cacheHits("/never", kV1).error().Text(), "cache entry does not exist");
  EXPECT_EQ(c.cacheMisses("/never", kV1).error().Text(), "cache entry does not exist");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c.get("/new", kV1)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c.get("/new", kV1)));
  EXPECT_EQ(c.cacheMisses("/new", kV1).value(), 2u);
  EXPECT_EQ(c.cacheHits("/new", kV1).value(), 0u);
  // Versions are part of the key.
  c.put("/new", M(Namespace{{.Value = "new"}}), kV1);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c.get("/new", V("2.0.0"))));
}

TEST_F(CacheTest, DynamicElementsAreStoredUnderTheirWildcardPattern) {
  cache c(1s);
  c.updateCache({M(HostNs("h1"), "one"), M(HostNs("h2"), "two")});
  auto [unanswered, answered] = c.checkCache({M(HostNs("*"))});
  EXPECT_TRUE(unanswered.empty());
  EXPECT_THAT(Texts(answered), ::testing::ElementsAre("/a/h1/x", "/a/h2/x"));
  // One look-up of the pattern is one hit, though it answered with two metrics.
  EXPECT_EQ(c.cacheHits("/a/*/x", kV1).value(), 1u);

  // A concrete value at the dynamic position has no result of its own.
  auto [concrete_unanswered, concrete_answered] = c.checkCache({M(HostNs("h1"))});
  EXPECT_EQ(concrete_unanswered.size(), 1u);
  EXPECT_TRUE(concrete_answered.empty());

  // A later collect of the pattern replaces the whole list.
  c.updateCache({M(HostNs("h3"), "three")});
  auto [u2, a2] = c.checkCache({M(HostNs("*"))});
  EXPECT_THAT(Texts(a2), ::testing::ElementsAre("/a/h3/x"));
}

TEST_F(CacheTest, SplitKeepsTheRequestOrder) {
  cache c(1s);
  c.updateCache({M(Namespace{{.Value = "two"}}, "cached")});
  Metrics requested = {M(Namespace{{.Value = "one"}}), M(Namespace{{.Value = "two"}}),
                       M(Namespace{{.Value = "three"}})};
  auto [unanswered, answered] = c.checkCache(requested);
  EXPECT_THAT(Texts(unanswered), ::testing::ElementsAre("/one", "/three"));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->Data().AsString(), "cached");
}

TEST_F(CacheTest, OnlyMetricsAndListsAreStored) {
  auto sink = pkg::log::CaptureForTest();
  cache c(1s);
  c.put("/x", std::monostate{}, kV1);
  c.put("/x", std::shared_ptr<core::metric::Metric>(), kV1);
  auto logged = sink->WithMessage("unsupported type");
  ASSERT_EQ(logged.size(), 2u);
  // The log names the refused key as namespace and version joined by a colon. A refused put leaves
  // no cell behind, so the counts below fail.
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("namespace")), "/x:1.0.0");
  EXPECT_EQ(c.cacheHits("/x", kV1).error().Text(), "cache entry does not exist");
}

TEST_F(CacheTest, ASingleMetricWinsOverAListUnderTheSameKey) {
  cache c(1s);
  c.put("/k", Metrics{M(Namespace{{.Value = "list"}})}, kV1);
  c.put("/k", M(Namespace{{.Value = "single"}}), kV1);
  CacheValue got = c.get("/k", kV1);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<core::metric::Metric>>(got));
  EXPECT_EQ(std::get<1>(got)->Namespace().String(), "/single");
}

// Collect threads of many tasks share one cache: every look-up is counted exactly once.
TEST(CacheConcurrencyTest, ParallelLookUpsAndStoresKeepCountsExact) {
  pkg::chrono::Reset();
  cache c(1h);
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  Metrics metrics;
  for (int i = 0; i < 10; ++i) metrics.push_back(M(Namespace{{.Value = fmt::format("m{}", i)}}));
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Thread t starts at key t and moves on by one each round, so the threads meet on the same
        // ten keys and each visits a key 50 times.
        auto [unanswered, answered] = c.checkCache({metrics[(t + r) % metrics.size()]});
        if (!unanswered.empty()) c.updateCache(unanswered);
        if (r % 50 == 0) c.updateCache({M(HostNs(fmt::format("h{}", t)))});
      }
    });
  }
  // Destroying a jthread joins it, so the totals are read only after the last look-up.
  threads.clear();
  EXPECT_EQ(c.allHits() + c.allMisses(), static_cast<uint64_t>(kThreads * kRounds));
  // A thread that misses a key stores it before its next look-up, and nothing expires within the
  // hour, so it misses a key at most once. That allows 8 * 10 = 80 misses in 4000 look-ups, hence
  // at least 3920 hits.
  EXPECT_GE(c.allHits(), static_cast<uint64_t>(kThreads * kRounds - 10 * kThreads));
}

}  // namespace
}  // namespace zelk::control::v1::strategy
