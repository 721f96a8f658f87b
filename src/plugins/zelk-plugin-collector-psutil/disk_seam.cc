#include "plugins/zelk-plugin-collector-psutil/disk_seam.h"

#include "plugins/zelk-plugin-collector-psutil/disk/disk.h"

namespace zelk::plugins::psutil {

// The disk families take the task's context by reference and touch it only until they return;
// the family's thread holds the collection's guard until then. The usage family waits for its
// statvfs calls under its own time-out; the I/O family reads kernel files in place and is ended
// by the collection when one of them does not answer.
std::vector<diskFamily> diskFamilies() {
  return {
      {"nvsystem-disk", nullptr,
       [](const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
          const std::vector<std::string>& mount_points,
          const std::vector<std::string>& exclude_disks, Duration timeout, familyTimer&) {
         return collectDiskUsage(src.reader, *ctx, mount_points, exclude_disks, timeout.chrono(),
                                 src.mounts);
       }},
      {"nvsystem-io", "Timeout collecting disk paths",
       [](const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
          const std::vector<std::string>& mount_points,
          const std::vector<std::string>& exclude_disks, Duration timeout, familyTimer& timer) {
         return collectDiskIO(
             src.reader, *ctx, mount_points, exclude_disks, timeout.chrono(),
             [&timer] { return timer.Settle(); }, src.mounts);
       }},
  };
}

void diskMetricDefinition(plugin::CollectorDefinition& def) {
  defineDiskUsageMetrics(def);
  ioMetricDefinition(def);
}

std::vector<std::string> diskExampleMetrics() {
  std::vector<std::string> out = diskUsageExampleMetrics();
  for (std::string& m : diskIOExampleMetrics()) out.push_back(std::move(m));
  return out;
}

std::vector<std::string> diskOptionalExampleMetrics() { return diskIOOptionalExampleMetrics(); }

}  // namespace zelk::plugins::psutil
