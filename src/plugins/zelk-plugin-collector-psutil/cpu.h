// The CPU family: for all CPUs together and, when wanted, for each CPU, the share of CPU time
// spent in each state since the previous reading of that kind, and a utilization figure.
//
// Each task keeps its previous readings in a sample store of its own, made and primed by its Load
// and dropped with its context: a task's figures cover the time since its own previous collection
// (the first one, the time since its Load), whatever other tasks collect meanwhile.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-psutil/family.h"

namespace zelk::plugins::psutil {

// The shares of one CPU (or of all) between two readings, in percent.
struct TimesStatPercentage {
  std::string CPU;
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
  double Utilization = 0;
  friend bool operator==(const TimesStatPercentage&, const TimesStatPercentage&) = default;
};

// Each field F of the result: 0 when F did not grow; 1 (one, not 100) when it grew but the total
// of all ten times did not; otherwise its growth over the total's, in percent. Utilization
// applies the same rule to the busy time (the total less idle; I/O wait counts as busy). The
// total includes the guest times. Nothing is clamped.
TimesStatPercentage calculatePercentage(const hoststat::CPUTimesStat& previous,
                                        const hoststat::CPUTimesStat& current);
// The percentages at each position; "received two CPU counts: <previous> != <current>" when the
// lists differ in length.
Result<std::vector<TimesStatPercentage>> calculateAll(
    const std::vector<hoststat::CPUTimesStat>& previous,
    const std::vector<hoststat::CPUTimesStat>& current);

// The last all-CPUs reading and the last per-CPU reading of one task.
class CPUSampleStore {
 public:
  // Reads both kinds by `deadline`; a failed read leaves its kind empty.
  void Prime(const hoststat::Reader& reader, hoststat::Deadline deadline = hoststat::kNoDeadline);
  // Reads the asked kind by `deadline` and stores it in place of the previous one, then compares
  // the two. A read error is returned as it is and leaves the store alone; with no previous
  // reading the result is "error getting times for cpu percent. lastTimes was nil" (the new one
  // is kept, so the next call works).
  Result<std::vector<TimesStatPercentage>> percentFromLastCall(const hoststat::Reader& reader,
                                                               bool per_cpu,
                                                               hoststat::Deadline deadline);

 private:
  std::mutex cpuTimesLock;
  std::optional<std::vector<hoststat::CPUTimesStat>> lastCPUTimes;
  std::optional<std::vector<hoststat::CPUTimesStat>> lastPerCPUTimes;
};

// The family: "/system/cpu" and "/system/cpu/per_cpu/[cpu=<name>]". Errors: a reader's,
// "timeout getting cpu times" and those of the store; in every such case no CPU metric is added.
Result<void> cpuTimes(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                      familyTimer& timer);
// Adds the eleven metrics of one CPU under `prefix`.
void addCPUMetrics(plugin::CollectContext& ctx, const std::string& prefix,
                   const TimesStatPercentage& t);
void cpuMetricDefinition(plugin::CollectorDefinition& def);
// The family's metrics the example task lists, under both prefixes.
std::vector<std::string> cpuExampleMetrics();

}  // namespace zelk::plugins::psutil
