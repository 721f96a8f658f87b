#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/metrics/metrics.h"

#include <array>
#include <cstdint>
#include <utility>

#include "pkg/docker/docker.h"
#include "pkg/stringutils/unicode_case.h"
#include "zelk-nvutils/metrics/metrics.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::docker::collector::metrics {

namespace {

using statistics::types::Statistics;

// Modifiers hold no state of their own, so every record shares one per unit and per type.
struct Modifiers {
  plugin::Modifier gauge = plugin::MetricTypeGauge();
  plugin::Modifier sum = plugin::MetricTypeSum();
  plugin::Modifier ns = plugin::MetricUnit("ns");
  plugin::Modifier ms = plugin::MetricUnit("ms");
  plugin::Modifier bytes = plugin::MetricUnit("B");
  plugin::Modifier percent = plugin::MetricUnit("%");
};

const Modifiers& Mod() {
  static const Modifiers modifiers;
  return modifiers;
}

// Builds the records of one group of one container: every name is "/docker/<id>/<group>/"
// followed by the metric's own part.
class Emitter {
 public:
  Emitter(std::string_view id, std::string_view group, const TagTable& tags, size_t expected)
      : tags_(tags) {
    prefix_.reserve(id.size() + group.size() + 10);
    prefix_.append("/docker/").append(id).append("/").append(group).append("/");
    out_.reserve(expected);
  }

  // `rest` followed by `suffix` (glued, not an element of its own).
  void Add(std::string_view rest, std::string_view suffix, plugin::MetricValue value,
           const plugin::Modifier& unit, const plugin::Modifier& type) {
    AddWithTags(rest, suffix, std::move(value), unit, type, tags_);
  }

  void AddWithTags(std::string_view rest, std::string_view suffix, plugin::MetricValue value,
                   const plugin::Modifier& unit, const plugin::Modifier& type, TagTable tags) {
    std::string ns;
    ns.reserve(prefix_.size() + rest.size() + suffix.size());
    ns.append(prefix_).append(rest).append(suffix);
    out_.push_back(MetricInfo{.MetricNs = std::move(ns),
                              .Value = std::move(value),
                              .Tags = std::move(tags),
                              .Unit = unit,
                              .Type = type});
  }

  const TagTable& tags() const { return tags_; }
  std::vector<MetricInfo> Take() { return std::move(out_); }

 private:
  std::string prefix_;
  const TagTable& tags_;
  std::vector<MetricInfo> out_;
};

const plugin::Modifier kNoUnit = nullptr;

// The memory statistics emitted, in their order; the first 27 are bytes, the rest counts.
constexpr std::array<std::string_view, 35> kMemoryStats = {
    "active_anon",
    "active_file",
    "cache",
    "dirty",
    "hierarchical_memory_limit",
    "hierarchical_memsw_limit",
    "inactive_anon",
    "inactive_file",
    "mapped_file",
    "rss",
    "rss_huge",
    "swap",
    "total_active_anon",
    "total_active_file",
    "total_cache",
    "total_dirty",
    "total_inactive_anon",
    "total_inactive_file",
    "total_mapped_file",
    "total_rss",
    "total_rss_huge",
    "total_swap",
    "total_unevictable",
    "total_writeback",
    "unevictable",
    "working_set",
    "writeback",
    "pgfault",
    "pgmajfault",
    "pgpgin",
    "pgpgout",
    "total_pgfault",
    "total_pgmajfault",
    "total_pgpgin",
    "total_pgpgout",
};
constexpr size_t kMemoryByteStats = 27;

void AddTCP(Emitter& e, std::string_view family, const statistics::network::TCPStat& s) {
  const auto& m = Mod();
  const std::pair<std::string_view, uint64_t> states[] = {
      {"established", s.Established},
      {"syn_sent", s.SynSent},
      {"syn_recv", s.SynRecv},
      {"fin_wait1", s.FinWait1},
      {"fin_wait2", s.FinWait2},
      {"time_wait", s.TimeWait},
      {"close", s.Close},
      {"close_wait", s.CloseWait},
      {"last_ack", s.LastAck},
      {"listen", s.Listen},
      {"closing", s.Closing},
  };
  std::string name;
  for (const auto& [state, value] : states) {
    name.assign(family).append("/").append(state);
    e.Add(name, "", value, kNoUnit, m.gauge);
  }
}

}  // namespace

std::vector<MetricInfo> ProcessBlkio(std::string_view id, std::string_view suffix,
                                     const TagTable& tags, const Statistics& stats) {
  const auto& m = Mod();
  const auto& b = stats.BlkIO;
  const struct {
    std::string_view kind;
    const std::vector<statistics::cgroupfs::BlkioStatEntry>& entries;
    const plugin::Modifier& unit;
  } kinds[] = {
      {"io_service_bytes_recursive", b.IoServiceBytesRecursive, m.bytes},
      // The serviced counts carry "B" as well; stored series and dashboards know them so.
      {"io_serviced_recursive", b.IoServicedRecursive, m.bytes},
      {"io_queue_recursive", b.IoQueuedRecursive, kNoUnit},
      {"io_service_time_recursive", b.IoServiceTimeRecursive, m.ns},
      {"io_wait_time_recursive", b.IoWaitTimeRecursive, m.ns},
      {"io_merged_recursive", b.IoMergedRecursive, kNoUnit},
      {"io_time_recursive", b.IoTimeRecursive, m.ns},
      {"sectors_recursive", b.SectorsRecursive, kNoUnit},
  };
  size_t count = 0;
  for (const auto& k : kinds) count += k.entries.size();
  Emitter e(id, "blkio", tags, count);
  std::string name;
  for (const auto& k : kinds) {
    for (const auto& entry : k.entries) {
      // Each entry names its own device, so it gets a table of its own.
      auto own = tags ? std::make_shared<std::map<std::string, std::string>>(*tags)
                      : std::make_shared<std::map<std::string, std::string>>();
      (*own)["major"] = std::to_string(entry.Major);
      (*own)["minor"] = std::to_string(entry.Minor);
      name.assign(k.kind).append("/").append(pkg::stringutils::ToLowerUnicode(entry.Op));
      e.AddWithTags(name, suffix, entry.Value, k.unit, m.sum, std::move(own));
    }
  }
  return e.Take();
}

std::vector<MetricInfo> ProcessConnection(std::string_view id, const TagTable& tags,
                                          const Statistics& stats) {
  Emitter e(id, "connection", tags, 22);
  AddTCP(e, "tcp", stats.Connection.TCP);
  AddTCP(e, "tcp6", stats.Connection.TCP6);
  return e.Take();
}

std::vector<MetricInfo> ProcessCPU(std::string_view id, std::string_view suffix,
                                   const TagTable& tags, const Statistics& stats) {
  const auto& m = Mod();
  const auto& cpu = stats.CPU;
  const auto& usage = cpu.CPUUsage;
  Emitter e(id, "cpu", tags, 8 + usage.PerCPU.size());
  e.Add("cpu_usage/total", suffix, usage.Total, m.ns, m.sum);
  e.Add("cpu_usage/kernel_mode", suffix, usage.KernelMode, m.ns, m.sum);
  e.Add("cpu_usage/user_mode", suffix, usage.UserMode, m.ns, m.sum);
  e.Add("cpu_usage/usage_percent", suffix, usage.UsagePercent, m.percent, m.gauge);
  // The suffix goes on per_cpu, before the CPU's number.
  std::string per_cpu("cpu_usage/per_cpu");
  per_cpu.append(suffix).append("/");
  const size_t base = per_cpu.size();
  for (size_t n = 0; n < usage.PerCPU.size(); ++n) {
    per_cpu.resize(base);
    per_cpu.append(std::to_string(n));
    e.Add(per_cpu, "", usage.PerCPU[n], m.ns, m.sum);
  }
  e.Add("cpu_shares", "", cpu.CPUShares, kNoUnit, m.gauge);
  e.Add("throttling_data/nr_periods", suffix, cpu.ThrottlingData.NrPeriods, kNoUnit, m.sum);
  e.Add("throttling_data/nr_throttled", suffix, cpu.ThrottlingData.NrThrottled, kNoUnit, m.sum);
  e.Add("throttling_data/throttled_time", suffix, cpu.ThrottlingData.ThrottledTime, m.ns, m.sum);
  return e.Take();
}

std::vector<MetricInfo> ProcessCPUSet(std::string_view id, const TagTable& tags,
                                      const Statistics& stats) {
  const auto& m = Mod();
  const auto& set = stats.CPUSet;
  Emitter e(id, "cpuset", tags, 5);
  e.Add("cpus", "", set.CPUs, kNoUnit, m.gauge);
  e.Add("mems", "", set.Mems, kNoUnit, m.gauge);
  e.Add("memory_migrate", "", set.MemoryMigrate, kNoUnit, m.gauge);
  e.Add("cpu_exclusive", "", set.CPUExclusive, kNoUnit, m.gauge);
  e.Add("memory_exclusive", "", set.MemoryExclusive, kNoUnit, m.gauge);
  return e.Take();
}

std::vector<MetricInfo> ProcessFileSystem(std::string_view id, const TagTable& tags,
                                          const Statistics& stats) {
  const auto& m = Mod();
  const auto& table = stats.Filesystem.FsInterfaces;
  Emitter e(id, "filesystem", tags, table ? table->size() * 18 : 0);
  if (!table) return e.Take();
  std::string name;
  for (const auto& [dev, fs] : *table) {
    const std::tuple<std::string_view, plugin::MetricValue, const plugin::Modifier&,
                     const plugin::Modifier&>
        rows[] = {
            {"device_name", fs.Device, kNoUnit, m.gauge},
            {"type", fs.Type, kNoUnit, m.gauge},
            {"capacity", fs.Limit, m.bytes, m.gauge},
            {"usage", fs.Usage, m.bytes, m.gauge},
            {"base_usage", fs.BaseUsage, m.bytes, m.gauge},
            {"available", fs.Available, m.bytes, m.gauge},
            {"inodes_free", fs.InodesFree, kNoUnit, m.gauge},
            {"reads_completed", fs.ReadsCompleted, kNoUnit, m.sum},
            {"reads_merged", fs.ReadsMerged, kNoUnit, m.sum},
            {"sectors_read", fs.SectorsRead, kNoUnit, m.sum},
            {"read_time", fs.ReadTime, m.ms, m.sum},
            {"writes_completed", fs.WritesCompleted, kNoUnit, m.sum},
            {"writes_merged", fs.WritesMerged, kNoUnit, m.sum},
            {"sectors_written", fs.SectorsWritten, kNoUnit, m.sum},
            {"write_time", fs.WriteTime, m.ms, m.sum},
            {"io_in_progress", fs.IoInProgress, kNoUnit, m.gauge},
            {"io_time", fs.IoTime, m.ms, m.sum},
            {"weighted_io_time", fs.WeightedIoTime, m.ms, m.sum},
        };
    for (const auto& [last, value, unit, type] : rows) {
      name.assign(dev).append("/").append(last);
      e.Add(name, "", value, unit, type);
    }
  }
  return e.Take();
}

std::vector<MetricInfo> ProcessHugetlb(std::string_view id, const TagTable& tags,
                                       const Statistics& stats) {
  const auto& m = Mod();
  const auto& table = stats.HugeTLB.TLBs;
  Emitter e(id, "hugetlb", tags, table ? table->size() * 3 : 0);
  if (!table) return e.Take();
  std::string name;
  for (const auto& [size, tlb] : *table) {
    name.assign(size).append("/usage");
    e.Add(name, "", tlb.Usage, m.bytes, m.gauge);
    name.assign(size).append("/max_usage");
    e.Add(name, "", tlb.MaxUsage, m.bytes, m.gauge);
    name.assign(size).append("/failcnt");
    e.Add(name, "", tlb.Failcnt, kNoUnit, m.sum);
  }
  return e.Take();
}

std::vector<MetricInfo> ProcessMemory(std::string_view id, std::string_view suffix,
                                      const TagTable& tags, const Statistics& stats) {
  const auto& m = Mod();
  const auto& mem = stats.Memory;
  Emitter e(id, "memory", tags, kMemoryStats.size() + 16);
  if (mem.Stats) {
    std::string name;
    for (size_t i = 0; i < kMemoryStats.size(); ++i) {
      auto it = mem.Stats->find(std::string(kMemoryStats[i]));
      if (it == mem.Stats->end()) continue;
      name.assign("statistics/").append(kMemoryStats[i]);
      if (i < kMemoryByteStats) {
        e.Add(name, suffix, it->second, m.bytes, m.gauge);
      } else {
        e.Add(name, suffix, it->second, kNoUnit, m.sum);
      }
    }
  }
  e.Add("cache", suffix, mem.Cache, m.bytes, m.sum);
  e.Add("usage/failcnt", suffix, mem.Usage.FailCount, kNoUnit, m.sum);
  e.Add("usage/limit", suffix, mem.Usage.Limit, m.bytes, m.gauge);
  e.Add("usage/max_usage", suffix, mem.Usage.MaxUsage, m.bytes, m.gauge);
  e.Add("usage/usage", suffix, mem.Usage.Usage, m.bytes, m.gauge);
  e.Add("usage/usage_percent", suffix, mem.Usage.UsagePercent, m.percent, m.gauge);
  // Swap and kernel use take no suffix.
  for (const auto& [group, data] :
       {std::pair<std::string_view, const statistics::cgroupfs::MemoryData&>{"swap_usage/",
                                                                             mem.SwapUsage},
        std::pair<std::string_view, const statistics::cgroupfs::MemoryData&>{"kernel_usage/",
                                                                             mem.KernelUsage}}) {
    std::string name(group);
    const size_t base = name.size();
    auto at = [&](std::string_view last) -> const std::string& {
      name.resize(base);
      name.append(last);
      return name;
    };
    e.Add(at("failcnt"), "", data.FailCount, kNoUnit, m.sum);
    e.Add(at("limit"), "", data.Limit, m.bytes, m.gauge);
    e.Add(at("max_usage"), "", data.MaxUsage, m.bytes, m.gauge);
    e.Add(at("usage"), "", data.Usage, m.bytes, m.gauge);
    e.Add(at("usage_percent"), "", data.UsagePercent, m.percent, m.gauge);
  }
  return e.Take();
}

std::vector<MetricInfo> ProcessNetwork(std::string_view id, std::string_view suffix,
                                       const TagTable& tags, const Statistics& stats) {
  const auto& m = Mod();
  const auto& list = stats.Network.Interfaces;
  Emitter e(id, "network", tags, list.size() * 8);
  std::string name;
  for (const auto& iface : list) {
    const std::tuple<std::string_view, uint64_t, const plugin::Modifier&> rows[] = {
        {"/rx_bytes", iface.RxBytes, m.bytes},   {"/rx_packets", iface.RxPackets, kNoUnit},
        {"/rx_errors", iface.RxErrors, kNoUnit}, {"/rx_dropped", iface.RxDropped, kNoUnit},
        {"/tx_bytes", iface.TxBytes, m.bytes},   {"/tx_packets", iface.TxPackets, kNoUnit},
        {"/tx_errors", iface.TxErrors, kNoUnit}, {"/tx_dropped", iface.TxDropped, kNoUnit},
    };
    for (const auto& [last, value, unit] : rows) {
      name.assign(iface.Name).append(last);
      e.Add(name, suffix, value, unit, m.sum);
    }
  }
  return e.Take();
}

std::vector<MetricInfo> ProcessPids(std::string_view id, const TagTable& tags,
                                    const Statistics& stats) {
  const auto& m = Mod();
  Emitter e(id, "pids", tags, 2);
  e.Add("current", "", stats.PIDs.Current, kNoUnit, m.gauge);
  e.Add("limit", "", stats.PIDs.Limit, kNoUnit, m.gauge);
  return e.Take();
}

std::vector<MetricInfo> ProcessSpec(std::string_view id,
                                    const pkg::docker::ContainerJSON& inspection,
                                    const TagTable& tags) {
  const auto& m = Mod();
  Emitter e(id, "spec", tags, 2);
  if (!tags) return e.Take();
  auto& table = *tags;
  table["image_name"] = Sanitize(inspection.Image);
  table["status"] = inspection.State.Status;
  table["creation_time"] = inspection.Created;
  // Labels come last, so a label may replace one of the three.
  if (inspection.Config) {
    for (const auto& [name, value] : inspection.Config->Labels) table[name] = value;
  }
  if (inspection.SizeRw) e.Add("size_rw", "", *inspection.SizeRw, m.bytes, m.sum);
  if (inspection.SizeRootFs) e.Add("size_root_fs", "", *inspection.SizeRootFs, m.bytes, m.sum);
  return e.Take();
}

std::string Sanitize(std::string_view text) { return nvutils::metrics::Sanitize(text, "_"); }

}  // namespace zelk::plugins::docker::collector::metrics
