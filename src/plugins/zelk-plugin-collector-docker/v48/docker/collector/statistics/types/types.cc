#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"

#include <mutex>
#include <utility>

namespace zelk::plugins::docker::collector::statistics::types {

Statistics NewStatistics(std::shared_ptr<const collector::fs::FileSystem> file_system,
                         std::shared_ptr<const collector::mount::Mount> mount) {
  Statistics s;
  s.CPU.fileSystem = file_system;
  s.CPUSet.fileSystem = file_system;
  s.HugeTLB.TLBs = MakeTable<std::string, cgroupfs::HugeTLB>();
  s.HugeTLB.fileSystem = file_system;
  s.Memory.Stats = cgroupfs::NewMemoryStats();
  s.Memory.fileSystem = file_system;
  s.Connection.fileSystem = file_system;
  s.Filesystem.FsInterfaces = MakeTable<std::string, fs::FilesystemInterface>();
  s.Filesystem.fileSystem = std::move(file_system);
  s.Filesystem.mount = std::move(mount);
  s.Filesystem.syncOnce = std::make_shared<std::once_flag>();
  return s;
}

AllStatistics NewAllStatistics(const std::shared_ptr<const collector::fs::FileSystem>& file_system,
                               const std::shared_ptr<const collector::mount::Mount>& mount) {
  AllStatistics all;
  all.StreamStats = MakeTable<CalculationMode, Statistics>();
  for (std::string_view mode : {kAvg, kMin, kMax}) {
    all.StreamStats->emplace(std::string(mode), NewStatistics(file_system, mount));
  }
  all.ApiStats = NewStatistics(file_system, mount);
  return all;
}

}  // namespace zelk::plugins::docker::collector::statistics::types
