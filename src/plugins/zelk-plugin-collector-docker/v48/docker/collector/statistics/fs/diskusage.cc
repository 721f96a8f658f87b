/*
 * Two background threads measure folders through the seam and store each size in KiB in one table,
 * which lookups read and turn into bytes. Watch adds a root, starts the threads on its first call
 * and wakes them. Work then copies the roots, lists the paths to measure with PathsOf and runs du
 * on each without holding the mutex, so a lookup does not wait for a running du. The one collector
 * shared by the process sits in a slot with a mutex of its own.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/diskusage.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/filesystem.h"

namespace zelk::plugins::docker::collector::statistics::fs {
namespace {

// The folders below an Engine root whose entries are container layers and container folders.
constexpr std::string_view kLayerFolders[] = {"aufs/diff", "overlay", "overlay2", "zfs",
                                              "containers"};

std::mutex process_mu;
std::shared_ptr<DiskUsageCollector>& ProcessSlot() {
  static std::shared_ptr<DiskUsageCollector> slot;
  return slot;
}

}  // namespace

DiskUsageCollector::DiskUsageCollector(std::shared_ptr<const collector::fs::FileSystem> seam,
                                       std::chrono::nanoseconds interval)
    : seam_(std::move(seam)), interval_(interval) {}

DiskUsageCollector::~DiskUsageCollector() {
  // Both workers are asked to stop before either is joined, so they wind down side by side.
  // clear() then joins them, as destroying a jthread does, while the mutex and the table still
  // exist.
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();
}

std::shared_ptr<DiskUsageCollector> DiskUsageCollector::Process(
    std::shared_ptr<const collector::fs::FileSystem> seam) {
  std::lock_guard lock(process_mu);
  auto& slot = ProcessSlot();
  if (!slot) {
    pkg::log::Entry()
        .With("block", "fs")
        .With("function", "FillStats")
        .Info("Initializing filesystem collector workers");
    slot = std::make_shared<DiskUsageCollector>(std::move(seam));
  }
  return slot;
}

std::shared_ptr<DiskUsageCollector> DiskUsageCollector::ProcessIfStarted() {
  std::lock_guard lock(process_mu);
  return ProcessSlot();
}

void DiskUsageCollector::Watch(const std::string& root_dir) {
  std::lock_guard lock(mu_);
  // A root already known returns here without changing the generation, so repeated calls cause no
  // extra passes.
  if (!roots_.insert(root_dir).second) return;
  ++generation_;
  // The workers start while the mutex is held. Their first step is to take it, so their first pass
  // already sees the new root.
  if (workers_.empty()) {
    const pkg::log::Entry lg = pkg::log::Entry().With("block", "fs");
    workers_.push_back(pkg::recovery::Go(
        "du root", lg, [this](std::stop_token stop) { Work(std::move(stop), Kind::kRoot); }));
    workers_.push_back(pkg::recovery::Go("du containers", lg, [this](std::stop_token stop) {
      Work(std::move(stop), Kind::kContainers);
    }));
  }
  wake_.notify_all();
}

Result<uint64_t> DiskUsageCollector::GetDirUsage(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = usages_.find(path);
  if (it == usages_.end()) return Failf("disk usage not found for {}", path);
  return it->second * 1024;
}

uint64_t DiskUsageCollector::Passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

std::vector<std::string> DiskUsageCollector::PathsOf(Kind kind,
                                                     const std::set<std::string>& roots) const {
  std::vector<std::string> paths;
  for (const std::string& root : roots) {
    if (kind == Kind::kRoot) {
      paths.push_back(root);
      continue;
    }
    for (std::string_view folder : kLayerFolders) {
      const std::string dir = pkg::paths::Join(root, folder);
      auto entries = seam_->ReadDir(dir);
      if (!entries) continue;  // a storage driver this Engine does not use
      for (const auto& e : *entries) paths.push_back(dir + "/" + e.name);
    }
  }
  return paths;
}

void DiskUsageCollector::Work(std::stop_token stop, Kind kind) {
  const std::string_view name = kind == Kind::kRoot ? "root" : "containers";
  bool said_empty = false;
  std::set<std::string> measured;  // this worker's entries of the table
  while (!stop.stop_requested()) {
    std::set<std::string> roots;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      // Roots and generation are copied under one lock, so a root added during the pass shows up
      // as a changed generation at its end.
      roots = roots_;
      generation = generation_;
    }
    try {
      const std::vector<std::string> paths = PathsOf(kind, roots);
      if (paths.empty()) {
        if (!said_empty) fmt::print(stderr, "WORKER {}, ERROR no storage points to collect", name);
        said_empty = true;
      } else {
        said_empty = false;
      }
      bool whole = true;
      for (const std::string& path : paths) {
        if (stop.stop_requested()) return;
        auto kib = DiskUsage(path, *seam_);
        if (!kib) {
          fmt::print(stderr, "WORKER {}, ERROR {{{}}} for {}\n", name, kib.error().Text(), path);
          whole = false;
          break;
        }
        std::lock_guard lock(mu_);
        usages_[path] = *kib;
        measured.insert(path);
      }
      // An empty listing counts as whole too, so when the last folder has gone its entry goes as
      // well. After a failed measure nothing is dropped and older sizes stay readable.
      if (whole) {
        // Folders of containers that are gone leave the table with them.
        std::set<std::string> listed(paths.begin(), paths.end());
        std::lock_guard lock(mu_);
        for (auto it = measured.begin(); it != measured.end();) {
          if (listed.contains(*it)) {
            ++it;
            continue;
          }
          // Only paths this worker measured are erased; the other worker's entries in the shared
          // table stay.
          usages_.erase(*it);
          it = measured.erase(it);
        }
      }
    } catch (...) {
      const std::exception_ptr crash = std::current_exception();
      pkg::log::Entry().Errorf("Recovered from {}", pkg::recovery::CrashText(crash));
      pkg::log::Entry().Warn(pkg::recovery::StackTrace());
      std::rethrow_exception(crash);
    }
    std::unique_lock lock(mu_);
    ++passes_;
    // If a root came in during the pass the predicate is already true and the next pass starts at
    // once. Otherwise the wait ends with a new root, a stop request or the interval.
    wake_.wait_for(lock, stop, interval_, [&] { return generation_ != generation; });
  }
}

}  // namespace zelk::plugins::docker::collector::statistics::fs
