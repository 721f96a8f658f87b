/*
 * Folds container samples, one step at a time, into a running average, minimum or maximum.
 * `CalcStreamAPIStats` takes the new sample and the result of the step before, sends the counters
 * through `Fold` and returns a fresh `StatsJSON`; the caller passes that back in with the next
 * step. `CalcCPUPercentStream` does the same for a CPU percentage taken from the two readings
 * inside one sample. No state is kept here between calls, so the result depends on the caller
 * counting steps from 1 and handing back the previous result.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/avgstats/avgstats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/cgroupfs/cgroupfs.h"

namespace zelk::plugins::docker::collector::avgstats {
namespace {

namespace st = statistics;
namespace value = pkg::value;
using pkg::log::Entry;

// The caller's mode is turned into this once per call, so folding dozens of counters needs no
// repeated comparison.
enum class Mode { kAvg, kMin, kMax, kOther };

Mode Which(const CalculationMode& mode) {
  if (mode == statistics::types::kAvg) return Mode::kAvg;
  if (mode == statistics::types::kMin) return Mode::kMin;
  if (mode == statistics::types::kMax) return Mode::kMax;
  // An unknown mode is not refused here; `Fold` logs it and passes the new value through.
  return Mode::kOther;
}

// A rounded mean as a count; a mean past the largest count (a value next to 2^64 rounded up in
// floating point) stays the largest count.
uint64_t ToCount(double mean) {
  const double r = std::round(mean);
  // Written as a negated test so that NaN, for which every comparison is false, also gives 0.
  if (!(r >= 0)) return 0;
  // The bound is 2^64 itself, which a double holds exactly, while the largest count does not fit
  // one. Casting a double at or above it to `uint64_t` is undefined, so the test must come first.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// `x` is the new value, `c` the result so far and `n` the step, counted from 1. `mode` is needed
// only for the log line.
uint64_t Fold(uint64_t x, uint64_t c, uint64_t n, Mode m, const CalculationMode& mode) {
  switch (m) {
    case Mode::kAvg: {
      // The running mean needs only the last result and the step: with c = 10, n = 3 and x = 16 it
      // is (10 * 2 + 16) / 3 = 12. Each step rounds to a whole count and the next builds on that,
      // so it can drift slightly from the exact mean. Counts above 2^53 also lose their lowest
      // digits in the double.
      const double nf = static_cast<double>(n);
      return ToCount((static_cast<double>(c) * (nf - 1) + static_cast<double>(x)) / nf);
    }
    case Mode::kMax:
      return n == 1 ? x : std::max(x, c);
    case Mode::kMin:
      // At the first step there is no earlier result, so `c` is ignored. Compared with an initial
      // 0, the minimum would be stuck at 0 for good.
      return n == 1 ? x : std::min(x, c);
    case Mode::kOther:
      break;
  }
  Entry().With("calculationMode", mode).Error("Unexpected calculation mode");
  return x;
}

// Entries are paired by device numbers and operation, not by position. The result follows `x`: an
// entry new in `x` keeps its value, and one found only in `c` disappears. In avg mode at step 2, a
// Read entry of 300 meeting an earlier 100 for the same device gives 200. `out` must come in
// empty, since the entries are appended to it.
void FoldBlkio(const std::vector<st::SampleBlkioEntry>& x,
               const std::vector<st::SampleBlkioEntry>& c, std::vector<st::SampleBlkioEntry>& out,
               uint64_t n, Mode m, const CalculationMode& mode) {
  if (c.empty()) {
    out = x;
    return;
  }
  out.reserve(x.size());
  for (const auto& e : x) {
    auto same = std::find_if(c.begin(), c.end(), [&](const st::SampleBlkioEntry& o) {
      return o.major == e.major && o.minor == e.minor && o.op == e.op;
    });
    out.push_back({.major = e.major,
                   .minor = e.minor,
                   .op = e.op,
                   .value = same == c.end() ? e.value : Fold(e.value, same->value, n, m, mode)});
  }
}

// The sample with its field names, for the trace lines.
value::Value Record(const char* type, std::vector<value::Field> fields) {
  return value::Record{.type_name = type, .fields = std::move(fields), .pointer = false};
}

value::Value BlkioValue(const std::vector<st::SampleBlkioEntry>& list) {
  value::List out;
  for (const auto& e : list) {
    out.push_back(
        Record("types.BlkioStatEntry",
               {{"Major", e.major}, {"Minor", e.minor}, {"Op", e.op}, {"Value", e.value}}));
  }
  return out;
}

// Used for both the current and the previous CPU reading, so the two look alike in the trace.
value::Value CPUValue(const st::SampleCPU& c) {
  value::List per;
  for (uint64_t v : c.cpu_usage.percpu_usage) per.push_back(v);
  return Record(
      "types.CPUStats",
      {{"CPUUsage",
        Record("types.CPUUsage", {{"TotalUsage", c.cpu_usage.total_usage},
                                  {"PercpuUsage", std::move(per)},
                                  {"UsageInKernelmode", c.cpu_usage.usage_in_kernelmode},
                                  {"UsageInUsermode", c.cpu_usage.usage_in_usermode}})},
       {"SystemUsage", c.system_cpu_usage},
       {"OnlineCPUs", c.online_cpus},
       {"ThrottlingData",
        Record("types.ThrottlingData", {{"Periods", c.throttling_data.periods},
                                        {"ThrottledPeriods", c.throttling_data.throttled_periods},
                                        {"ThrottledTime", c.throttling_data.throttled_time}})}});
}

// Copies every list and map of the sample into a tree of values before printing it, which is too
// costly to do for each sample; call it only when `Tracing` says so. Counters and networks come
// out sorted by name, as their maps hold them.
std::string SampleText(const StatsJSON& s) {
  value::Map stats;
  for (const auto& [k, v] : s.memory_stats.stats) stats.emplace_back(k, v);
  value::Map networks;
  for (const auto& [k, v] : s.networks) {
    networks.emplace_back(k, Record("types.NetworkStats", {{"RxBytes", v.rx_bytes},
                                                           {"RxPackets", v.rx_packets},
                                                           {"RxErrors", v.rx_errors},
                                                           {"RxDropped", v.rx_dropped},
                                                           {"TxBytes", v.tx_bytes},
                                                           {"TxPackets", v.tx_packets},
                                                           {"TxErrors", v.tx_errors},
                                                           {"TxDropped", v.tx_dropped},
                                                           {"EndpointID", v.endpoint_id},
                                                           {"InstanceID", v.instance_id}}));
  }
  const auto& b = s.blkio_stats;
  const auto& g = s.storage_stats;
  const auto& m = s.memory_stats;
  return value::SprintPlus(Record(
      "types.StatsJSON",
      {{"Read", s.read},
       {"PreRead", s.preread},
       {"PidsStats", Record("types.PidsStats",
                            {{"Current", s.pids_stats.current}, {"Limit", s.pids_stats.limit}})},
       {"BlkioStats", Record("types.BlkioStats",
                             {{"IoServiceBytesRecursive", BlkioValue(b.io_service_bytes_recursive)},
                              {"IoServicedRecursive", BlkioValue(b.io_serviced_recursive)},
                              {"IoQueuedRecursive", BlkioValue(b.io_queue_recursive)},
                              {"IoServiceTimeRecursive", BlkioValue(b.io_service_time_recursive)},
                              {"IoWaitTimeRecursive", BlkioValue(b.io_wait_time_recursive)},
                              {"IoMergedRecursive", BlkioValue(b.io_merged_recursive)},
                              {"IoTimeRecursive", BlkioValue(b.io_time_recursive)},
                              {"SectorsRecursive", BlkioValue(b.sectors_recursive)}})},
       {"NumProcs", s.num_procs},
       {"StorageStats",
        Record("types.StorageStats", {{"ReadCountNormalized", g.read_count_normalized},
                                      {"ReadSizeBytes", g.read_size_bytes},
                                      {"WriteCountNormalized", g.write_count_normalized},
                                      {"WriteSizeBytes", g.write_size_bytes}})},
       {"CPUStats", CPUValue(s.cpu_stats)},
       {"PreCPUStats", CPUValue(s.precpu_stats)},
       {"MemoryStats", Record("types.MemoryStats", {{"Usage", m.usage},
                                                    {"MaxUsage", m.max_usage},
                                                    {"Stats", std::move(stats)},
                                                    {"Failcnt", m.failcnt},
                                                    {"Limit", m.limit},
                                                    {"Commit", m.commitbytes},
                                                    {"CommitPeak", m.commitpeakbytes},
                                                    {"PrivateWorkingSet", m.privateworkingset}})},
       {"Name", s.name},
       {"ID", s.id},
       {"Networks", std::move(networks)}}));
}

bool Tracing() { return pkg::log::Default()->Enabled(pkg::log::Level::kTrace); }

}  // namespace

// The rule of `Fold` for a single number, for callers that have no whole sample.
uint64_t avgMinMax(uint64_t value, uint64_t current, uint64_t step, const CalculationMode& mode) {
  return Fold(value, current, step, Which(mode), mode);
}

// Not every field is carried over: `read`, `preread`, `name`, `id`, `num_procs` and `precpu_stats`
// are not set in the result. The process numbers, the memory limit and the count of online CPUs
// are the sample's own, not folded.
Result<StatsJSON> CalcStreamAPIStats(const StatsJSON& sample, uint64_t step,
                                     const CalculationMode& mode, StatsJSON current) {
  const Mode m = Which(mode);
  // The mean divides by the step, so 0 is refused before anything is folded. Minimum and maximum
  // do not divide and accept it.
  if (step == 0 && m == Mode::kAvg) {
    return Failf("could not calc avg api stats because stats counter is {}", step);
  }
  // Asked once and kept, so the lines before and after the calculation appear together or not at
  // all.
  const bool tracing = Tracing();
  if (tracing) {
    Entry().With("step", step).Tracef("Caluculating {} of APIStats", mode);
    Entry().With("newStats", SampleText(sample)).Trace("New Stats");
    Entry().With("currentStats", SampleText(current)).Trace("Current (previous calculated) stats");
  }
  const uint64_t n = step;
  auto fold = [&](uint64_t x, uint64_t c) { return Fold(x, c, n, m, mode); };

  StatsJSON out;
  const auto& xc = sample.cpu_stats;
  const auto& cc = current.cpu_stats;
  auto& oc = out.cpu_stats;
  oc.cpu_usage.total_usage = fold(xc.cpu_usage.total_usage, cc.cpu_usage.total_usage);
  oc.cpu_usage.usage_in_kernelmode =
      fold(xc.cpu_usage.usage_in_kernelmode, cc.cpu_usage.usage_in_kernelmode);
  oc.cpu_usage.usage_in_usermode =
      fold(xc.cpu_usage.usage_in_usermode, cc.cpu_usage.usage_in_usermode);
  oc.system_cpu_usage = fold(xc.system_cpu_usage, cc.system_cpu_usage);
  oc.throttling_data.periods = fold(xc.throttling_data.periods, cc.throttling_data.periods);
  oc.throttling_data.throttled_periods =
      fold(xc.throttling_data.throttled_periods, cc.throttling_data.throttled_periods);
  oc.throttling_data.throttled_time =
      fold(xc.throttling_data.throttled_time, cc.throttling_data.throttled_time);
  const auto& xp = xc.cpu_usage.percpu_usage;
  const auto& cp = cc.cpu_usage.percpu_usage;
  // CPUs are paired by index, and the result is as long as the new list. In avg mode at step 2,
  // {10, 20, 30} against {6, 8} gives {8, 14, 30}: the third CPU has no earlier value and starts
  // with its own.
  if (cp.empty()) {
    oc.cpu_usage.percpu_usage = xp;
  } else {
    oc.cpu_usage.percpu_usage.reserve(xp.size());
    for (size_t i = 0; i < xp.size(); ++i) {
      oc.cpu_usage.percpu_usage.push_back(i < cp.size() ? fold(xp[i], cp[i]) : xp[i]);
    }
  }
  oc.online_cpus = xc.online_cpus;

  const auto& xm = sample.memory_stats;
  const auto& cm = current.memory_stats;
  auto& om = out.memory_stats;
  om.usage = fold(xm.usage, cm.usage);
  om.max_usage = fold(xm.max_usage, cm.max_usage);
  om.failcnt = fold(xm.failcnt, cm.failcnt);
  om.commitbytes = fold(xm.commitbytes, cm.commitbytes);
  om.commitpeakbytes = fold(xm.commitpeakbytes, cm.commitpeakbytes);
  om.privateworkingset = fold(xm.privateworkingset, cm.privateworkingset);
  om.limit = xm.limit;
  // With no earlier counters the whole map is copied, whatever its names. Later steps keep only
  // the names in `kMemoryStatNames` that the sample has, so a counter outside that list does not
  // live past the first copy.
  if (cm.stats.empty()) {
    om.stats = xm.stats;
  } else {
    for (std::string_view name : statistics::cgroupfs::kMemoryStatNames) {
      auto x = xm.stats.find(std::string(name));
      if (x == xm.stats.end()) continue;
      auto c = cm.stats.find(x->first);
      // The end is only a hint for where to insert: the order of the name list affects speed, not
      // the result.
      om.stats.emplace_hint(om.stats.end(), x->first,
                            c == cm.stats.end() ? x->second : fold(x->second, c->second));
    }
  }

  const auto& xs = sample.storage_stats;
  const auto& cs = current.storage_stats;
  // Designated initializers must follow the order in which the struct declares its fields.
  out.storage_stats = {
      .read_count_normalized = fold(xs.read_count_normalized, cs.read_count_normalized),
      .read_size_bytes = fold(xs.read_size_bytes, cs.read_size_bytes),
      .write_count_normalized = fold(xs.write_count_normalized, cs.write_count_normalized),
      .write_size_bytes = fold(xs.write_size_bytes, cs.write_size_bytes)};
  out.pids_stats = sample.pids_stats;

  const auto& xb = sample.blkio_stats;
  const auto& cb = current.blkio_stats;
  auto& ob = out.blkio_stats;
  FoldBlkio(xb.io_service_bytes_recursive, cb.io_service_bytes_recursive,
            ob.io_service_bytes_recursive, n, m, mode);
  FoldBlkio(xb.io_serviced_recursive, cb.io_serviced_recursive, ob.io_serviced_recursive, n, m,
            mode);
  FoldBlkio(xb.io_queue_recursive, cb.io_queue_recursive, ob.io_queue_recursive, n, m, mode);
  FoldBlkio(xb.io_service_time_recursive, cb.io_service_time_recursive,
            ob.io_service_time_recursive, n, m, mode);
  FoldBlkio(xb.io_wait_time_recursive, cb.io_wait_time_recursive, ob.io_wait_time_recursive, n, m,
            mode);
  FoldBlkio(xb.io_merged_recursive, cb.io_merged_recursive, ob.io_merged_recursive, n, m, mode);
  FoldBlkio(xb.io_time_recursive, cb.io_time_recursive, ob.io_time_recursive, n, m, mode);
  FoldBlkio(xb.sectors_recursive, cb.sectors_recursive, ob.sectors_recursive, n, m, mode);

  // Networks are paired by name. One that is new in the sample is copied whole, its ids included;
  // one present on both sides gets folded counters and empty ids; one gone from the sample drops
  // out of the result.
  if (current.networks.empty()) {
    out.networks = sample.networks;
  } else {
    for (const auto& [name, x] : sample.networks) {
      auto c = current.networks.find(name);
      if (c == current.networks.end()) {
        out.networks.emplace_hint(out.networks.end(), name, x);
        continue;
      }
      const auto& cn = c->second;
      out.networks.emplace_hint(out.networks.end(), name,
                                st::SampleNetwork{.rx_bytes = fold(x.rx_bytes, cn.rx_bytes),
                                                  .rx_packets = fold(x.rx_packets, cn.rx_packets),
                                                  .rx_errors = fold(x.rx_errors, cn.rx_errors),
                                                  .rx_dropped = fold(x.rx_dropped, cn.rx_dropped),
                                                  .tx_bytes = fold(x.tx_bytes, cn.tx_bytes),
                                                  .tx_packets = fold(x.tx_packets, cn.tx_packets),
                                                  .tx_errors = fold(x.tx_errors, cn.tx_errors),
                                                  .tx_dropped = fold(x.tx_dropped, cn.tx_dropped),
                                                  .endpoint_id = {},
                                                  .instance_id = {}});
    }
  }
  if (tracing) Entry().With("ns", SampleText(out)).Trace("AvgStats calculated in this step");
  return out;
}

// Works on the sample as it was read, because it needs `precpu_stats`, which the result of
// `CalcStreamAPIStats` does not carry over.
double CalcCPUPercentStream(const StatsJSON& sample, uint64_t step, const CalculationMode& mode,
                            double current) {
  const auto& now = sample.cpu_stats;
  const auto& before = sample.precpu_stats;
  // Converted before subtracting: a counter that went backwards gives a negative difference
  // instead of wrapping to a huge unsigned one.
  const double cpu_delta = static_cast<double>(now.cpu_usage.total_usage) -
                           static_cast<double>(before.cpu_usage.total_usage);
  const double system_delta =
      static_cast<double>(now.system_cpu_usage) - static_cast<double>(before.system_cpu_usage);
  double cpus = now.online_cpus;
  // Falls back to the length of the per-CPU list when the sample gives no CPU count. If that is
  // empty too, the percentage is 0.
  if (cpus == 0) cpus = static_cast<double>(now.cpu_usage.percpu_usage.size());
  double percent = 0;
  // The share of system time is scaled by the number of CPUs, so full use of four is 400. A CPU
  // difference of 200 over a system difference of 1000 with 4 CPUs gives 80. If either difference
  // is zero or negative the result stays 0, which also keeps the division from meeting a zero.
  if (system_delta > 0 && cpu_delta > 0) percent = cpu_delta / system_delta * cpus * 100;
  const double n = static_cast<double>(step);
  // Only the average is rounded to a whole number: 80 at step 2 after 60 gives 70. Minimum and
  // maximum keep their fraction, and an unknown mode returns the new percentage without a log
  // line.
  switch (Which(mode)) {
    case Mode::kAvg:
      // Steps count from 1; a step 0 would divide by zero.
      return step == 0 ? std::round(percent) : std::round((percent + (n - 1) * current) / n);
    case Mode::kMax:
      return step == 1 ? percent : std::max(percent, current);
    case Mode::kMin:
      return step == 1 ? percent : std::min(percent, current);
    case Mode::kOther:
      break;
  }
  return percent;
}

}  // namespace zelk::plugins::docker::collector::avgstats
