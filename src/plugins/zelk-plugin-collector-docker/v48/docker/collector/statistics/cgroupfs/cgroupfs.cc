/*
 * Turns an Engine API sample and small one-value cgroup files into the figures of a record. A
 * value read from a file takes one path: FileIn builds its name, SeamOf picks the file system, and
 * ParseIntValue or ParseStrValue reads, trims and converts. Errors go straight back to the caller,
 * and how much of the record is new by then depends on the order of the steps in each FillStats,
 * so reordering them changes behaviour. The `TLBs` and `Stats` tables are made on first use and
 * updated in place afterwards.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/cgroupfs/cgroupfs.h"

#include <map>
#include <utility>

#include "pkg/stringutils/stringutils.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/units.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/parse.h"

namespace zelk::plugins::docker::collector::statistics::cgroupfs {
namespace {

using collector::fs::FileSystem;

// A record made without the constructor has no seam; it reads the host then.
const FileSystem& SeamOf(const Seam& seam) {
  // The reference owns nothing. With a seam set it relies on the record's pointer, so callers use
  // it within one FillStats.
  return seam ? *seam : *collector::fs::StdLib::Shared();
}

// Joins with a single slash and tidies nothing: "/a" and "cpu.shares" give "/a/cpu.shares", and an
// empty `CGroupPath` gives "/cpu.shares".
std::string FileIn(const Options& in, std::string_view name) {
  std::string path;
  path.reserve(in.CGroupPath.size() + 1 + name.size());
  path.append(in.CGroupPath).append("/").append(name);
  return path;
}

// Keeps order and duplicates. Only the four fields set here come from the sample; Async, Read,
// Sync, Total and Write stay 0, as the operation is told by `Op`.
std::vector<BlkioStatEntry> Entries(const std::vector<SampleBlkioEntry>& sample) {
  std::vector<BlkioStatEntry> out;
  out.reserve(sample.size());
  for (const auto& e : sample) {
    BlkioStatEntry entry;
    entry.Major = e.major;
    entry.Minor = e.minor;
    entry.Op = e.op;
    entry.Value = e.value;
    out.push_back(std::move(entry));
  }
  return out;
}

// memory.<kind>.usage_in_bytes, max_usage_in_bytes, failcnt and limit_in_bytes; the first failure
// stops the reading with what was read so far.
Result<> ReadMemoryData(const Options& in, const FileSystem& seam, std::string_view kind,
                        cgroupfs::MemoryData& out) {
  // Clearing first means that a failure leaves zeros in the fields not reached, not figures from
  // an earlier fill.
  out = cgroupfs::MemoryData{};
  const std::string prefix = "memory." + std::string(kind) + ".";
  // The order of this table is the reading order: a failure at `failcnt` leaves Usage and MaxUsage
  // set, and FailCount, Limit and the percent at 0.
  struct File {
    std::string_view name;
    uint64_t* target;
  } files[] = {{"usage_in_bytes", &out.Usage},
               {"max_usage_in_bytes", &out.MaxUsage},
               {"failcnt", &out.FailCount},
               {"limit_in_bytes", &out.Limit}};
  for (const File& f : files) {
    auto v = ParseIntValue(FileIn(in, prefix + std::string(f.name)), seam);
    if (!v) return Fail(v.error());
    *f.target = *v;
  }
  // Reached only when all four values were read. 600 of 1200 gives 50; the casts come before the
  // division, which would give 0 in integers. With a limit of 0 the percent keeps the 0 from the
  // reset.
  if (out.Limit != 0) {
    out.UsagePercent = static_cast<double>(out.Usage) / static_cast<double>(out.Limit) * 100;
  }
  return {};
}

// Removes `minus` from `value`, stopping at 0.
uint64_t Less(uint64_t value, uint64_t minus) { return value > minus ? value - minus : 0; }

}  // namespace

// Each call makes a separate table, so records share statistics only when one table handle is
// copied to another.
Table<std::string, uint64_t> NewMemoryStats() {
  auto stats = MakeTable<std::string, uint64_t>();
  for (std::string_view name : kMemoryStatNames) stats->emplace(std::string(name), 0);
  return stats;
}

// A read error is handed on, so callers can still recognise a missing file. "\t42 \n" gives 42,
// while an empty file, "-1" or a number beyond 64 bits is an error.
Result<uint64_t> ParseIntValue(std::string_view path, const FileSystem& seam) {
  auto text = seam.ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseUint(pkg::stringutils::TrimSpace(*text));
}

Result<std::string> ParseStrValue(std::string_view path, const FileSystem& seam) {
  auto text = seam.ReadFile(path);
  if (!text) return Fail(text.error());
  return std::string(pkg::stringutils::TrimSpace(*text));
}

// The sample's counts are stored before the file is read: without cpu.shares they are still
// renewed, and `CPUShares` keeps its earlier value. `CPUUsage` is not touched.
Result<> CPU::FillStats(const Options& in, const StatsJSON& sample) {
  const auto& t = sample.cpu_stats.throttling_data;
  ThrottlingData.NrPeriods = t.periods;
  ThrottlingData.NrThrottled = t.throttled_periods;
  ThrottlingData.ThrottledTime = t.throttled_time;
  auto shares = ParseIntValue(FileIn(in, "cpu.shares"), SeamOf(fileSystem));
  if (!shares) return Fail(shares.error());
  CPUShares = *shares;
  return {};
}

// Reads in a fixed order and stops at the first failure. If cpuset.memory_migrate cannot be
// parsed, `MemoryMigrate` becomes 0, while `CPUExclusive` and `MemoryExclusive` keep what the last
// fill gave them.
Result<> CPUSet::FillStats(const Options& in, const StatsJSON&) {
  const FileSystem& seam = SeamOf(fileSystem);
  // Each value is stored before its error is looked at: a failed read leaves "" or 0 behind.
  auto text = [&](std::string_view name, std::string& target) -> Result<> {
    auto v = ParseStrValue(FileIn(in, name), seam);
    target = v ? std::move(*v) : std::string();
    if (!v) return Fail(v.error());
    return {};
  };
  auto number = [&](std::string_view name, uint64_t& target) -> Result<> {
    auto v = ParseIntValue(FileIn(in, name), seam);
    target = v ? *v : 0;
    if (!v) return Fail(v.error());
    return {};
  };
  if (auto ok = text("cpuset.cpus", CPUs); !ok) return ok;
  if (auto ok = text("cpuset.mems", Mems); !ok) return ok;
  if (auto ok = number("cpuset.memory_migrate", MemoryMigrate); !ok) return ok;
  if (auto ok = number("cpuset.cpu_exclusive", CPUExclusive); !ok) return ok;
  return number("cpuset.mem_exclusive", MemoryExclusive);
}

// Each list is replaced whole, so entries do not pile up over repeated fills, and a list that is
// empty in the sample empties the record's.
Result<> BlkIO::FillStats(const Options&, const StatsJSON& sample) {
  const SampleBlkio& b = sample.blkio_stats;
  IoServiceBytesRecursive = Entries(b.io_service_bytes_recursive);
  IoServicedRecursive = Entries(b.io_serviced_recursive);
  IoQueuedRecursive = Entries(b.io_queue_recursive);
  IoServiceTimeRecursive = Entries(b.io_service_time_recursive);
  IoWaitTimeRecursive = Entries(b.io_wait_time_recursive);
  IoMergedRecursive = Entries(b.io_merged_recursive);
  IoTimeRecursive = Entries(b.io_time_recursive);
  SectorsRecursive = Entries(b.sectors_recursive);
  return {};
}

Result<> HugeTLBMap::FillStats(const Options& in, const StatsJSON&) {
  // Made before the folder is read, so the table exists even when the reading fails. An existing
  // table is kept, and sizes no longer found in the folder stay in it.
  if (!TLBs) TLBs = MakeTable<std::string, HugeTLB>();
  const FileSystem& seam = SeamOf(fileSystem);
  // The counters (hugetlb.<size>.<counter>) lie in the container's own folder beside the
  // controller's other files (cgroup.procs, tasks, ...), which are no counters and are skipped.
  auto entries = seam.ReadDir(in.CGroupPath);
  if (!entries) return Fail(entries.error());
  // Normalised size to the size text the files are named with.
  std::map<std::string, std::string> sizes;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with("hugetlb.")) continue;
    name.remove_prefix(8);
    // After the prefix, "2048kB.failcnt" is left, and the text up to the first dot is the size. A
    // name without a second dot, or with nothing before it, carries no size.
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view size_text = name.substr(0, dot);
    auto bytes = statistics::fs::ParseSize(size_text);
    if (!bytes) continue;
    // Several files name the same size; emplace keeps the first, so each size is read once.
    // "2048kB" is stored under "2MB", but its own spelling is kept because the file names need it.
    sizes.emplace(statistics::fs::FormatSize(*bytes), std::string(size_text));
  }
  for (const auto& [size, named] : sizes) {
    // Enters the table only after all three counters were read, so a failure never leaves a
    // half-filled size there.
    HugeTLB tlb;
    struct File {
      std::string_view name;
      uint64_t* target;
    } files[] = {{"usage_in_bytes", &tlb.Usage},
                 {"max_usage_in_bytes", &tlb.MaxUsage},
                 {"failcnt", &tlb.Failcnt}};
    for (const File& f : files) {
      auto v = ParseIntValue(FileIn(in, "hugetlb." + named + "." + std::string(f.name)), seam);
      if (!v) return Fail(v.error());
      *f.target = *v;
    }
    (*TLBs)[size] = tlb;
  }
  return {};
}

// All that comes from the sample is in place before the first file is opened, so a failed read
// affects only the swap and kernel figures.
Result<> Memory::FillStats(const Options& in, const StatsJSON& sample) {
  if (!Stats) Stats = NewMemoryStats();
  const SampleMemory& m = sample.memory_stats;
  // Merged, not replaced: a name the sample lacks keeps its last value, and copies of the record
  // that share the table see the change.
  for (const auto& [name, value] : m.stats) (*Stats)[name] = value;
  auto cache = Stats->find("cache");
  Cache = cache == Stats->end() ? 0 : cache->second;

  // Usage less the inactive anonymous and file pages, taken from the merged table. Each step stops
  // at 0, since unsigned numbers would wrap: 1000 - 300 = 700, then 700 - 900 gives 0. If the
  // table has no total_inactive_anon at all, the result is 0.
  uint64_t working_set = 0;
  if (auto anon = Stats->find("total_inactive_anon"); anon != Stats->end()) {
    working_set = Less(m.usage, anon->second);
    if (auto file = Stats->find("total_inactive_file"); file != Stats->end()) {
      working_set = Less(working_set, file->second);
    }
  }
  (*Stats)["working_set"] = working_set;

  Usage.FailCount = m.failcnt;
  Usage.Limit = m.limit;
  Usage.MaxUsage = m.max_usage;
  Usage.Usage = m.usage;
  // `Usage` is not reset beforehand, so a limit of 0 leaves the percent of the previous fill.
  if (m.limit != 0) {
    Usage.UsagePercent = static_cast<double>(m.usage) / static_cast<double>(m.limit) * 100;
  }

  const FileSystem& seam = SeamOf(fileSystem);
  // Without swap accounting there are no memsw files: the swap figures stay 0 and the kernel
  // memory is not read.
  if (auto ok = ReadMemoryData(in, seam, "memsw", SwapUsage); !ok) return ok;
  // `KernelUsage` is cleared only inside this call, so after a failed swap read it still holds its
  // earlier figures, not zeros.
  return ReadMemoryData(in, seam, "kmem", KernelUsage);
}

}  // namespace zelk::plugins::docker::collector::statistics::cgroupfs
