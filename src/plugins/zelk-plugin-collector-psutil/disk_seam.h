// The two disk families (file-system usage and block-device I/O) as the plugin calls them; they
// live in the room disk/.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-psutil/family.h"

namespace zelk::plugins::psutil {

// One of the disk families: the mount point entries and exclusion patterns of the task besides
// what a counter family gets.
using counterDiskCollectFunc = std::function<Result<void>(
    const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
    const std::vector<std::string>& mount_points, const std::vector<std::string>& exclude_disks,
    Duration timeout, familyTimer& timer)>;

struct diskFamily {
  const char* name;
  // The error the collection ends the family with when it is still reading at its deadline;
  // null for a family that keeps its own time.
  const char* timeout_error;
  counterDiskCollectFunc run;
};

// Disk usage, then disk I/O.
std::vector<diskFamily> diskFamilies();
// Defines both families' metrics and groups, usage first.
void diskMetricDefinition(plugin::CollectorDefinition& def);
// The families' metrics the example task lists, and those it shows commented out.
std::vector<std::string> diskExampleMetrics();
std::vector<std::string> diskOptionalExampleMetrics();

}  // namespace zelk::plugins::psutil
