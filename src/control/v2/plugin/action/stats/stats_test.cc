/*
 * Checks the statistics managers and the single statistics through their public calls: updates go
 * in as tables of key and value, and GetAll gives a table whose values are read back by type. A
 * manager comes from NewPluginManager or NewTaskManager, and the plugin type passed in decides
 * which keys it holds. The averaging, summing and conversion rules are also tested directly on the
 * statistic objects, without a manager. The last test runs a writer beside a reader to check that
 * one UpdateAll is seen whole or not at all.
 */
#include "control/v2/plugin/action/stats/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelk::control::v2::plugin::action::stats {
namespace {

using core::plugin::PluginType;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A missing key or a value of another type is recorded as a failure and gives T{}, so the test
// goes on. The pointer form of any_cast returns null on a mismatch instead of throwing.
template <typename T>
T Read(const Table& t, StatKey k) {
  auto it = t.find(k);
  EXPECT_NE(it, t.end()) << "key " << k;
  if (it == t.end()) return T{};
  const T* v = std::any_cast<T>(&it->second);
  EXPECT_NE(v, nullptr) << "key " << k << " has another type";
  return v ? *v : T{};
}

TEST(StatsTest, SuccessRateCountsOnlyTheLastTenRequests) {
  auto m = NewTaskManager(PluginType::kCollector);
  m->UpdateAll({{StatSuccessRate, int64_t{1}}});
  m->UpdateAll({{StatSuccessRate, int64_t{0}}});
  // Twelve updates in all: these ten push the first 1 and the 0 out of the window, giving 10/10.
  // Counting all twelve would give 11/12.
  for (int i = 0; i < 10; ++i) m->UpdateAll({{StatSuccessRate, int64_t{1}}});
  EXPECT_DOUBLE_EQ(Read<double>(m->GetAll(), StatSuccessRate), 1.0);

  auto seven = NewTaskManager(PluginType::kPublisher);
  for (int i = 0; i < 10; ++i) seven->UpdateAll({{StatSuccessRate, int64_t{i < 7 ? 1 : 0}}});
  EXPECT_DOUBLE_EQ(Read<double>(seven->GetAll(), StatSuccessRate), 0.7);
}

TEST(StatsTest, DurationKindsAverageTruncateAndKeepTheMaximum) {
  auto m = NewTaskManager(PluginType::kCollector);
  // Before the first update the average is zero rather than a division by no values.
  EXPECT_EQ(Read<nanoseconds>(m->GetAll(), StatProcessingTimeAverage), nanoseconds(0));
  m->UpdateAll({{StatProcessingTimeAverage, nanoseconds(seconds(1))},
                {StatProcessingTimeMaximum, nanoseconds(seconds(3))}});
  m->UpdateAll({{StatProcessingTimeAverage, nanoseconds(seconds(2))},
                {StatProcessingTimeMaximum, nanoseconds(seconds(1))}});
  auto all = m->GetAll();
  // The average is (1 s + 2 s) / 2 = 1.5 s, while the later, smaller maximum of 1 s leaves the 3 s
  // in place.
  EXPECT_EQ(Read<nanoseconds>(all, StatProcessingTimeAverage), nanoseconds(1500000000));
  EXPECT_EQ(Read<nanoseconds>(all, StatProcessingTimeMaximum), seconds(3));

  avgDurStat trunc;
  trunc.Update(nanoseconds(1));
  trunc.Update(nanoseconds(2));
  // 3 ns over two updates is 1.5 ns, cut to 1 ns.
  EXPECT_EQ(std::any_cast<nanoseconds>(trunc.Get()), nanoseconds(1));

  // Sums hold at the largest duration instead of overflowing.
  sumDurStat sum;
  avgDurStat avg;
  for (auto d : {nanoseconds::max(), nanoseconds(seconds(1))}) {
    sum.Update(d);
    avg.Update(d);
  }
  EXPECT_EQ(std::any_cast<nanoseconds>(sum.Get()), nanoseconds::max());
  // The held sum is still divided by both updates, so the result is half the largest duration.
  EXPECT_EQ(std::any_cast<nanoseconds>(avg.Get()), nanoseconds(nanoseconds::max().count() / 2));
}

TEST(StatsTest, FloatAveragesCountValuesOfAnyKind) {
  avgFloatStat avg;
  EXPECT_DOUBLE_EQ(std::any_cast<double>(avg.Get()), 0.0);
  avg.Update(int64_t{4});
  // Text adds 0 to the sum but still counts as a value: (4 + 0) / 2 = 2.
  avg.Update(std::string("text"));
  EXPECT_DOUBLE_EQ(std::any_cast<double>(avg.Get()), 2.0);

  struct Case {
    std::any v;
    double want;
  };
  for (const Case& c : std::vector<Case>{{int32_t{-3}, -3},
                                         {uint64_t{7}, 7},
                                         {uint32_t{8}, 8},
                                         {2.5f, 2.5},
                                         {1.25, 1.25},
                                         {true, 0},
                                         {std::any(), 0}}) {
    EXPECT_DOUBLE_EQ(ToFloat(c.v), c.want);
  }
}

TEST(StatsTest, EachManagerKeepsOnlyTheKeysOfItsTable) {
  auto plugin = NewPluginManager(PluginType::kCollector);
  auto task = NewTaskManager(PluginType::kCollector);
  // A load then an unload, as the attach actions report them.
  Table load{{StatLoadedTasks, int64_t{1}},
             {StatLoadsTotal, int64_t{1}},
             {StatConfiguration, std::string("{}")}};
  Table unload{{StatLoadedTasks, int64_t{-1}}};
  // Both managers get the same updates, so any difference between their tables comes from the keys
  // each one holds.
  for (auto* m : {plugin.get(), task.get()}) {
    m->UpdateAll(load);
    m->UpdateAll(unload);
    m->UpdateAll({{StatReloads, int64_t{1}}});
  }
  auto p = plugin->GetAll();
  // Updates are added with their sign: 1 + (-1) = 0, while the total of loads stays at 1.
  EXPECT_EQ(Read<int64_t>(p, StatLoadedTasks), 0);
  EXPECT_EQ(Read<int64_t>(p, StatLoadsTotal), 1);
  EXPECT_EQ(p.count(StatReloads), 0u);
  EXPECT_EQ(p.count(StatConfiguration), 0u);
  auto t = task->GetAll();
  EXPECT_EQ(Read<int64_t>(t, StatReloads), 1);
  EXPECT_EQ(t.count(StatLoadedTasks), 0u);
  EXPECT_TRUE(t.at(StatConfiguration).has_value());
  // The key is in the table before anything was measured, but its value is empty; at() would throw
  // if the key were absent.
  EXPECT_FALSE(t.at(StatLastMeasurementTime).has_value());

  EXPECT_EQ(NewPluginManager(PluginType::kStreamingCollector)->GetAll().size(), 3u);
  auto stream = NewTaskManager(PluginType::kStreamingCollector)->GetAll();
  EXPECT_EQ(stream.size(), 4u);
  EXPECT_EQ(t.size(), 19u);  // every key but the instance's load counters 2 and 3
}

TEST(StatsTest, ProcessorsKeepNothing) {
  auto m = NewTaskManager(PluginType::kProcessor);
  m->UpdateAll({{StatRequests, int64_t{1}}});
  EXPECT_TRUE(m->GetAll().empty());
  EXPECT_TRUE(NewPluginManager(PluginType::kProcessor)->GetAll().empty());
}

TEST(StatsTest, ReadersSeeWholeUpdates) {
  auto m = NewTaskManager(PluginType::kCollector);
  // Declared after the manager, so the jthread is joined before the manager is destroyed, even
  // when ASSERT_EQ leaves the test early.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      m->UpdateAll({{StatRequests, int64_t{1}}, {StatRequestsSucceeded, int64_t{1}}});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto all = m->GetAll();
    // Both counters grow by one in the same UpdateAll, so unequal values would mean that GetAll
    // saw half an update.
    ASSERT_EQ(Read<int64_t>(all, StatRequests), Read<int64_t>(all, StatRequestsSucceeded));
  }
}

}  // namespace
}  // namespace zelk::control::v2::plugin::action::stats
