// The cgroup (version 1) readers of a container's statistics: CPU, CPU set, block I/O, huge pages
// and memory, each filling its own part of the record from the Engine API sample and the cgroup
// files in `Options::CGroupPath`, read through the record's file-system seam.
//
//   cgroupfs::Memory memory = record.Memory;        // shares the record's Stats table
//   in.CGroupPath = "/sys/fs/cgroup/memory/docker/" + id;
//   if (auto ok = memory.FillStats(in, sample); !ok) ...   // the seam's or a parser's error
//
// Readers never look a path up and never log; an error leaves what was filled before it in place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"

namespace zelk::plugins::docker::collector::statistics::cgroupfs {

using Seam = std::shared_ptr<const collector::fs::FileSystem>;

struct CPUUsage {
  uint64_t Total = 0;
  uint64_t UserMode = 0;
  uint64_t KernelMode = 0;
  std::vector<uint64_t> PerCPU;
  // Worked out by the refresh and the stream aggregation, never by a reader.
  double UsagePercent = 0;
};

struct ThrottlingData {
  uint64_t NrPeriods = 0;
  uint64_t NrThrottled = 0;
  uint64_t ThrottledTime = 0;
};

struct CPU {
  cgroupfs::CPUUsage CPUUsage;
  cgroupfs::ThrottlingData ThrottlingData;
  uint64_t CPUShares = 0;
  Seam fileSystem;

  // Throttling counts from the sample, then "cpu.shares".
  Result<> FillStats(const Options& in, const StatsJSON& sample);
};

struct CPUSet {
  std::string CPUs;
  std::string Mems;
  uint64_t MemoryMigrate = 0;
  uint64_t CPUExclusive = 0;
  uint64_t MemoryExclusive = 0;
  Seam fileSystem;

  Result<> FillStats(const Options& in, const StatsJSON& sample);
};

struct BlkioStatEntry {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::string Op;
  uint64_t Value = 0;
  uint64_t Async = 0;
  uint64_t Read = 0;
  uint64_t Sync = 0;
  uint64_t Total = 0;
  uint64_t Write = 0;
};

struct BlkIO {
  std::vector<BlkioStatEntry> IoServiceBytesRecursive;
  std::vector<BlkioStatEntry> IoServicedRecursive;
  std::vector<BlkioStatEntry> IoQueuedRecursive;
  std::vector<BlkioStatEntry> IoServiceTimeRecursive;
  std::vector<BlkioStatEntry> IoWaitTimeRecursive;
  std::vector<BlkioStatEntry> IoMergedRecursive;
  std::vector<BlkioStatEntry> IoTimeRecursive;
  std::vector<BlkioStatEntry> SectorsRecursive;

  // From the sample only; never fails.
  Result<> FillStats(const Options& in, const StatsJSON& sample);
};

struct HugeTLB {
  uint64_t Usage = 0;
  uint64_t MaxUsage = 0;
  uint64_t Failcnt = 0;
};

struct HugeTLBMap {
  // Page size text ("2MB") to its counters.
  Table<std::string, HugeTLB> TLBs;
  Seam fileSystem;

  // The hugetlb.<size>.* counters of the container's folder.
  Result<> FillStats(const Options& in, const StatsJSON& sample);
};

struct MemoryData {
  uint64_t FailCount = 0;
  uint64_t Limit = 0;
  uint64_t MaxUsage = 0;
  uint64_t Usage = 0;
  double UsagePercent = 0;
};

struct Memory {
  uint64_t Cache = 0;
  MemoryData Usage;
  MemoryData SwapUsage;
  MemoryData KernelUsage;
  // Statistic name to value; names are added, never removed.
  Table<std::string, uint64_t> Stats;
  Seam fileSystem;

  Result<> FillStats(const Options& in, const StatsJSON& sample);
};

struct PIDs {
  uint64_t Current = 0;
  uint64_t Limit = 0;
};

// The memory statistics every new record starts with, each at 0.
inline constexpr std::array<std::string_view, 35> kMemoryStatNames = {"active_anon",
                                                                      "active_file",
                                                                      "inactive_anon",
                                                                      "inactive_file",
                                                                      "cache",
                                                                      "dirty",
                                                                      "swap",
                                                                      "hierarchical_memory_limit",
                                                                      "hierarchical_memsw_limit",
                                                                      "mapped_file",
                                                                      "pgfault",
                                                                      "pgmajfault",
                                                                      "pgpgin",
                                                                      "pgpgout",
                                                                      "rss",
                                                                      "rss_huge",
                                                                      "total_active_anon",
                                                                      "total_active_file",
                                                                      "total_cache",
                                                                      "total_dirty",
                                                                      "total_inactive_anon",
                                                                      "total_inactive_file",
                                                                      "total_mapped_file",
                                                                      "total_pgfault",
                                                                      "total_pgmajfault",
                                                                      "total_pgpgin",
                                                                      "total_pgpgout",
                                                                      "total_rss",
                                                                      "total_rss_huge",
                                                                      "total_swap",
                                                                      "total_unevictable",
                                                                      "total_writeback",
                                                                      "unevictable",
                                                                      "working_set",
                                                                      "writeback"};

// A new table of kMemoryStatNames, each 0.
Table<std::string, uint64_t> NewMemoryStats();

// The trimmed content of a file as an unsigned decimal number ("max" is a parse error).
Result<uint64_t> ParseIntValue(std::string_view path, const collector::fs::FileSystem& seam);
// The trimmed content of a file.
Result<std::string> ParseStrValue(std::string_view path, const collector::fs::FileSystem& seam);

}  // namespace zelk::plugins::docker::collector::statistics::cgroupfs
