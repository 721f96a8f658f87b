/*
 * Pins down the records the emitters return: their names in order, their values with the exact C++
 * type, their units and metric types, and the tag table they refer to. A test fills a Statistics
 * or ContainerJSON by hand and passes it in, usually with a fresh table from ContainerTags. It
 * then compares the result through Names, which shows the order, and through Apply, which runs a
 * record's modifiers against a recording setter. Many checks go by index, so reordering an
 * emitter's output breaks them even when the set of metrics stays the same. No Docker daemon or
 * cgroup folder is needed.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/metrics/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/docker/docker.h"

namespace zelk::plugins::docker::collector::metrics {
namespace {

using statistics::types::Statistics;

// What a record's modifiers set, read back through a setter of our own.
struct Applied : plugin::MetricSetter {
  // Stays empty when no modifier sets a unit, which keeps "no unit" apart from a unit that is an
  // empty string.
  std::optional<std::string> unit;
  // Starts as kUnknown, so a type modifier that sets nothing is noticed by the comparisons below.
  plugin::MetricType type = plugin::MetricType::kUnknown;
  void AddTags(const plugin::TagMap&) override {}
  void RemoveTags(const std::vector<std::string>&) override {}
  void SetDescription(std::string) override {}
  void SetTimestamp(plugin::TimePoint) override {}
  void SetType(plugin::MetricType t) override { type = t; }
  void SetUnit(std::string u) override { unit = std::move(u); }
};

// A null Unit is legal and leaves `unit` empty. A null Type is reported as a failure with the
// metric's name, but the guard after it lets the test run on instead of dereferencing null.
Applied Apply(const MetricInfo& m) {
  Applied a;
  if (m.Unit) m.Unit->UpdateMetric(a);
  EXPECT_NE(m.Type, nullptr) << m.MetricNs;
  if (m.Type) m.Type->UpdateMetric(a);
  return a;
}

// Keeps the order of the records, so comparing the result with a list checks names, count and
// order at once.
std::vector<std::string> Names(const std::vector<MetricInfo>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.MetricNs);
  return names;
}

// The "minor" entry is bait for the blkio test: it collides with the device tag of that name,
// which must win in the record while this table keeps "stale".
TagTable ContainerTags() {
  auto tags = statistics::MakeTable<std::string, std::string>();
  (*tags)["docker_id"] = "c1";
  (*tags)["minor"] = "stale";
  return tags;
}

constexpr auto kGauge = plugin::MetricType::kGauge;
constexpr auto kSum = plugin::MetricType::kSum;

// The suffix is not simply appended to the full path. For a CPU it goes before the index, as in
// per_cpu_min/0, and cpu_shares takes none at all, so that name is the same in both cases.
TEST(DockerMetricsProcessCPU, NamesUnitsAndSuffixPlacement) {
  Statistics stats;
  stats.CPU.CPUUsage = {
      .Total = 10, .UserMode = 6, .KernelMode = 3, .PerCPU = {4, 5}, .UsagePercent = 12.5};
  stats.CPU.CPUShares = 512;
  stats.CPU.ThrottlingData = {.NrPeriods = 7, .NrThrottled = 2, .ThrottledTime = 99};
  auto tags = ContainerTags();

  struct Case {
    std::string suffix;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"",
       {"/docker/c1/cpu/cpu_usage/total", "/docker/c1/cpu/cpu_usage/kernel_mode",
        "/docker/c1/cpu/cpu_usage/user_mode", "/docker/c1/cpu/cpu_usage/usage_percent",
        "/docker/c1/cpu/cpu_usage/per_cpu/0", "/docker/c1/cpu/cpu_usage/per_cpu/1",
        "/docker/c1/cpu/cpu_shares", "/docker/c1/cpu/throttling_data/nr_periods",
        "/docker/c1/cpu/throttling_data/nr_throttled",
        "/docker/c1/cpu/throttling_data/throttled_time"}},
      {"_min",
       {"/docker/c1/cpu/cpu_usage/total_min", "/docker/c1/cpu/cpu_usage/kernel_mode_min",
        "/docker/c1/cpu/cpu_usage/user_mode_min", "/docker/c1/cpu/cpu_usage/usage_percent_min",
        "/docker/c1/cpu/cpu_usage/per_cpu_min/0", "/docker/c1/cpu/cpu_usage/per_cpu_min/1",
        "/docker/c1/cpu/cpu_shares", "/docker/c1/cpu/throttling_data/nr_periods_min",
        "/docker/c1/cpu/throttling_data/nr_throttled_min",
        "/docker/c1/cpu/throttling_data/throttled_time_min"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto out = ProcessCPU("c1", c.suffix, tags, stats);
    EXPECT_EQ(Names(out), c.names);
    // Fatal, unlike the name check before it, because the fixed indices below and the ten-element
    // `kinds` array would be read out of range with any other count.
    ASSERT_EQ(out.size(), 10u);
    // Values as they stand in the record, of the kinds the names promise.
    EXPECT_EQ(out[0].Value, plugin::MetricValue(uint64_t{10}));
    // MetricValue holds one of several types, so the literal's type matters: the percentage has to
    // be a double, and the counters around it are spelled as uint64_t.
    EXPECT_EQ(out[3].Value, plugin::MetricValue(12.5));
    // Index 5 is the second CPU: four cpu_usage totals come first, then per_cpu/0 at 4 and
    // per_cpu/1 at 5, which holds the 5 from PerCPU = {4, 5}.
    EXPECT_EQ(out[5].Value, plugin::MetricValue(uint64_t{5}));
    EXPECT_EQ(out[6].Value, plugin::MetricValue(uint64_t{512}));
    // In the order of the names above: entry 3 is usage_percent, a gauge in percent, and entry 6
    // is cpu_shares, a gauge without a unit. The rest are sums, in nanoseconds where they measure
    // time.
    const std::pair<std::optional<std::string>, plugin::MetricType> kinds[] = {
        {"ns", kSum}, {"ns", kSum}, {"ns", kSum}, {"%", kGauge}, {"ns", kSum},
        {"ns", kSum}, {{}, kGauge}, {{}, kSum},   {{}, kSum},    {"ns", kSum}};
    for (size_t i = 0; i < out.size(); ++i) {
      auto a = Apply(out[i]);
      EXPECT_EQ(a.unit, kinds[i].first) << out[i].MetricNs;
      EXPECT_EQ(a.type, kinds[i].second) << out[i].MetricNs;
      // Every record refers to the container's own table.
      EXPECT_EQ(out[i].Tags, tags) << out[i].MetricNs;
    }
  }
}

// Unlike the other groups, blkio records are told apart by device through tags and not through the
// name, so both the name and a private tag table have to be checked.
TEST(DockerMetricsProcessBlkio, EntriesNamedByOperationWithDeviceTags) {
  Statistics stats;
  // Every entry uses device 8:16, so one expected tag map fits all records of the test.
  auto entry = [](std::string op, uint64_t value) {
    return statistics::cgroupfs::BlkioStatEntry{.Major = 8, .Minor = 16, .Op = op, .Value = value};
  };
  auto& b = stats.BlkIO;
  // The values differ from one another throughout, so an emitter that read the wrong list would
  // show up as a wrong value under a right name.
  b.IoServiceBytesRecursive = {entry("Read", 4096), entry("Write", 1)};
  b.IoServicedRecursive = {entry("Read", 2)};
  b.IoQueuedRecursive = {entry("Total", 3)};
  b.IoServiceTimeRecursive = {entry("Sync", 4)};
  b.IoWaitTimeRecursive = {entry("Async", 5)};
  b.IoMergedRecursive = {entry("Read", 6)};
  b.IoTimeRecursive = {entry("Write", 7)};
  b.SectorsRecursive = {entry("Total", 8)};
  auto tags = ContainerTags();

  auto out = ProcessBlkio("c1", "", tags, stats);
  struct Want {
    std::string ns;
    uint64_t value;
    std::optional<std::string> unit;
  };
  // The operation becomes the last element in lower case, "Read" giving ".../read". The list order
  // is fixed by the emitter, and entries within one list keep their own order, read before write
  // here.
  const Want want[] = {
      {"/docker/c1/blkio/io_service_bytes_recursive/read", 4096, "B"},
      {"/docker/c1/blkio/io_service_bytes_recursive/write", 1, "B"},
      {"/docker/c1/blkio/io_serviced_recursive/read", 2, "B"},
      {"/docker/c1/blkio/io_queue_recursive/total", 3, {}},
      {"/docker/c1/blkio/io_service_time_recursive/sync", 4, "ns"},
      {"/docker/c1/blkio/io_wait_time_recursive/async", 5, "ns"},
      {"/docker/c1/blkio/io_merged_recursive/read", 6, {}},
      {"/docker/c1/blkio/io_time_recursive/write", 7, "ns"},
      {"/docker/c1/blkio/sectors_recursive/total", 8, {}},
  };
  // Fatal, because the loop uses the index of `out` to read `want`.
  ASSERT_EQ(out.size(), std::size(want));
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(want[i].ns);
    EXPECT_EQ(out[i].MetricNs, want[i].ns);
    EXPECT_EQ(out[i].Value, plugin::MetricValue(want[i].value));
    auto a = Apply(out[i]);
    EXPECT_EQ(a.unit, want[i].unit);
    EXPECT_EQ(a.type, kSum);
    // A table of its own: the container's tags, then the device, over same-named tags.
    ASSERT_NE(out[i].Tags, nullptr);
    // The table must be a different one. Writing the device into the shared table would make
    // records of several devices overwrite each other's tags and would leak "major" and "minor"
    // into the other groups.
    EXPECT_NE(out[i].Tags, tags);
    EXPECT_EQ(*out[i].Tags, (std::map<std::string, std::string>{
                                {"docker_id", "c1"}, {"major", "8"}, {"minor", "16"}}));
  }
  // The "minor" of 16 seen in the records was written to their copies, so the container's own
  // entry is untouched.
  EXPECT_EQ((*tags)["minor"], "stale");

  // A tag written after the emitter ran does not reach its copies.
  (*tags)["late"] = "x";
  EXPECT_EQ(out[0].Tags->count("late"), 0u);

  // The suffix follows the operation, giving read_max, and does not attach to the group name
  // before it.
  EXPECT_EQ(ProcessBlkio("c1", "_max", tags, stats)[0].MetricNs,
            "/docker/c1/blkio/io_service_bytes_recursive/read_max");
  // Without a container table the records still carry the device.
  auto bare = ProcessBlkio("c1", "", nullptr, stats);
  // Stops here if nothing came back, since the next line reads the first record.
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(*bare[0].Tags, (std::map<std::string, std::string>{{"major", "8"}, {"minor", "16"}}));
  // Blkio has no fixed metrics: without entries there are no records, in contrast to memory, which
  // reports its fixed set even for empty statistics.
  EXPECT_TRUE(ProcessBlkio("c1", "", tags, Statistics{}).empty());
}

// Memory output has two parts: the statistics the emitter knows, if the container has them, and
// then 16 metrics that are there regardless, made of cache plus five each for usage, swap_usage
// and kernel_usage.
TEST(DockerMetricsProcessMemory, KnownStatisticsThenFixedMetrics) {
  Statistics stats;
  // The table has to be created before it is filled, because a default Statistics has none; the
  // last check of this test relies on that.
  stats.Memory.Stats = statistics::MakeTable<std::string, uint64_t>();
  *stats.Memory.Stats = {{"pgfault", 11}, {"rss", 22}, {"shmem", 33}};
  stats.Memory.Cache = 5;
  stats.Memory.Usage = {
      .FailCount = 1, .Limit = 100, .MaxUsage = 90, .Usage = 80, .UsagePercent = 80.0};
  auto tags = ContainerTags();

  for (std::string suffix : {"", "_max"}) {
    SCOPED_TRACE(suffix);
    auto out = ProcessMemory("c1", suffix, tags, stats);
    const std::string p = "/docker/c1/memory/";
    // The table sorts by key and would give pgfault first, yet rss leads, so the order is the
    // emitter's own. "shmem" is in the input but not in this list, as unknown statistics are
    // dropped. The suffix reaches statistics, cache and usage, but not swap_usage or kernel_usage.
    const std::vector<std::string> want = {
        p + "statistics/rss" + suffix,  p + "statistics/pgfault" + suffix,
        p + "cache" + suffix,           p + "usage/failcnt" + suffix,
        p + "usage/limit" + suffix,     p + "usage/max_usage" + suffix,
        p + "usage/usage" + suffix,     p + "usage/usage_percent" + suffix,
        p + "swap_usage/failcnt",       p + "swap_usage/limit",
        p + "swap_usage/max_usage",     p + "swap_usage/usage",
        p + "swap_usage/usage_percent", p + "kernel_usage/failcnt",
        p + "kernel_usage/limit",       p + "kernel_usage/max_usage",
        p + "kernel_usage/usage",       p + "kernel_usage/usage_percent"};
    ASSERT_EQ(Names(out), want);
    // The order check is backed by values: 22 belongs to rss and 11 to pgfault, so names and
    // values cannot have been paired by table position.
    EXPECT_EQ(out[0].Value, plugin::MetricValue(uint64_t{22}));
    EXPECT_EQ(Apply(out[0]).unit, "B");
    EXPECT_EQ(Apply(out[0]).type, kGauge);
    EXPECT_EQ(out[1].Value, plugin::MetricValue(uint64_t{11}));
    EXPECT_EQ(Apply(out[1]).unit, std::nullopt);
    EXPECT_EQ(Apply(out[1]).type, kSum);
    // memory/cache is a sum, unlike the statistic of the same name.
    EXPECT_EQ(Apply(out[2]).type, kSum);
    EXPECT_EQ(Apply(out[2]).unit, "B");
    // Index 7 is usage/usage_percent: two statistics, then cache at 2, then the five usage metrics
    // from 3 to 7.
    EXPECT_EQ(out[7].Value, plugin::MetricValue(80.0));
    EXPECT_EQ(Apply(out[7]).unit, "%");
  }
  // No statistics table: the 16 fixed metrics only.
  EXPECT_EQ(ProcessMemory("c1", "", tags, Statistics{}).size(), 16u);
}

TEST(DockerMetricsProcessNetwork, EightCountersPerInterfaceInListOrder) {
  Statistics stats;
  // The entry called "total" gets no special treatment: it yields the same eight counters under
  // its own name, after eth0 because it comes second in the list.
  stats.Network.Interfaces = {{.Name = "eth0", .RxBytes = 1, .TxBytes = 2},
                              {.Name = "total", .RxBytes = 1, .TxBytes = 2}};
  auto out = ProcessNetwork("c1", "_min", ContainerTags(), stats);
  ASSERT_EQ(out.size(), 16u);
  const char* lasts[] = {"rx_bytes", "rx_packets", "rx_errors", "rx_dropped",
                         "tx_bytes", "tx_packets", "tx_errors", "tx_dropped"};
  for (size_t i = 0; i < out.size(); ++i) {
    // Record i belongs to interface i / 8 and counter i % 8. For example, i = 12 gives "total/"
    // and lasts[4], so /docker/c1/network/total/tx_bytes_min.
    std::string want =
        std::string("/docker/c1/network/") + (i < 8 ? "eth0/" : "total/") + lasts[i % 8] + "_min";
    EXPECT_EQ(out[i].MetricNs, want);
    auto a = Apply(out[i]);
    EXPECT_EQ(a.type, kSum);
    // Only the two byte counters, at positions 0 and 4 of each group of eight, have a unit;
    // packets, errors and drops are plain counts.
    EXPECT_EQ(a.unit, (i % 8 == 0 || i % 8 == 4) ? std::optional<std::string>("B") : std::nullopt);
  }
  EXPECT_EQ(out[4].Value, plugin::MetricValue(uint64_t{2}));
}

// Covers the emitters that take no suffix parameter. Only a few fields are filled, and the name
// and count checks show that cpuset and connection metrics left at their defaults are still
// reported.
TEST(DockerMetricsEmitters, FixedGroupsWithoutSuffix) {
  Statistics stats;
  stats.CPUSet.CPUs = "0-3";
  stats.CPUSet.Mems = "0";
  stats.CPUSet.MemoryMigrate = 1;
  stats.PIDs = {.Current = 3, .Limit = 64};
  stats.Connection.TCP.Listen = 2;
  stats.Connection.TCP6.Closing = 4;
  stats.HugeTLB.TLBs = statistics::MakeTable<std::string, statistics::cgroupfs::HugeTLB>();
  (*stats.HugeTLB.TLBs)["2MB"] = {.Usage = 1, .MaxUsage = 2, .Failcnt = 3};
  stats.Filesystem.FsInterfaces =
      statistics::MakeTable<std::string, statistics::fs::FilesystemInterface>();
  (*stats.Filesystem.FsInterfaces)["sda1"] = {
      .Device = "/dev/sda1", .Type = "vfs", .Limit = 9, .ReadTime = 8};
  auto tags = ContainerTags();

  auto cpuset = ProcessCPUSet("c1", tags, stats);
  EXPECT_EQ(
      Names(cpuset),
      (std::vector<std::string>{
          "/docker/c1/cpuset/cpus", "/docker/c1/cpuset/mems", "/docker/c1/cpuset/memory_migrate",
          "/docker/c1/cpuset/cpu_exclusive", "/docker/c1/cpuset/memory_exclusive"}));
  // The CPU and memory node lists are passed on as text, so "0-3" stays a string and is not
  // expanded or counted.
  EXPECT_EQ(cpuset[0].Value, plugin::MetricValue(std::string("0-3")));
  EXPECT_EQ(cpuset[2].Value, plugin::MetricValue(uint64_t{1}));

  auto pids = ProcessPids("c1", tags, stats);
  EXPECT_EQ(Names(pids),
            (std::vector<std::string>{"/docker/c1/pids/current", "/docker/c1/pids/limit"}));
  EXPECT_EQ(pids[1].Value, plugin::MetricValue(uint64_t{64}));

  auto conn = ProcessConnection("c1", tags, stats);
  // Eleven states for tcp, then the same eleven for tcp6. Listen is state 9 and closing state 10,
  // so tcp6/closing is at 11 + 10 = 21, the last record.
  ASSERT_EQ(conn.size(), 22u);
  EXPECT_EQ(conn[0].MetricNs, "/docker/c1/connection/tcp/established");
  EXPECT_EQ(conn[9].MetricNs, "/docker/c1/connection/tcp/listen");
  EXPECT_EQ(conn[9].Value, plugin::MetricValue(uint64_t{2}));
  EXPECT_EQ(conn[21].MetricNs, "/docker/c1/connection/tcp6/closing");
  EXPECT_EQ(conn[21].Value, plugin::MetricValue(uint64_t{4}));

  auto huge = ProcessHugetlb("c1", tags, stats);
  // The page size is the table key and goes into the name unchanged, with its upper case kept.
  EXPECT_EQ(Names(huge), (std::vector<std::string>{"/docker/c1/hugetlb/2MB/usage",
                                                   "/docker/c1/hugetlb/2MB/max_usage",
                                                   "/docker/c1/hugetlb/2MB/failcnt"}));
  EXPECT_EQ(Apply(huge[0]).unit, "B");
  EXPECT_EQ(Apply(huge[2]).type, kSum);

  auto fs = ProcessFileSystem("c1", tags, stats);
  ASSERT_EQ(fs.size(), 18u);
  // The table key "sda1" names the element in the path, while the Device field "/dev/sda1" only
  // appears as the value of device_name.
  EXPECT_EQ(fs[0].MetricNs, "/docker/c1/filesystem/sda1/device_name");
  EXPECT_EQ(fs[0].Value, plugin::MetricValue(std::string("/dev/sda1")));
  EXPECT_EQ(fs[2].MetricNs, "/docker/c1/filesystem/sda1/capacity");
  EXPECT_EQ(fs[2].Value, plugin::MetricValue(uint64_t{9}));
  EXPECT_EQ(fs[10].MetricNs, "/docker/c1/filesystem/sda1/read_time");
  EXPECT_EQ(Apply(fs[10]).unit, "ms");
  EXPECT_EQ(fs[17].MetricNs, "/docker/c1/filesystem/sda1/weighted_io_time");

  // Pointers avoid copying the record lists. The loop applies two rules to all five groups: the
  // record refers to the container's table, and its type modifier really sets a type.
  for (const auto* list : {&cpuset, &pids, &conn, &huge, &fs}) {
    for (const auto& r : *list) {
      EXPECT_EQ(r.Tags, tags) << r.MetricNs;
      EXPECT_NE(Apply(r).type, plugin::MetricType::kUnknown) << r.MetricNs;
    }
  }
  // Absent tables give nothing.
  EXPECT_TRUE(ProcessHugetlb("c1", tags, Statistics{}).empty());
  EXPECT_TRUE(ProcessFileSystem("c1", tags, Statistics{}).empty());
}

// Checks the order of writes into the tag table, where a later write to the same key replaces the
// earlier one, and that a size is reported by its presence and not by its value.
TEST(DockerMetricsProcessSpec, TagsThenLabelsAndOptionalSizes) {
  pkg::docker::ContainerJSON in;
  in.Image = "docker.io/library/nginx:1.25";
  in.Created = "2026-12-29T09:00:00.5Z";
  in.State.Status = "Running";
  // The label "status" collides on purpose with the tag made from State.Status.
  in.Config = pkg::docker::ContainerConfig{.Labels = {{"status", "blue"}, {"team", "Ops"}}};
  auto tags = ContainerTags();
  // A record made before the spec emitter ran sees the tags it writes.
  auto pids = ProcessPids("c1", tags, Statistics{});

  // Without sizes in the inspection no record comes back, but the tags are written all the same;
  // the next check looks at that side effect.
  EXPECT_TRUE(ProcessSpec("c1", in, tags).empty());
  // The label "blue" has replaced "Running", which shows that labels go in last. Only the image is
  // sanitized: the creation time and the label value "Ops" keep their spelling. Entries that were
  // there before, such as "docker_id", survive.
  EXPECT_EQ(*tags,
            (std::map<std::string, std::string>{{"creation_time", in.Created},
                                                {"docker_id", "c1"},
                                                {"image_name", "docker_io_library_nginx_1_25"},
                                                {"minor", "stale"},
                                                {"status", "blue"},
                                                {"team", "Ops"}}));
  // The pids record was made before the tags were written and still shows them, because it shares
  // the table instead of holding a snapshot.
  EXPECT_EQ((*pids[0].Tags)["image_name"], "docker_io_library_nginx_1_25");

  // With the colliding label gone, the next run writes the container state again and nothing
  // replaces it.
  in.Config->Labels.clear();
  // A negative size is reported as it is, which is why the value is a signed int64_t where most
  // other counters are uint64_t.
  in.SizeRw = -1;
  in.SizeRootFs = 1 << 20;
  auto out = ProcessSpec("c1", in, tags);
  EXPECT_EQ((*tags)["status"], "Running");
  ASSERT_EQ(Names(out),
            (std::vector<std::string>{"/docker/c1/spec/size_rw", "/docker/c1/spec/size_root_fs"}));
  EXPECT_EQ(out[0].Value, plugin::MetricValue(int64_t{-1}));
  EXPECT_EQ(out[1].Value, plugin::MetricValue(int64_t{1 << 20}));
  EXPECT_EQ(Apply(out[0]).unit, "B");
  EXPECT_EQ(Apply(out[0]).type, kSum);

  // The two sizes are independent: dropping one leaves the other's record in place.
  in.SizeRootFs.reset();
  EXPECT_EQ(Names(ProcessSpec("c1", in, tags)),
            (std::vector<std::string>{"/docker/c1/spec/size_rw"}));
}

TEST(DockerMetricsSanitize, ImageReferences) {
  // The cases show the limits of the rule: a mixed run such as " -_ " shrinks to one "_", a run at
  // either end is kept as "_" and not trimmed, letters are lowered, and "@" and "#" pass through
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"docker.io/library/nginx:1.25", "docker_io_library_nginx_1_25"},
      {"sha256:0A1B", "sha256_0a1b"},
      {"a__b", "a_b"},
      {"a -_ b", "a_b"},
      {"(x)", "_x_"},
      {"a@b#c", "a@b#c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sanitize(in), want) << in;
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::metrics
