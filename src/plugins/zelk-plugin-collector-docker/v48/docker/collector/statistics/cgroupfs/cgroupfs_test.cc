/*
 * Runs each reader on a temporary folder laid out like a container's cgroup and on a sample built
 * in the test. Group ties together the folder, the Options that point at it and the standard file
 * system; a test puts that seam in a record and calls FillStats. Several tests then change the
 * folder or the sample and fill the same record again. Those second fills pin down which fields a
 * failed or partial reading renews, clears or leaves alone, which the return value does not tell.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/cgroupfs/cgroupfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace zelk::plugins::docker::collector::statistics::cgroupfs {
namespace {

using testing::support::TempDir;

// A container's folder under one controller, with the given files.
struct Group {
  TempDir dir;
  Options in;
  // The standard library seam works on the real file system, so the readers open the very files
  // that Write puts in the temporary folder.
  Seam seam = collector::fs::StdLib::Shared();

  using Files = std::vector<std::pair<std::string, std::string>>;
  // Even a group without files gets its folder and `CGroupPath`, so a read in it fails for the
  // missing file and not for an unset path.
  Group() : Group(Files{}) {}
  explicit Group(const Files& files) {
    // The readers get the path that Mkdir returns, while Write names its files relative to `dir`;
    // both must spell docker/ID alike.
    in.CGroupPath = dir.Mkdir("docker/ID");
    for (const auto& [name, content] : files) Write(name, content);
  }
  void Write(const std::string& name, const std::string& content) const {
    dir.Write("docker/ID/" + name, content);
  }
};

TEST(DockerCgroupCPUTest, TakesThrottlingFromTheSampleAndSharesFromTheGroup) {
  Group g(Group::Files{{"cpu.shares", "512\n"}});
  StatsJSON sample;
  sample.cpu_stats.throttling_data = {.periods = 10, .throttled_periods = 3, .throttled_time = 99};
  CPU cpu;
  cpu.fileSystem = g.seam;
  ASSERT_TRUE(cpu.FillStats(g.in, sample));
  EXPECT_EQ(cpu.ThrottlingData.NrPeriods, 10u);
  EXPECT_EQ(cpu.ThrottlingData.NrThrottled, 3u);
  EXPECT_EQ(cpu.ThrottlingData.ThrottledTime, 99u);
  EXPECT_EQ(cpu.CPUShares, 512u);

  // Without the file the throttling counts are still taken; the shares keep their value.
  Group bare;
  // Changed so that the 11 below can come only from the second fill.
  sample.cpu_stats.throttling_data.periods = 11;
  auto missing = cpu.FillStats(bare.in, sample);
  ASSERT_FALSE(missing);
  // The error has to pass through ParseIntValue and FillStats in a form the seam still recognises
  // as a missing file.
  EXPECT_TRUE(g.seam->IsNotExist(missing.error()));
  EXPECT_EQ(cpu.ThrottlingData.NrPeriods, 11u);
  EXPECT_EQ(cpu.CPUShares, 512u);

  // A record made without a seam reads the host.
  CPU plain;
  EXPECT_TRUE(plain.FillStats(g.in, sample));
  EXPECT_EQ(plain.CPUShares, 512u);
}

TEST(DockerCgroupCPUSetTest, StoresEachValueBeforeItsError) {
  Group g(Group::Files{{"cpuset.cpus", "0-3\n"},
                       {"cpuset.mems", " 0 \n"},
                       {"cpuset.memory_migrate", "1"},
                       {"cpuset.cpu_exclusive", "0\n"},
                       {"cpuset.mem_exclusive", "1\n"}});
  CPUSet set;
  set.fileSystem = g.seam;
  ASSERT_TRUE(set.FillStats(g.in, {}));
  EXPECT_EQ(set.CPUs, "0-3");
  EXPECT_EQ(set.Mems, "0");
  EXPECT_EQ(set.MemoryMigrate, 1u);
  EXPECT_EQ(set.CPUExclusive, 0u);
  EXPECT_EQ(set.MemoryExclusive, 1u);

  // A mark that no file holds: cpuset.cpu_exclusive says 0, so the 7 survives only if the reader
  // stops at memory_migrate, which comes before it.
  set.CPUExclusive = 7;
  g.Write("cpuset.memory_migrate", "yes\n");
  auto bad = set.FillStats(g.in, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "strconv.ParseUint: parsing \"yes\": invalid syntax");
  // It was 1 after the first fill, so the 0 shows that the failed read overwrote it.
  EXPECT_EQ(set.MemoryMigrate, 0u);
  EXPECT_EQ(set.CPUExclusive, 7u);
  EXPECT_EQ(set.MemoryExclusive, 1u);
}

// One file is rewritten for each case. 18446744073709551616 is 2^64, one more than uint64_t can
// hold, so it is reported as out of range and not as bad syntax. The error quotes the trimmed
// text, hence "max" without its line end.
TEST(DockerCgroupValueTest, ParsesTrimmedNumbers) {
  Group g;
  struct Case {
    std::string content;
    std::string error;  // empty: 42
  } cases[] = {
      {"42", ""},
      {"\t42 \n", ""},
      {"max\n", "strconv.ParseUint: parsing \"max\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    g.Write("value", c.content);
    auto v = ParseIntValue(g.in.CGroupPath + "/value", *g.seam);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(*v, 42u);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
}

TEST(DockerCgroupBlkIOTest, CopiesTheSampleListsOnly) {
  StatsJSON sample;
  sample.blkio_stats.io_service_bytes_recursive = {
      {.major = 8, .minor = 0, .op = "Read", .value = 4096},
      {.major = 8, .minor = 0, .op = "Total", .value = 8192}};
  sample.blkio_stats.sectors_recursive = {{.major = 8, .minor = 1, .op = "", .value = 16}};
  BlkIO blk;
  // A leftover entry in a list the sample does not fill; it must be gone afterwards, because lists
  // are replaced and not added to.
  blk.IoMergedRecursive.emplace_back();
  // The empty Options are enough, as this reader opens no file.
  ASSERT_TRUE(blk.FillStats({}, sample));
  ASSERT_EQ(blk.IoServiceBytesRecursive.size(), 2u);
  EXPECT_EQ(blk.IoServiceBytesRecursive[1].Op, "Total");
  EXPECT_EQ(blk.IoServiceBytesRecursive[1].Value, 8192u);
  // The text "Total" in `Op` does not feed the field `Total`; the 8192 stays in `Value`.
  EXPECT_EQ(blk.IoServiceBytesRecursive[1].Total, 0u);
  ASSERT_EQ(blk.SectorsRecursive.size(), 1u);
  EXPECT_EQ(blk.SectorsRecursive[0].Minor, 1u);
  EXPECT_TRUE(blk.IoMergedRecursive.empty());
  EXPECT_TRUE(blk.IoServicedRecursive.empty());
}

// The memory files of a host with swap and kernel memory accounting.
Group::Files MemoryFiles() {
  // Swap usage of 600 against a limit of 1200 gives 50 percent. The kernel limit of 0 takes the
  // branch that skips the division.
  return {{"memory.memsw.usage_in_bytes", "600\n"}, {"memory.memsw.max_usage_in_bytes", "700\n"},
          {"memory.memsw.failcnt", "1\n"},          {"memory.memsw.limit_in_bytes", "1200\n"},
          {"memory.kmem.usage_in_bytes", "50\n"},   {"memory.kmem.max_usage_in_bytes", "60\n"},
          {"memory.kmem.failcnt", "0\n"},           {"memory.kmem.limit_in_bytes", "0\n"}};
}

// The first case is 1000 - 200 - 300 = 500. In the third, the inactive anonymous pages alone
// exceed the usage, so the first subtraction already stops at 0 and the second keeps it there.
TEST(DockerCgroupMemoryTest, WorkingSetLeavesOutTheInactivePages) {
  struct Case {
    uint64_t usage, inactive_anon, inactive_file, want;
  } cases[] = {
      {1000, 200, 300, 500},
      {1000, 300, 900, 0},  // 700 - 900 stops at 0
      {1000, 1200, 0, 0},
      {1000, 0, 0, 1000},
  };
  // One group serves all cases: the working set comes from the sample, and the files only have to
  // be readable for FillStats to succeed.
  Group g(MemoryFiles());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage - c.inactive_anon);
    StatsJSON sample;
    sample.memory_stats.usage = c.usage;
    sample.memory_stats.stats = {{"total_inactive_anon", c.inactive_anon},
                                 {"total_inactive_file", c.inactive_file}};
    // A new record for each case, as `Stats` would otherwise carry values over from the one
    // before.
    Memory m;
    m.fileSystem = g.seam;
    ASSERT_TRUE(m.FillStats(g.in, sample));
    EXPECT_EQ(m.Stats->at("working_set"), c.want);
  }
}

TEST(DockerCgroupMemoryTest, FillsUsageStatisticsSwapAndKernelMemory) {
  Group g(MemoryFiles());
  StatsJSON sample;
  sample.memory_stats = {.usage = 512,
                         .max_usage = 800,
                         .stats = {{"cache", 64}, {"pgfault", 9}, {"new_one", 3}},
                         .failcnt = 2,
                         .limit = 1024};
  Memory m;
  m.fileSystem = g.seam;
  ASSERT_TRUE(m.FillStats(g.in, sample));
  EXPECT_EQ(m.Cache, 64u);
  // Of the names in the sample only new_one is not in the starting table, so the size is 35 + 1 =
  // 36. working_set is already among the 35.
  EXPECT_EQ(m.Stats->size(), kMemoryStatNames.size() + 1);
  EXPECT_EQ(m.Stats->at("pgfault"), 9u);
  EXPECT_EQ(m.Stats->at("new_one"), 3u);
  EXPECT_EQ(m.Stats->at("rss"), 0u);
  EXPECT_EQ(m.Usage.Usage, 512u);
  EXPECT_EQ(m.Usage.MaxUsage, 800u);
  EXPECT_EQ(m.Usage.FailCount, 2u);
  EXPECT_EQ(m.Usage.Limit, 1024u);
  EXPECT_DOUBLE_EQ(m.Usage.UsagePercent, 50);
  EXPECT_EQ(m.SwapUsage.Usage, 600u);
  EXPECT_EQ(m.SwapUsage.MaxUsage, 700u);
  EXPECT_EQ(m.SwapUsage.FailCount, 1u);
  EXPECT_EQ(m.SwapUsage.Limit, 1200u);
  EXPECT_DOUBLE_EQ(m.SwapUsage.UsagePercent, 50);
  EXPECT_EQ(m.KernelUsage.Usage, 50u);
  EXPECT_EQ(m.KernelUsage.MaxUsage, 60u);
  EXPECT_DOUBLE_EQ(m.KernelUsage.UsagePercent, 0);

  // A limit of 0 keeps the percent of the last fill; names the sample lacks keep their values.
  sample.memory_stats.limit = 0;
  // The old figures were 512 of 1024, which is 50 percent. Usage is now 100, so a percent of 50
  // can only be left over from that fill.
  sample.memory_stats.usage = 100;
  sample.memory_stats.stats = {{"cache", 1}};
  ASSERT_TRUE(m.FillStats(g.in, sample));
  EXPECT_DOUBLE_EQ(m.Usage.UsagePercent, 50);
  EXPECT_EQ(m.Stats->at("pgfault"), 9u);
  EXPECT_EQ(m.Cache, 1u);

  // Copies of the record share the statistics table.
  Memory copy = m;
  // Copying a Memory copies the handle of its table, not the entries, so filling `copy` shows in
  // `m`. Plain fields such as `Cache` belong to each copy alone.
  sample.memory_stats.stats = {{"pgfault", 10}};
  ASSERT_TRUE(copy.FillStats(g.in, sample));
  EXPECT_EQ(m.Stats->at("pgfault"), 10u);
}

TEST(DockerCgroupMemoryTest, WithoutSwapAccountingKernelMemoryIsNotRead) {
  Group g(Group::Files{{"memory.kmem.usage_in_bytes", "50\n"},
                       {"memory.kmem.max_usage_in_bytes", "60\n"},
                       {"memory.kmem.failcnt", "0\n"},
                       {"memory.kmem.limit_in_bytes", "100\n"}});
  StatsJSON sample;
  sample.memory_stats.usage = 300;
  sample.memory_stats.stats = {{"cache", 5}};
  sample.memory_stats.limit = 600;
  Memory m;
  m.fileSystem = g.seam;
  // Marks that tell a cleared part from an untouched one. `SwapUsage` must fall to 0, as its
  // reading begins with a reset; `KernelUsage` must keep the 7s although its files are there and
  // hold 50, because its reading never starts.
  m.SwapUsage = {.FailCount = 9, .Limit = 9, .MaxUsage = 9, .Usage = 9, .UsagePercent = 9};
  m.KernelUsage = {.FailCount = 7, .Limit = 7, .MaxUsage = 7, .Usage = 7, .UsagePercent = 7};
  auto r = m.FillStats(g.in, sample);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "open " + g.in.CGroupPath + "/memory.memsw.usage_in_bytes: no such file or directory");
  // The sample's part was stored before the failing read: 300 of 600 gives the 50 percent.
  EXPECT_EQ(m.Cache, 5u);
  EXPECT_EQ(m.Usage.Usage, 300u);
  EXPECT_DOUBLE_EQ(m.Usage.UsagePercent, 50);
  EXPECT_EQ(m.SwapUsage.Usage, 0u);
  EXPECT_EQ(m.SwapUsage.Limit, 0u);
  EXPECT_DOUBLE_EQ(m.SwapUsage.UsagePercent, 0);
  EXPECT_EQ(m.KernelUsage.Usage, 7u);
  EXPECT_EQ(m.KernelUsage.Limit, 7u);

  // A usage file without its maximum: the usage is kept, the rest is 0.
  g.Write("memory.memsw.usage_in_bytes", "40\n");
  // The failure has moved one file on, to max_usage_in_bytes, and still comes before the kernel
  // files, so the 7 stays.
  ASSERT_FALSE(m.FillStats(g.in, sample));
  EXPECT_EQ(m.SwapUsage.Usage, 40u);
  EXPECT_EQ(m.SwapUsage.MaxUsage, 0u);
  EXPECT_EQ(m.SwapUsage.FailCount, 0u);
  EXPECT_EQ(m.KernelUsage.Usage, 7u);
}

// Files without the "hugetlb." prefix must be ignored. "2048kB" comes back under the key "2MB",
// and the `rsvd` file only names 1GB once more, so the table holds 2 entries and not 3. The limit
// files are present but do not reach the record.
TEST(DockerCgroupHugeTLBTest, ReadsTheCountersOfEachPageSize) {
  Group g(Group::Files{{"cgroup.procs", "1\n"},
                       {"tasks", "1\n"},
                       {"notify_on_release", "0\n"},
                       {"cgroup.clone_children", "0\n"},
                       {"hugetlb.2048kB.usage_in_bytes", "4194304\n"},
                       {"hugetlb.2048kB.max_usage_in_bytes", "6291456\n"},
                       {"hugetlb.2048kB.failcnt", "1\n"},
                       {"hugetlb.2048kB.limit_in_bytes", "9223372036854771712\n"},
                       {"hugetlb.1GB.usage_in_bytes", "0\n"},
                       {"hugetlb.1GB.max_usage_in_bytes", "1073741824\n"},
                       {"hugetlb.1GB.failcnt", "0\n"},
                       {"hugetlb.1GB.limit_in_bytes", "9223372036854771712\n"},
                       {"hugetlb.1GB.rsvd.usage_in_bytes", "0\n"}});
  HugeTLBMap h;
  h.fileSystem = g.seam;
  ASSERT_TRUE(h.FillStats(g.in, {}));
  ASSERT_TRUE(h.TLBs);
  ASSERT_EQ(h.TLBs->size(), 2u);
  EXPECT_EQ(h.TLBs->at("2MB").Usage, 4194304u);
  EXPECT_EQ(h.TLBs->at("2MB").MaxUsage, 6291456u);
  EXPECT_EQ(h.TLBs->at("2MB").Failcnt, 1u);
  EXPECT_EQ(h.TLBs->at("1GB").MaxUsage, 1073741824u);

  // A size whose counter went missing fails the reader; sizes read before it stay.
  std::filesystem::remove(g.in.CGroupPath + "/hugetlb.2048kB.failcnt");
  // Emptied so that the 1GB found below must come from the second fill. Sizes are read in the text
  // order of their keys, "1GB" before "2MB", so the missing 2048kB counter is met after 1GB has
  // been stored.
  h.TLBs->clear();
  auto r = h.FillStats(g.in, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(g.seam->IsNotExist(r.error()));
  EXPECT_EQ(h.TLBs->count("1GB"), 1u);

  HugeTLBMap gone;
  gone.fileSystem = g.seam;
  // A copy, so that the group's own path stays as it is.
  Options elsewhere = g.in;
  elsewhere.CGroupPath += "/nosuch";
  ASSERT_FALSE(gone.FillStats(elsewhere, {}));
  // The table is made before the folder is listed, so after a failed listing it is there but
  // empty.
  ASSERT_TRUE(gone.TLBs);
  EXPECT_TRUE(gone.TLBs->empty());
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::statistics::cgroupfs
