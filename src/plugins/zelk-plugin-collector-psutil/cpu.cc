/*
 * Turns pairs of cumulative CPU time readings into percentages and publishes them as metrics.
 * cpuTimes asks the task's sample store for the per-CPU kind, if wanted, and for the all-CPUs
 * kind; the store reads the current times, swaps them for the stored ones and has calculateAll
 * compare the two. Metrics are added only once both results and the timer have been checked. One
 * table of metrics drives the adding, the definitions and the example list, so the three agree on
 * names.
 */
#include "plugins/zelk-plugin-collector-psutil/cpu.h"

#include <fmt/format.h>

#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::psutil {
namespace {

constexpr char kPrefix[] = "/system/cpu";
// Serves only to ask whether per-CPU metrics are wanted; the published names carry the CPU in a
// "[cpu=...]" group instead.
constexpr char kPerCPUPrefix[] = "/system/cpu/per_cpu";

// One row per metric. The member pointer picks the value out of a TimesStatPercentage, so a new
// metric needs a new row and no further code here; `listed` decides whether cpuExampleMetrics
// names it.
struct cpuMetric {
  const char* suffix;
  double TimesStatPercentage::*value;
  const char* description;
  bool listed;
};

// In the order the metrics of one CPU are added.
constexpr cpuMetric kMetrics[] = {
    {"/user", &TimesStatPercentage::User,
     "The percentage of time spent by processes executing in user mode", true},
    {"/system", &TimesStatPercentage::System,
     "The percentage of time spent by processes executing in kernel mode", true},
    {"/idle", &TimesStatPercentage::Idle, "The percentage of time spent doing nothing", true},
    {"/nice", &TimesStatPercentage::Nice,
     "The percentage of time spent by prioritized processes executing in user mode", false},
    {"/iowait", &TimesStatPercentage::Iowait,
     "The percentage of time spent waiting for I/O to complete", true},
    {"/interrupt", &TimesStatPercentage::Irq,
     "The percentage of time spent for servicing hardware interrupts", true},
    {"/softirq", &TimesStatPercentage::Softirq,
     "The percentage of time spent for servicing software interrupts", false},
    {"/steal", &TimesStatPercentage::Steal,
     "The percentage of time spent by other operating systems running in a virtualized "
     "environment",
     true},
    {"/guest", &TimesStatPercentage::Guest,
     "The percentage of time spent running a virtual CPU for guest operating systems under "
     "control of Linux kernel",
     true},
    {"/guest_nice", &TimesStatPercentage::GuestNice,
     "The percentage of time spent running a virtual CPU for prioritized guest operating systems",
     false},
    {"/utilization", &TimesStatPercentage::Utilization,
     "The percentage of time spent for processing instructions", true},
};

// The definition prefixes, the dynamic one with its group.
constexpr const char* kDefinitionPrefixes[] = {kPrefix, "/system/cpu/per_cpu/[cpu]"};

// Serves as the denominator of every share and, less idle, as the busy time. A state left out of
// this sum would vanish from both.
double total(const hoststat::CPUTimesStat& t) {
  return t.user + t.system + t.nice + t.iowait + t.irq + t.softirq + t.steal + t.guest +
         t.guest_nice + t.idle;
}

// With a field going 10 -> 40 while the total goes 100 -> 200, the result is 30 / 100 * 100 = 30.
// The order of the checks matters: a field that did not grow gives 0 even if the total stood
// still, and the second check keeps a zero or negative growth out of the division. The result can
// pass 100 when another state shrinks: 10 -> 20 against a total of 100 -> 105 gives 200.
double share(double previous, double current, double previous_total, double current_total) {
  if (current <= previous) return 0;
  if (current_total <= previous_total) return 1;
  return (current - previous) / (current_total - previous_total) * 100;
}

}  // namespace

TimesStatPercentage calculatePercentage(const hoststat::CPUTimesStat& previous,
                                        const hoststat::CPUTimesStat& current) {
  const double t1 = total(previous);
  const double t2 = total(current);
  auto f = [&](double hoststat::CPUTimesStat::*field) {
    return share(previous.*field, current.*field, t1, t2);
  };
  using S = hoststat::CPUTimesStat;
  // The name comes from the current reading. For Utilization, idle 50 -> 100 of a total 100 -> 200
  // makes busy 50 -> 100, hence 50 percent.
  return TimesStatPercentage{
      .CPU = current.cpu,
      .User = f(&S::user),
      .System = f(&S::system),
      .Idle = f(&S::idle),
      .Nice = f(&S::nice),
      .Iowait = f(&S::iowait),
      .Irq = f(&S::irq),
      .Softirq = f(&S::softirq),
      .Steal = f(&S::steal),
      .Guest = f(&S::guest),
      .GuestNice = f(&S::guest_nice),
      .Utilization = share(t1 - previous.idle, t2 - current.idle, t1, t2),
  };
}

Result<std::vector<TimesStatPercentage>> calculateAll(
    const std::vector<hoststat::CPUTimesStat>& previous,
    const std::vector<hoststat::CPUTimesStat>& current) {
  // Readings are paired by position and their names are not compared, so equal length is the one
  // guard before previous[i] is indexed.
  if (previous.size() != current.size()) {
    return Failf("received two CPU counts: {} != {}", previous.size(), current.size());
  }
  std::vector<TimesStatPercentage> out;
  out.reserve(current.size());
  for (size_t i = 0; i < current.size(); ++i) {
    out.push_back(calculatePercentage(previous[i], current[i]));
  }
  return out;
}

void CPUSampleStore::Prime(const hoststat::Reader& reader, hoststat::Deadline deadline) {
  // Held across both reads, so a concurrent percentFromLastCall cannot touch the stored readings
  // until both kinds are primed. A failed read also discards a reading stored earlier.
  std::lock_guard lock(cpuTimesLock);
  auto all = reader.CPUTimes(false, deadline);
  lastCPUTimes = all ? std::make_optional(std::move(*all)) : std::nullopt;
  auto per_cpu = reader.CPUTimes(true, deadline);
  lastPerCPUTimes = per_cpu ? std::make_optional(std::move(*per_cpu)) : std::nullopt;
}

Result<std::vector<TimesStatPercentage>> CPUSampleStore::percentFromLastCall(
    const hoststat::Reader& reader, bool per_cpu, hoststat::Deadline deadline) {
  // Read before the lock is taken, so a slow read does not block other users of the store, and an
  // error returns before anything stored is touched.
  auto current = reader.CPUTimes(per_cpu, deadline);
  if (!current) return Unexpected(current.error());
  std::lock_guard lock(cpuTimesLock);
  auto& stored = per_cpu ? lastPerCPUTimes : lastCPUTimes;
  // Moving from an optional leaves it engaged with a moved-from vector, so the assignment on the
  // next line must follow at once. That one copies, because `current` is still needed for the
  // comparison. Since the new reading is stored before calculateAll runs, a change in the number
  // of CPUs fails one call and the next compares lists of the new length.
  std::optional<std::vector<hoststat::CPUTimesStat>> previous = std::move(stored);
  stored = *current;
  if (!previous) return Fail("error getting times for cpu percent. lastTimes was nil");
  return calculateAll(*previous, *current);
}

Result<void> cpuTimes(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                      familyTimer& timer) {
  tookLog took("cpuTimes");
  // Returns without reading, so the stored samples stay as they are and the next wanted collection
  // covers the longer span.
  if (!ctx->ShouldProcess(kPrefix)) return {};
  // Starts as an empty success, so that with per-CPU metrics unwanted the error check and the loop
  // below pass without a special case.
  Result<std::vector<TimesStatPercentage>> each = std::vector<TimesStatPercentage>{};
  if (ctx->ShouldProcess(kPerCPUPrefix)) {
    each = src.cpu->percentFromLastCall(*src.reader, true, timer.deadline);
  }
  // Runs even if the per-CPU call failed, so the all-CPUs sample still moves forward. Errors are
  // looked at only afterwards, the time-out first, then per-CPU, then all.
  auto all = src.cpu->percentFromLastCall(*src.reader, false, timer.deadline);
  if (!timer.Settle()) return Fail("timeout getting cpu times");
  if (!each) return Unexpected(each.error());
  if (!all) return Unexpected(all.error());
  for (const TimesStatPercentage& t : *each) {
    addCPUMetrics(*ctx, fmt::format("{}/per_cpu/[cpu={}]", kPrefix, t.CPU), t);
  }
  for (const TimesStatPercentage& t : *all) addCPUMetrics(*ctx, kPrefix, t);
  return {};
}

void addCPUMetrics(plugin::CollectContext& ctx, const std::string& prefix,
                   const TimesStatPercentage& t) {
  metricName name(prefix);
  for (const cpuMetric& m : kMetrics) {
    (void)ctx.AddMetric(name.With(m.suffix), t.*m.value, {gaugeType(), unitOf("%")});
  }
}

void cpuMetricDefinition(plugin::CollectorDefinition& def) {
  for (const std::string_view prefix : kDefinitionPrefixes) {
    // A bracket marks the dynamic prefix; plain "/system/cpu" has none and gets no group.
    if (prefix.find('[') != std::string_view::npos) {
      def.DefineGroup(prefix, "CPU core identifier");
    }
    for (const cpuMetric& m : kMetrics) {
      def.DefineMetric(std::string(prefix) + m.suffix, "%", false, m.description);
    }
  }
}

std::vector<std::string> cpuExampleMetrics() {
  std::vector<std::string> out;
  for (const std::string_view prefix : kDefinitionPrefixes) {
    for (const cpuMetric& m : kMetrics) {
      // Eight of the eleven rows are listed, which makes sixteen names over the two prefixes.
      if (m.listed) out.push_back(std::string(prefix) + m.suffix);
    }
  }
  return out;
}

}  // namespace zelk::plugins::psutil
