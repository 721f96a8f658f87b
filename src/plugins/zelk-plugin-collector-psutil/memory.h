// The load, memory and swap families: load averages with their per-core normalisation and the
// run-queue counts, the virtual memory figures and the swap figures. Each adds either all of its
// metrics or none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-psutil/family.h"

namespace zelk::plugins::psutil {

// "/system/load/...": the three averages, each also divided by the physical core count ("_rel"),
// and the processes running and blocked. The run queue is read first: the kernel counts every
// thread that is runnable at that moment, and the collection's own are then at rest but for the
// one reading. Errors: a reader's, "Timeout collecting load data".
Result<void> loadAvg(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                     familyTimer& timer);
// "/system/mem/...". Errors: "Unable to get virtual memory information. Error: <reason>.",
// "Timeout collecting virtual memory stats".
Result<void> virtualMemory(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                           familyTimer& timer);
// "/system/swap/...". Errors: the reader's.
Result<void> swapMemory(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                        familyTimer& timer);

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
