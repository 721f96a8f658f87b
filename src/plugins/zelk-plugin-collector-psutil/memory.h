// The load, memory and swap families: load averages with their per-core normalisation and the
// run-queue counts, the virtual memory figures and the swap figures. Each adds either all of its
// metrics or none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-collector-psutil/family.h"

namespace zelk::plugins::psutil {

// The run-queue figures of one collection. The kernel counts every thread that is runnable at the
// moment of the read, so they are read before the collection starts any other thread of its own
// (some twenty start at once and would all be counted):
//
//   auto run_queue = readRunQueue(src, *ctx, timeout);  // null when no load metric is wanted
//   if (run_queue) run_queue->reported.WaitUntil(...);  // then start the families
//   ... loadAvg(src, ctx, run_queue) on the load family's thread ...
struct runQueueRead {
  // The load family's, counted from the start of this read.
  hoststat::Deadline deadline;
  // Closed once `counts` holds the reader's answer; `counts` is written only before that.
  pkg::sync::Signal reported;
  std::optional<Result<hoststat::ProcessCountsStat>> counts;
};

// Starts the run-queue read on a reader thread, with the time-out as its deadline, when the task
// wants "/system/load"; null otherwise.
std::shared_ptr<runQueueRead> readRunQueue(const sources& src, const plugin::CollectContext& ctx,
                                           Duration timeout);

// "/system/load/...": the three averages, each also divided by the physical core count ("_rel"),
// and the processes running and blocked, from `run_queue` (nothing to do without it). The other
// two readers start once the run queue is read. Errors: a reader's, "Timeout collecting load
// data" (at the run queue's deadline).
Result<void> loadAvg(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                     const std::shared_ptr<runQueueRead>& run_queue);
// "/system/mem/...". Errors: "Unable to get virtual memory information. Error: <reason>.",
// "Timeout collecting virtual memory stats".
Result<void> virtualMemory(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                           Duration timeout);
// "/system/swap/...". Errors: the reader's.
Result<void> swapMemory(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                        Duration timeout);

// The load averages, read without deadline.
Result<hoststat::LoadAvgStat> GetSystemLoad(const hoststat::Reader& reader);

void loadMetricDefinition(plugin::CollectorDefinition& def);
void memMetricDefinition(plugin::CollectorDefinition& def);
void swapMetricDefinition(plugin::CollectorDefinition& def);
// The families' metrics the example task lists.
std::vector<std::string> loadExampleMetrics();
std::vector<std::string> memExampleMetrics();
std::vector<std::string> swapExampleMetrics();

}  // namespace zelk::plugins::psutil
