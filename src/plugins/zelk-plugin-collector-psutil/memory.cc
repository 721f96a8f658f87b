/*
 * Turns the host reader's load, memory and swap figures into metrics under three prefixes. Each
 * collecting function first asks the context whether its prefix is wanted, then reads, and adds
 * metrics only after its error checks have passed. The definition and example functions build the
 * same names from the tables at the top, while the collecting functions spell most suffixes out
 * themselves, so a renamed or added metric has to be changed in both places.
 */
#include "plugins/zelk-plugin-collector-psutil/memory.h"

#include <limits>

#include <fmt/format.h>

#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::psutil {
namespace {

constexpr char kLoadPrefix[] = "/system/load";
constexpr char kMemPrefix[] = "/system/mem";
constexpr char kSwapPrefix[] = "/system/swap";
// Runs in parallel with the two suffix arrays and with the loads array in loadAvg: index 1 stands
// for "/5", "/5_rel" and load5. A new entry needs its counterpart in all of them, at the same
// index.
constexpr int kLoadMinutes[] = {1, 5, 15};
// "/<minutes>" and "/<minutes>_rel" of each of kLoadMinutes.
constexpr const char* kLoadSuffixes[] = {"/1", "/5", "/15"};
constexpr const char* kRelativeLoadSuffixes[] = {"/1_rel", "/5_rel", "/15_rel"};

// The load per physical core; without cores the division's own infinity (or, for no load,
// not-a-number).
double perCore(double load, int64_t cores) {
  // A load of 3.0 on 4 cores gives 0.75. Zero cores are handled apart because C++ leaves a
  // floating-point division by zero undefined.
  if (cores != 0) return load / static_cast<double>(cores);
  if (load == 0) return std::numeric_limits<double>::quiet_NaN();
  return load > 0 ? std::numeric_limits<double>::infinity()
                  : -std::numeric_limits<double>::infinity();
}

// Has no unit field: the unit follows from the suffix through isPercent.
struct memMetric {
  const char* suffix;
  const char* description;
  // Whether the example task lists the metric; definition and collection ignore it.
  bool listed;
};

// In definition order; every one has the unit "B" except the two percentages.
constexpr memMetric kMemMetrics[] = {
    {"/total", "", true},
    {"/available",
     "The actual amount of available memory that can be given instantly to processes that "
     "request more memory in bytes; this is calculated by summing different memory values "
     "depending on the platform (e.g. free + buffers + cached on Linux) and it is supposed to be "
     "used to monitor actual memory usage in a cross platform fashion.",
     false},
    {"/used",
     "The amount of memory used is calculated differently depending on the platform and designed "
     "for informational purposes only.",
     true},
    {"/percent/used", "The percentage usage calculated as (total - available) / total * 100.",
     true},
    {"/percent/free", "The percentage usage calculated as (available) / total * 100.", true},
    {"/free",
     "The amount of memory not being used at all (zeroed) that is readily available; note that "
     "this doesn\u2019t reflect the actual memory available (use \u2018available\u2019 instead).",
     true},
    {"/active",
     "(UNIX): The amount of memory currently in use or very recently used, and so it is in RAM.",
     false},
    {"/inactive", "(UNIX): The amount of memory that is marked as not used.", true},
    {"/buffered", "(Linux, BSD): The amount of cache for things like file system metadata.", true},
    {"/cached", "(Linux, BSD, Windows): The amount of cache for various things.", true},
    {"/wired",
     "(BSD, OSX): The amount of memory that is marked to always stay in RAM. It is never moved "
     "to disk.",
     true},
    {"/paged",
     "(Windows): The paged pool, an area of the system virtual memory used for objects that can "
     "be written to disk when they are not being used.",
     false},
    {"/nonpaged",
     "(Windows): The nonpaged pool, an area of the system virtual memory used for objects that "
     "cannot be written to disk, but must remain in physical memory as long as they are "
     "allocated.",
     false},
};

// Unlike the memory table this one carries the unit, since the page counters have none and the
// suffix alone would not tell.
struct swapMetric {
  const char* suffix;
  const char* unit;
  const char* description;
  bool listed;
};

constexpr swapMetric kSwapMetrics[] = {
    {"/total", "B", "The total swap memory in bytes", true},
    {"/used", "B", "The number of used swap memory in bytes", false},
    {"/percent/used", "%", "The percentage of used swap memory", true},
    {"/free", "B", "The number of free swap memory in bytes", false},
    {"/percent/free", "%", "The percentage of free swap memory", true},
    {"/ins", "B", "The total number of bytes the system has swapped in from disk", true},
    {"/outs", "B", "The total number of bytes the system has swapped out from disk", true},
    {"/page/fault", "", "Total number of page faults", true},
    {"/page/ins", "", "The total number of pages swapped in", true},
    {"/page/outs", "", "The total number of pages swapped out", true},
};

// The unit rule of the memory family: "/percent/used" is a percentage, "/paged" is not. A new
// percentage outside "/percent/" would be given the unit "B".
bool isPercent(std::string_view suffix) { return suffix.starts_with("/percent/"); }

}  // namespace

Result<hoststat::LoadAvgStat> GetSystemLoad(const hoststat::Reader& reader) {
  return reader.LoadAverage(hoststat::kNoDeadline);
}

Result<void> loadAvg(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                     familyTimer& timer) {
  // Declared before the first return, so a family that is not wanted logs its time as well.
  tookLog took("loadAvg");
  if (!ctx->ShouldProcess(kLoadPrefix)) return {};
  const hoststat::Reader& reader = *src.reader;
  auto procs = reader.ProcessCounts(timer.deadline);
  // Only looks at the clock and does not settle: more reads follow, and once the timer is settled
  // Expire could no longer end the family if one of them hung.
  if (Clock::now() >= timer.deadline) return Fail("Timeout collecting load data");
  if (!procs) return Unexpected(procs.error());
  // This read takes no deadline of its own; the time it uses is counted when Settle checks the
  // clock below.
  auto avg = GetSystemLoad(reader);
  if (!avg) return Unexpected(avg.error());
  auto cores = reader.PhysicalCores(timer.deadline);
  // Comes before the test of cores, so a late or already expired family reports the time-out even
  // if the last read also failed. After a true result the collection can no longer end the family,
  // and adding may begin.
  if (!timer.Settle()) return Fail("Timeout collecting load data");
  if (!cores) return Unexpected(cores.error());
  const double loads[] = {avg->load1, avg->load5, avg->load15};
  metricName name(kLoadPrefix);
  // With 4 cores and loads of 2.0, 1.0 and 0.4 this adds 2.0 and 0.5, then 1.0 and 0.25, then 0.4
  // and 0.1.
  for (size_t i = 0; i < std::size(kLoadMinutes); ++i) {
    (void)ctx->AddMetric(name.With(kLoadSuffixes[i]), loads[i], {gaugeType()});
    (void)ctx->AddMetric(name.With(kRelativeLoadSuffixes[i]), perCore(loads[i], *cores),
                         {gaugeType()});
  }
  (void)ctx->AddMetric(name.With("/procs_blocked"), procs->procs_blocked, {gaugeType()});
  (void)ctx->AddMetric(name.With("/procs_running"), procs->procs_running, {gaugeType()});
  return {};
}

Result<void> virtualMemory(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                           familyTimer& timer) {
  tookLog took("virtualMemory");
  if (!ctx->ShouldProcess(kMemPrefix)) return {};
  auto mem = src.reader->VirtualMemory(timer.deadline);
  // Settled before the result is examined: a read that fails after the deadline is reported as a
  // time-out, not with the reader's error.
  if (!timer.Settle()) return Fail("Timeout collecting virtual memory stats");
  if (!mem) return Fail(Wrapf(mem.error(), "Unable to get virtual memory information. Error: {}."));
  const hoststat::VirtualMemoryStat& m = *mem;
  metricName name(kMemPrefix);
  // With builds each name in the same buffer and overwrites the one before, so a name is handed on
  // at once and not kept across calls.
  auto add = [&](std::string_view suffix, plugin::MetricValue v) {
    (void)ctx->AddMetric(name.With(suffix), std::move(v),
                         {gaugeType(), unitOf(isPercent(suffix) ? "%" : "B")});
  };
  add("/total", m.total);
  add("/available", m.available);
  add("/percent/used", m.used_percent);
  add("/used", m.used);
  // The complement of the used percentage, not a share computed from m.free: 62.5 used gives 37.5
  // here, whatever "/free" says.
  add("/percent/free", 100 - m.used_percent);
  add("/free", m.free);
  add("/cached", m.cached);
  // Constant zeroes, not readings, so that both defined names have a value. The explicit type
  // keeps them unsigned 64-bit, where a bare 0 would be an int.
  add("/paged", uint64_t{0});
  add("/nonpaged", uint64_t{0});
  add("/active", m.active);
  add("/inactive", m.inactive);
  add("/buffered", m.buffers);
  add("/wired", m.wired);
  return {};
}

Result<void> swapMemory(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                        familyTimer& timer) {
  tookLog took("swapMemory");
  if (!ctx->ShouldProcess(kSwapPrefix)) return {};
  auto swap = src.reader->SwapMemory(timer.deadline);
  if (!swap) return Unexpected(swap.error());
  const hoststat::SwapMemoryStat& s = *swap;
  metricName name(kSwapPrefix);
  // Takes kind and unit per metric, as this family mixes current levels (gauges) with running
  // totals (sums).
  auto add = [&](std::string_view suffix, plugin::MetricValue v, const plugin::Modifier& type,
                 std::string_view unit) {
    plugin::Modifiers mods;
    mods.reserve(2);
    mods.push_back(type);
    // An empty unit adds no modifier at all; the three page counters therefore carry only their
    // kind.
    if (!unit.empty()) mods.push_back(unitOf(unit));
    (void)ctx->AddMetric(name.With(suffix), std::move(v), std::move(mods));
  };
  add("/total", s.total, gaugeType(), "B");
  add("/used", s.used, gaugeType(), "B");
  add("/percent/used", s.used_percent, gaugeType(), "%");
  add("/free", s.free, gaugeType(), "B");
  // Derived from the used percentage: 20 used gives 80 free.
  add("/percent/free", 100 - s.used_percent, gaugeType(), "%");
  add("/ins", s.sin, sumType(), "B");
  add("/outs", s.sout, sumType(), "B");
  add("/page/fault", s.pgfault, sumType(), "");
  add("/page/ins", s.pgin, sumType(), "");
  add("/page/outs", s.pgout, sumType(), "");
  return {};
}

void loadMetricDefinition(plugin::CollectorDefinition& def) {
  def.DefineMetric(fmt::format("{}/procs_blocked", kLoadPrefix), "", false,
                   "Number of blocked processes");
  def.DefineMetric(fmt::format("{}/procs_running", kLoadPrefix), "", false,
                   "Number of running processes");
  // For 5 this defines "/system/load/5", described as "Load/5M", and "/system/load/5_rel". The
  // names must equal those loadAvg builds from the suffix arrays.
  for (const int m : kLoadMinutes) {
    def.DefineMetric(fmt::format("{}/{}", kLoadPrefix, m), "", false, fmt::format("Load/{}M", m));
    def.DefineMetric(fmt::format("{}/{}_rel", kLoadPrefix, m), "", false,
                     fmt::format("Normalized Load/{}M", m));
  }
}

void memMetricDefinition(plugin::CollectorDefinition& def) {
  // Covers the whole table, including metrics the example leaves out.
  for (const memMetric& m : kMemMetrics) {
    def.DefineMetric(fmt::format("{}{}", kMemPrefix, m.suffix), isPercent(m.suffix) ? "%" : "B",
                     false, m.description);
  }
}

void swapMetricDefinition(plugin::CollectorDefinition& def) {
  for (const swapMetric& m : kSwapMetrics) {
    // The unit is passed as it stands in the table, empty for the page counters; swapMemory
    // repeats the same units by hand.
    def.DefineMetric(fmt::format("{}{}", kSwapPrefix, m.suffix), m.unit, false, m.description);
  }
}

std::vector<std::string> loadExampleMetrics() {
  std::vector<std::string> out = {fmt::format("{}/procs_blocked", kLoadPrefix),
                                  fmt::format("{}/procs_running", kLoadPrefix)};
  for (const int m : kLoadMinutes) {
    out.push_back(fmt::format("{}/{}", kLoadPrefix, m));
    out.push_back(fmt::format("{}/{}_rel", kLoadPrefix, m));
  }
  return out;
}

std::vector<std::string> memExampleMetrics() {
  std::vector<std::string> out;
  for (const memMetric& m : kMemMetrics) {
    // Leaves out "/available", "/active", "/paged" and "/nonpaged", so 9 of the 13 metrics are
    // listed.
    if (m.listed) out.push_back(fmt::format("{}{}", kMemPrefix, m.suffix));
  }
  return out;
}

std::vector<std::string> swapExampleMetrics() {
  std::vector<std::string> out;
  for (const swapMetric& m : kSwapMetrics) {
    // Only the absolute "/used" and "/free" are left out; their percentages stay, which makes 8 of
    // 10.
    if (m.listed) out.push_back(fmt::format("{}{}", kSwapPrefix, m.suffix));
  }
  return out;
}

}  // namespace zelk::plugins::psutil
