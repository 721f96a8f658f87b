// The disk-usage collector: measures the Engine's folders with "du -sx" in the background, so
// that a statistics fill only looks a folder's size up. Two workers run passes one interval
// apart: "root" measures each Engine root folder, "containers" every entry of its aufs/diff,
// overlay, overlay2, zfs and containers folders, listed anew for every pass.
//
//   auto du = DiskUsageCollector::Process(seam);   // one per process, started on first use
//   du->Watch("/var/lib/docker");                 // the Engine's root folder
//   Result<uint64_t> bytes = du->GetDirUsage("/var/lib/docker/containers/ID");
//
// A failure of "du" is written to standard error and ends that pass; the next pass starts over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"

namespace zelk::plugins::docker::collector::statistics::fs {

class DiskUsageCollector {
 public:
  static constexpr std::chrono::seconds kInterval{30};

  DiskUsageCollector(std::shared_ptr<const collector::fs::FileSystem> seam,
                     std::chrono::nanoseconds interval = kInterval);
  // Stops the workers and waits for them (a "du" under way runs to its end first).
  ~DiskUsageCollector();
  DiskUsageCollector(const DiskUsageCollector&) = delete;
  DiskUsageCollector& operator=(const DiskUsageCollector&) = delete;

  // The collector every fill of this process reads, made with `seam` and started by the first
  // call; later calls get the same one whatever seam they pass.
  static std::shared_ptr<DiskUsageCollector> Process(
      std::shared_ptr<const collector::fs::FileSystem> seam);
  // The process's collector if one was started.
  static std::shared_ptr<DiskUsageCollector> ProcessIfStarted();

  // Measures under `root_dir` from now on; the first call starts the workers, a new folder
  // starts a pass at once.
  void Watch(const std::string& root_dir);

  // The size of `path` in bytes as last measured, or "disk usage not found for <path>".
  Result<uint64_t> GetDirUsage(std::string_view path) const;

  // Passes finished (whole or cut short) by both workers together.
  uint64_t Passes() const;

 private:
  enum class Kind { kRoot, kContainers };
  void Work(std::stop_token stop, Kind kind);
  std::vector<std::string> PathsOf(Kind kind, const std::set<std::string>& roots) const;

  const std::shared_ptr<const collector::fs::FileSystem> seam_;
  const std::chrono::nanoseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::set<std::string> roots_;
  uint64_t generation_ = 0;  // grows with every new root
  uint64_t passes_ = 0;
  std::map<std::string, uint64_t, std::less<>> usages_;  // path to KiB
  std::vector<std::jthread> workers_;
};

}  // namespace zelk::plugins::docker::collector::statistics::fs
