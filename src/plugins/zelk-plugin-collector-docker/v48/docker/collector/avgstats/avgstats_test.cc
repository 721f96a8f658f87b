/*
 * Checks the folding from the single value up: plain numbers through avgMinMax, whole samples
 * through CalcStreamAPIStats, then CPU percents through CalcCPUPercentStream. The whole-sample
 * tests pair an old aggregate with a new sample whose numbers differ, so a result tells whether a
 * field was folded, taken from the new sample or dropped. The functions under test get the
 * aggregate as an argument and return the next one, so a test that spans two steps hands the first
 * result back as `current`.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/avgstats/avgstats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace zelk::plugins::docker::collector::avgstats {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The running mean is (current x (step - 1) + value) / step: 9 folded into 6 at step 3 gives (6 x
// 2 + 9) / 3 = 7. A mode that is none of the three gives the new value, here 5 over a current of
// 9.
TEST(AvgMinMax, FoldsOneValue) {
  struct Case {
    uint64_t x, c, step;
    const char* mode;
    uint64_t want;
  };
  for (const Case& k : {
           Case{201, 100, 2, "avg", 151},  // 150.5, half away from zero
           Case{201, 100, 2, "min", 100},
           Case{201, 100, 2, "max", 201},
           Case{7, 100, 1, "avg", 7},  // step 1 is the new value whatever came before
           Case{7, 1, 1, "max", 7},
           Case{7, 1, 1, "min", 7},
           Case{1, 7, 0, "min", 1},  // step 0 folds like any other step for min and max
           Case{9, 6, 3, "avg", 7},
           Case{(1ull << 53) + 1, 0, 1, "avg", 1ull << 53},  // beyond 2^53 in a double
           Case{UINT64_MAX, 0, 1, "avg", UINT64_MAX},        // rounds up past 2^64: stays largest
           Case{5, 9, 2, "median", 5},
       }) {
    // All rows share one check, so the trace is what tells which row failed.
    SCOPED_TRACE(testing::Message() << k.x << " " << k.c << " " << k.step << " " << k.mode);
    EXPECT_EQ(avgMinMax(k.x, k.c, k.step, k.mode), k.want);
  }
}

// The byte counts can be folded but the endpoint id is text, so it shows whether an interface was
// folded (id empty) or taken whole (id kept).
statistics::SampleNetwork Net(uint64_t rx, uint64_t tx, std::string endpoint) {
  statistics::SampleNetwork n;
  n.rx_bytes = rx;
  n.tx_bytes = tx;
  n.endpoint_id = std::move(endpoint);
  return n;
}

TEST(CalcStreamAPIStats, StepTwoFoldsEachSectionByItsRule) {
  StatsJSON cur;
  cur.cpu_stats.cpu_usage.total_usage = 100;
  cur.cpu_stats.cpu_usage.percpu_usage = {10, 20};
  cur.cpu_stats.online_cpus = 2;
  cur.memory_stats.usage = 100;
  cur.memory_stats.limit = 5;
  cur.memory_stats.stats = {{"rss", 100}, {"cache", 50}, {"not_a_memory_stat", 1}};
  // Device 8:16 stands second here and first in the new sample. Folding by position would give
  // (100 + 2000) / 2 = 1050 where the match by device and op gives 1500.
  cur.blkio_stats.io_service_bytes_recursive = {{8, 0, "Read", 100}, {8, 16, "Read", 1000}};
  cur.networks["eth0"] = Net(100, 0, "old");
  cur.networks["gone"] = Net(1, 0, "");
  cur.pids_stats = {.current = 1, .limit = 1};

  StatsJSON x;
  x.cpu_stats.cpu_usage.total_usage = 201;
  // One CPU more than the aggregate has: the first two fold to (10 + 30) / 2 = 20 and (20 + 40) /
  // 2 = 30, the third has no partner and enters as 50.
  x.cpu_stats.cpu_usage.percpu_usage = {30, 40, 50};
  x.cpu_stats.online_cpus = 3;
  x.precpu_stats.cpu_usage.total_usage = 77;
  x.memory_stats.usage = 201;
  // Far from the old limit of 5, so a mean would be about half of this; the check below expects
  // the new limit whole.
  x.memory_stats.limit = 67108864;
  x.memory_stats.stats = {{"rss", 201}, {"swap", 4}, {"weird", 9}};
  x.blkio_stats.io_service_bytes_recursive = {{8, 16, "Read", 2000}, {8, 0, "Write", 7}};
  x.networks["eth0"] = Net(201, 3, "new");
  x.networks["eth1"] = Net(5, 0, "e1");
  x.pids_stats = {.current = 3, .limit = 7};
  x.read = "2026-12-29T08:00:00Z";
  const StatsJSON before = x;

  auto avg = CalcStreamAPIStats(x, 2, "avg", cur);
  ASSERT_TRUE(avg) << avg.error().Text();
  EXPECT_EQ(avg->cpu_stats.cpu_usage.total_usage, 151u);
  EXPECT_THAT(avg->cpu_stats.cpu_usage.percpu_usage, ElementsAre(20, 30, 50));
  EXPECT_EQ(avg->cpu_stats.online_cpus, 3u);
  // The previous-CPU section is not folded: the sample's 77 does not reach the aggregate, and
  // neither does its read time.
  EXPECT_EQ(avg->precpu_stats.cpu_usage.total_usage, 0u);
  EXPECT_TRUE(avg->read.empty());
  EXPECT_EQ(avg->memory_stats.usage, 151u);
  EXPECT_EQ(avg->memory_stats.limit, 67108864u);
  // Names of the 35 both hold are folded, names only the new one holds taken, the rest gone.
  EXPECT_THAT(avg->memory_stats.stats, UnorderedElementsAre(Pair("rss", 151), Pair("swap", 4)));
  // Each block entry is folded with the entry of the same device and op.
  ASSERT_EQ(avg->blkio_stats.io_service_bytes_recursive.size(), 2u);
  EXPECT_EQ(avg->blkio_stats.io_service_bytes_recursive[0].value, 1500u);
  EXPECT_EQ(avg->blkio_stats.io_service_bytes_recursive[0].minor, 16u);
  EXPECT_EQ(avg->blkio_stats.io_service_bytes_recursive[1].value, 7u);
  EXPECT_EQ(avg->blkio_stats.io_service_bytes_recursive[1].op, "Write");
  // An interface that came in the window enters with its own values, one that left is gone.
  ASSERT_EQ(avg->networks.size(), 2u);
  EXPECT_EQ(avg->networks.at("eth0").rx_bytes, 151u);
  // (0 + 3) / 2 is 1.5, rounded away from zero.
  EXPECT_EQ(avg->networks.at("eth0").tx_bytes, 2u);
  EXPECT_TRUE(avg->networks.at("eth0").endpoint_id.empty());
  EXPECT_EQ(avg->networks.at("eth1").endpoint_id, "e1");
  // Taken from the new sample like the memory limit; means would have been 2 and 4.
  EXPECT_EQ(avg->pids_stats.current, 3u);
  EXPECT_EQ(avg->pids_stats.limit, 7u);

  // `cur` can serve all three folds because the aggregate is passed by value.
  auto min = CalcStreamAPIStats(x, 2, "min", cur);
  auto max = CalcStreamAPIStats(x, 2, "max", cur);
  ASSERT_TRUE(min && max);
  EXPECT_EQ(min->cpu_stats.cpu_usage.total_usage, 100u);
  EXPECT_EQ(max->cpu_stats.cpu_usage.total_usage, 201u);
  EXPECT_EQ(min->blkio_stats.io_service_bytes_recursive[0].value, 1000u);
  EXPECT_EQ(max->blkio_stats.io_service_bytes_recursive[0].value, 2000u);
  // The folds are independent and leave the new sample as it was.
  EXPECT_EQ(x.blkio_stats.io_service_bytes_recursive[0].value, 2000u);
  EXPECT_EQ(x.memory_stats.stats, before.memory_stats.stats);
  EXPECT_EQ(x.networks.at("eth0").endpoint_id, "new");
}

// The 999s would win a "max" fold, so getting 5 and 6 in that mode shows that step 1 ignores the
// old aggregate. Its tables are empty, which is the case where the new ones are taken without
// filtering names.
TEST(CalcStreamAPIStats, StepOneTakesTheNewValuesAndAnEmptyAggregateTakesTheTables) {
  StatsJSON cur;
  cur.cpu_stats.cpu_usage.total_usage = 999;
  cur.memory_stats.usage = 999;
  StatsJSON x;
  x.cpu_stats.cpu_usage.total_usage = 5;
  x.memory_stats.usage = 6;
  x.memory_stats.stats = {{"rss", 1}, {"weird", 2}};
  x.blkio_stats.sectors_recursive = {{8, 0, "", 3}};
  x.networks["eth0"] = Net(1, 0, "kept");
  for (const char* mode : {"avg", "min", "max"}) {
    SCOPED_TRACE(mode);
    auto a = CalcStreamAPIStats(x, 1, mode, cur);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cpu_stats.cpu_usage.total_usage, 5u);
    EXPECT_EQ(a->memory_stats.usage, 6u);
    // Taken whole, names outside the 35 included, until the next fold.
    EXPECT_EQ(a->memory_stats.stats.count("weird"), 1u);
    EXPECT_EQ(a->networks.at("eth0").endpoint_id, "kept");
    EXPECT_EQ(a->blkio_stats.sectors_recursive.size(), 1u);
    // Now both sides hold a memory table, so the names are filtered and "weird" goes although both
    // have it.
    auto next = CalcStreamAPIStats(x, 2, mode, *a);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->memory_stats.stats.count("weird"), 0u);
  }
  // A new sample without a block list leaves the aggregate without one.
  StatsJSON none;
  // `x` plays the aggregate here. Block lists follow the new sample, so its one sector entry goes
  // even with "max".
  auto a = CalcStreamAPIStats(none, 2, "max", x);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->blkio_stats.sectors_recursive.empty());
  EXPECT_TRUE(a->cpu_stats.cpu_usage.percpu_usage.empty());
}

TEST(CalcStreamAPIStats, StepZeroAndUnknownModes) {
  auto logs = pkg::log::CaptureForTest();
  StatsJSON x;
  x.cpu_stats.cpu_usage.total_usage = 5;
  // A mean over zero samples has no value, so "avg" is refused, while the smaller of two values
  // needs no count and "min" goes through.
  auto refused = CalcStreamAPIStats(x, 0, "avg", StatsJSON{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "could not calc avg api stats because stats counter is 0");
  EXPECT_TRUE(CalcStreamAPIStats(x, 0, "min", StatsJSON{}));

  StatsJSON cur;
  cur.cpu_stats.cpu_usage.total_usage = 9;
  auto odd = CalcStreamAPIStats(x, 2, "median", cur);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->cpu_stats.cpu_usage.total_usage, 5u);
  // The message comes once per folded value, so the test asks for at least one and not for a fixed
  // number.
  const auto said = logs->WithMessage("Unexpected calculation mode");
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(said[0].fields.at("calculationMode")), "median");
  EXPECT_TRUE(logs->Contains("Caluculating median of APIStats"));
  EXPECT_TRUE(logs->Contains("AvgStats calculated in this step"));
}

// Builds a sample whose counters lie the given deltas above fixed previous readings. The per-CPU
// values are all 1 because only the length of that list matters to the percent.
StatsJSON CPUSample(uint64_t cpu_delta, uint64_t system_delta, uint32_t online, size_t percpu) {
  StatsJSON s;
  s.precpu_stats.cpu_usage.total_usage = 1000;
  s.precpu_stats.system_cpu_usage = 100000;
  s.cpu_stats.cpu_usage.total_usage = 1000 + cpu_delta;
  s.cpu_stats.system_cpu_usage = 100000 + system_delta;
  s.cpu_stats.online_cpus = online;
  s.cpu_stats.cpu_usage.percpu_usage.assign(percpu, 1);
  return s;
}

TEST(CalcCPUPercentStream, PercentsFoldAndAveragesAreWhole) {
  // 124 of 10000 on one CPU is 1.24 %, x 10 CPUs 12.4 %; 130 is 13.0 %.
  const StatsJSON first = CPUSample(124, 10000, 10, 0);
  const StatsJSON second = CPUSample(130, 10000, 10, 0);
  // The 99 must not show, as step 1 drops the current value; 12.4 is then rounded to 12.
  const double avg1 = CalcCPUPercentStream(first, 1, "avg", 99);
  EXPECT_EQ(avg1, 12);
  // The rounded 12 is what gets folded, not 12.4: (12 + 13) / 2 = 12.5.
  EXPECT_EQ(CalcCPUPercentStream(second, 2, "avg", avg1), 13);  // 12.5 away from zero
  const double max1 = CalcCPUPercentStream(first, 1, "max", 0);
  EXPECT_DOUBLE_EQ(max1, 12.4);
  EXPECT_DOUBLE_EQ(CalcCPUPercentStream(second, 2, "max", max1), 13.0);
  // If step 1 folded with the current 0, that 0 would stay the minimum for the whole window.
  const double min1 = CalcCPUPercentStream(first, 1, "min", 0);
  EXPECT_DOUBLE_EQ(min1, 12.4);
  EXPECT_DOUBLE_EQ(CalcCPUPercentStream(second, 2, "min", min1), 12.4);

  // No online count: the per-CPU list says how many. Neither: 0.
  EXPECT_DOUBLE_EQ(CalcCPUPercentStream(CPUSample(100, 10000, 0, 4), 1, "max", 0), 4.0);
  EXPECT_DOUBLE_EQ(CalcCPUPercentStream(CPUSample(100, 10000, 0, 0), 1, "max", 0), 0.0);
  // A counter that went back, or an idle container, gives 0, folded like any percent.
  EXPECT_DOUBLE_EQ(CalcCPUPercentStream(CPUSample(0, 10000, 2, 0), 2, "min", 5), 0.0);
  StatsJSON back = CPUSample(0, 10000, 2, 0);
  // Below the previous reading of 1000, where a plain unsigned subtraction would wrap to a huge
  // delta. It counts as 0 %, so the average is (4 + 0) / 2 = 2.
  back.cpu_stats.cpu_usage.total_usage = 10;
  EXPECT_DOUBLE_EQ(CalcCPUPercentStream(back, 2, "avg", 4), 2.0);
  EXPECT_DOUBLE_EQ(CalcCPUPercentStream(first, 2, "median", 50), 12.4);
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::avgstats
