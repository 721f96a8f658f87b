/*
 * Exercises the cache through its public interface, with the real file system and mount seams but
 * no Docker Engine. The first tests run on one thread and settle what an unknown id reads as, what
 * each write leaves alone and which tables readers share. The last one runs many threads on
 * private and shared ids, then destroys the cache and checks that later calls still return. Each
 * test makes its own cache, so no records carry over.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "pkg/log/log.h"

namespace zelk::plugins::docker::collector::cache {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace types = statistics::types;

std::shared_ptr<ContainerCache> Fresh() {
  return New(fs::StdLib::Shared(), mount::MountLib::Shared());
}

// State.Running is the field that IDs(false) goes by; the status text and the pid are there to be
// read back.
pkg::docker::ContainerJSON Running(const std::string& id) {
  auto c = EmptyInspection();
  c.ID = id;
  c.State.Status = "running";
  c.State.Running = true;
  c.State.Pid = 42;
  return c;
}

// The reads come before the final IDs(true), which would list "a" if one of them, or the Delete,
// had made a record.
TEST(ContainerCache, AMissingIdReadsAsAnEmptyRecordThatIsNotStored) {
  auto c = Fresh();
  EXPECT_FALSE(c->Exists("a"));
  const auto api = c->AllAPIStats("a");
  ASSERT_TRUE(api.StreamStats);
  ASSERT_EQ(api.StreamStats->size(), 3u);
  for (const char* mode : {"avg", "min", "max"}) {
    ASSERT_TRUE(api.StreamStats->contains(mode)) << mode;
    EXPECT_EQ(api.StreamStats->at(mode).cpu_stats.cpu_usage.total_usage, 0u);
  }
  EXPECT_EQ(api.CountStreamStats, 0u);
  ASSERT_TRUE(api.CPUPercentageUsage);
  EXPECT_THAT(*api.CPUPercentageUsage, IsEmpty());
  const auto stats = c->AllStatistics("a");
  ASSERT_TRUE(stats.StreamStats);
  EXPECT_EQ(stats.StreamStats->size(), 3u);
  EXPECT_EQ(stats.ApiStats.Memory.Stats->size(), 35u);
  const auto inspection = c->Inspection("a");
  EXPECT_FALSE(inspection.State.Running);
  EXPECT_TRUE(inspection.Config);
  EXPECT_TRUE(inspection.HostConfig);
  ASSERT_TRUE(c->Tags("a"));
  EXPECT_THAT(*c->Tags("a"), IsEmpty());
  c->Delete("a");
  EXPECT_THAT(c->IDs(true), IsEmpty());
  EXPECT_FALSE(c->Exists("a"));
}

TEST(ContainerCache, WritesMakeRecordsAndReplaceOnlyTheirPart) {
  auto c = Fresh();
  // The cache only stores this value, so it can be made without seams. The point is that writing
  // statistics alone makes a record, whose inspection is the empty one and so not running.
  c->SetAllStatistics("stats-only", types::NewAllStatistics(nullptr, nullptr));
  EXPECT_THAT(c->IDs(true), UnorderedElementsAre("stats-only"));
  EXPECT_THAT(c->IDs(false), IsEmpty());  // no inspection says it runs

  c->SetInspection("web", Running("web"));
  EXPECT_THAT(c->IDs(false), UnorderedElementsAre("web"));
  EXPECT_THAT(c->IDs(true), UnorderedElementsAre("stats-only", "web"));
  EXPECT_EQ(c->Inspection("web").State.Pid, 42);

  // An absent tag table makes the record of a new id and leaves the tags of an existing one.
  c->SetTags("tagless", nullptr);
  EXPECT_TRUE(c->Exists("tagless"));
  auto tags = statistics::MakeTable<std::string, std::string>();
  (*tags)["status"] = "running";
  c->SetTags("web", tags);
  // Must not clear the table written just above.
  c->SetTags("web", nullptr);
  EXPECT_EQ(c->Tags("web")->at("status"), "running");
  EXPECT_TRUE(c->Inspection("web").State.Running);  // the other parts stay

  // One mode's sample changes alone.
  auto api = EmptyAPIStats();
  api.CountStreamStats = 4;
  (*api.CPUPercentageUsage)["avg"] = 12;
  api.ApiStats.pids_stats.current = 9;
  (*api.StreamStats)["min"].pids_stats.current = 1;
  (*api.StreamStats)["max"].pids_stats.current = 3;
  // From here the record and `api` share one sample table, which the check on `api` further down
  // depends on.
  c->SetAllAPIStats("web", api);
  statistics::StatsJSON sample;
  sample.pids_stats.current = 2;
  // Replaces the 0 under "avg" with 2. The 1 and 3 of the other modes, the polled 9, the count 4
  // and the percent 12 must come through unchanged.
  c->SetAllAPIStatsByType("web", "avg", sample);
  const auto after = c->AllAPIStats("web");
  EXPECT_EQ(after.StreamStats->at("avg").pids_stats.current, 2u);
  EXPECT_EQ(after.StreamStats->at("min").pids_stats.current, 1u);
  EXPECT_EQ(after.StreamStats->at("max").pids_stats.current, 3u);
  EXPECT_EQ(after.ApiStats.pids_stats.current, 9u);
  EXPECT_EQ(after.CountStreamStats, 4u);
  EXPECT_EQ(after.CPUPercentageUsage->at("avg"), 12);
  // The table handed to the write earlier was not changed under its writer.
  EXPECT_EQ(api.StreamStats->at("avg").pids_stats.current, 0u);

  c->Delete("web");
  EXPECT_FALSE(c->Exists("web"));
  EXPECT_THAT(c->IDs(true), UnorderedElementsAre("stats-only", "tagless"));
}

// Comparing two reads of the same part compares table pointers, so equality means one shared table
// and not merely equal contents.
TEST(ContainerCache, ReadsShareTheRecordsTables) {
  auto c = Fresh();
  c->SetTags("web", statistics::MakeTable<std::string, std::string>());
  // The container's producer adds its labels to the table it read; they stay in the cache.
  (*c->Tags("web"))["label"] = "x";
  EXPECT_EQ(c->Tags("web")->at("label"), "x");
  EXPECT_EQ(c->AllStatistics("web").StreamStats, c->AllStatistics("web").StreamStats);
  EXPECT_EQ(c->AllStatistics("web").ApiStats.Memory.Stats,
            c->AllStatistics("web").ApiStats.Memory.Stats);
  // Two ids share nothing.
  c->SetInspection("db", Running("db"));
  // Both records were made by writes to other parts, so these tables are the ones each record was
  // created with.
  EXPECT_NE(c->AllStatistics("web").StreamStats, c->AllStatistics("db").StreamStats);
  EXPECT_NE(c->Tags("web"), c->Tags("db"));
}

TEST(ContainerCache, ManyThreadsSeeTheirOwnWritesInOrderAndDestroyLeavesNobodyWaiting) {
  auto logs = pkg::log::CaptureForTest();
  auto c = Fresh();
  // The message is logged in the constructor, so it is there already and a wait of zero is enough.
  EXPECT_TRUE(logs->WaitForMessage(fmt::format("running cache {}", fmt::ptr(c.get())),
                                   std::chrono::milliseconds(0)));
  constexpr int kThreads = 16;
  constexpr uint64_t kSteps = 300;
  std::atomic<int> out_of_order{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // No other thread writes this id, so each read must see exactly what this thread wrote last.
      const std::string own = fmt::format("c{}", t);
      for (uint64_t i = 1; i <= kSteps; ++i) {
        auto api = c->AllAPIStats(own);
        // At i = 1 the record does not exist yet and the empty one reads 0, which is i - 1 as
        // well. Failures are counted and checked after the join.
        if (api.CountStreamStats != i - 1) ++out_of_order;
        api.CountStreamStats = i;
        c->SetAllAPIStats(own, api);
        // Every thread also writes and reads the records all share.
        c->SetInspection("shared", Running("shared"));
        // A new table for each write: once handed to SetTags it is shared with the other threads
        // and must not be filled any further.
        auto tags = statistics::MakeTable<std::string, std::string>();
        (*tags)["writer"] = own;
        c->SetTags("shared", tags);
        (void)c->Tags("shared")->size();
        (void)c->AllStatistics("shared");
        (void)c->IDs(i % 2 == 0);
        // The id "gone" is never written, so this mixes deletes of a missing id into the traffic
        // without changing the final count.
        if (i % 50 == 0) c->Delete("gone");
        (void)c->Exists("gone");
      }
    });
  }
  // The counts below are final only once all writers have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_order.load(), 0);
  // The 16 private ids c0 to c15 and "shared" make 17.
  EXPECT_EQ(c->IDs(true).size(), kThreads + 1u);
  EXPECT_EQ(c->AllAPIStats("c7").CountStreamStats, kSteps);

  c->Destroy();
  EXPECT_TRUE(logs->Contains(fmt::format("destroying cache {}", fmt::ptr(c.get()))));
  c->SetInspection("late", Running("late"));
  EXPECT_FALSE(c->Exists("late"));
  EXPECT_THAT(c->IDs(true), IsEmpty());
  // The 300 stored before is gone, and the read gives the empty record's count without blocking.
  EXPECT_EQ(c->AllAPIStats("c7").CountStreamStats, 0u);
  // A second Destroy must return quietly.
  c->Destroy();
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::cache
