#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"

#include <gtest/gtest.h>

#include <set>

namespace zelk::plugins::docker::collector::statistics::types {
namespace {

TEST(DockerStatisticsRecordTest, ANewRecordIsEmptyButForTheMemoryNames) {
  auto seam = collector::fs::StdLib::Shared();
  auto mount = collector::mount::MountLib::Shared();
  Statistics s = NewStatistics(seam, mount);
  ASSERT_TRUE(s.Memory.Stats);
  EXPECT_EQ(s.Memory.Stats->size(), 35u);
  for (const auto& [name, value] : *s.Memory.Stats) EXPECT_EQ(value, 0u) << name;
  EXPECT_EQ(s.Memory.Stats->count("working_set"), 1u);
  EXPECT_EQ(s.Memory.Stats->count("hierarchical_memsw_limit"), 1u);
  EXPECT_TRUE(s.Network.Interfaces.empty());
  ASSERT_TRUE(s.HugeTLB.TLBs);
  EXPECT_TRUE(s.HugeTLB.TLBs->empty());
  ASSERT_TRUE(s.Filesystem.FsInterfaces);
  EXPECT_TRUE(s.Filesystem.FsInterfaces->empty());
  EXPECT_TRUE(s.BlkIO.IoServiceBytesRecursive.empty());
  EXPECT_EQ(s.CPU.CPUShares, 0u);
  EXPECT_EQ(s.CPUSet.CPUs, "");
  for (const auto* p : {&s.CPU.fileSystem, &s.CPUSet.fileSystem, &s.HugeTLB.fileSystem,
                        &s.Memory.fileSystem, &s.Connection.fileSystem, &s.Filesystem.fileSystem}) {
    EXPECT_EQ(*p, seam);
  }
  EXPECT_EQ(s.Filesystem.mount, mount);
  EXPECT_TRUE(s.Filesystem.syncOnce);
}

TEST(DockerStatisticsRecordTest, CopiesShareTablesAndRecordsOfOneSetShareNothing) {
  AllStatistics all =
      NewAllStatistics(collector::fs::StdLib::Shared(), collector::mount::MountLib::Shared());
  ASSERT_TRUE(all.StreamStats);
  ASSERT_EQ(all.StreamStats->size(), 3u);
  std::vector<const Statistics*> records = {&all.ApiStats};
  for (std::string_view mode : {kAvg, kMin, kMax}) {
    records.push_back(&all.StreamStats->at(std::string(mode)));
  }
  std::set<const void*> tables, guards;
  for (const Statistics* r : records) {
    tables.insert(r->Memory.Stats.get());
    tables.insert(r->HugeTLB.TLBs.get());
    tables.insert(r->Filesystem.FsInterfaces.get());
    guards.insert(r->Filesystem.syncOnce.get());
  }
  EXPECT_EQ(tables.size(), 12u);
  EXPECT_EQ(guards.size(), 4u);

  // A copy shares the tables (a fill of the copy is seen by the original) but not numbers.
  Statistics copy = all.ApiStats;
  (*copy.Memory.Stats)["cache"] = 7;
  copy.CPU.CPUShares = 9;
  EXPECT_EQ(all.ApiStats.Memory.Stats->at("cache"), 7u);
  EXPECT_EQ(all.ApiStats.CPU.CPUShares, 0u);
  AllStatistics set_copy = all;
  EXPECT_EQ(set_copy.StreamStats, all.StreamStats);
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::statistics::types
