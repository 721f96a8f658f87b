// The two disk families of the host metrics collector: space and file-node usage of each selected
// file system ("|system|disk|[mount_point=...]|..."), and the kernel's cumulative I/O counters of
// the block devices behind them ("|system|io|[mount_point=...]|..."). A task selects file systems
// by mount point ("physical", "all" or exact mount points) and leaves devices out by glob patterns
// over their device paths ("/dev/loop*").
//
//   // once, while the plugin defines itself:
//   defineDiskUsageMetrics(def);
//   ioMetricDefinition(def);
//   // in every collection, on the collection's lane:
//   Result<void> usage = collectDiskUsage(reader, ctx, {"physical"}, {"/dev/loop*"}, 20s);
//   Result<void> io = collectDiskIO(reader, ctx, {"physical"}, {"/dev/loop*"}, 20s);
//
// Guarantees a caller relies on:
// - The usage family returns within about `timeout` whatever the host does: every statvfs has the
//   time-out as its deadline, and the family stops waiting for its reads at it. The I/O family
//   reads kernel files only, which answer at once, on the caller's thread.
// - A family touches `ctx` only until it returns. Helper threads that are still waiting on the
//   reader then (a statvfs of a dead network mount) own what they use, and what they find later
//   is dropped instead of added.
// - Both families may run at the same time, for several tasks at once. They share only the disk
//   identification order of the I/O family, under its own lock.
// - A family's error says why it reported nothing (listing failed, time-out); a file system or
//   device that cannot be read is logged and left out, and the others are reported.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/hoststat/hoststat.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::psutil {

namespace plugin = plugin_lib::v2::plugin;

// The mount table as one collection sees it. Both disk families select their file systems from
// it, so a collection lists the table (on block devices, or all of it) once, however many
// families and mount point entries ask; each asker gets its own copy. A listing that fails is
// not kept, and the next asker lists again. No lock is held while the table is read.
class mountTable {
 public:
  explicit mountTable(std::shared_ptr<const pkg::hoststat::Reader> reader)
      : reader_(std::move(reader)) {}

  // The reader's Partitions(all, deadline), listed at the first call of its kind.
  Result<std::vector<pkg::hoststat::PartitionStat>> Partitions(bool all,
                                                               pkg::hoststat::Deadline deadline);

 private:
  std::shared_ptr<const pkg::hoststat::Reader> reader_;
  std::mutex mu_;
  std::optional<std::vector<pkg::hoststat::PartitionStat>> listed_[2];
};

// The disk usage family. `mount_points`: when its first entry contains "physical", the file
// systems on block devices; when it contains "all", every mounted file system; otherwise exactly
// the listed mount points. Devices matching any of `exclude_disks` are left out. `mounts`: the
// collection's mount table, which the I/O family shares; without one the family lists its own.
// Errors: the listing's error, or "timeout collecting disk counters".
Result<void> collectDiskUsage(std::shared_ptr<const pkg::hoststat::Reader> reader,
                              plugin::CollectContext& ctx,
                              const std::vector<std::string>& mount_points,
                              const std::vector<std::string>& exclude_disks,
                              std::chrono::nanoseconds timeout,
                              const std::shared_ptr<mountTable>& mounts = nullptr);

// The disk I/O family, which reads kernel files only, in place. Every entry of `mount_points` is
// tested for the keywords "physical" and "all" (an entry that holds neither names a mount point).
// Once the counters and listings are in, `in_time` (by default: whether the time-out has not
// passed yet) says whether the family may still add its metrics; `mounts` is as for the usage
// family. Errors: the I/O counters' or a listing's error, or "Timeout collecting disk paths".
Result<void> collectDiskIO(std::shared_ptr<const pkg::hoststat::Reader> reader,
                           plugin::CollectContext& ctx,
                           const std::vector<std::string>& mount_points,
                           const std::vector<std::string>& exclude_disks,
                           std::chrono::nanoseconds timeout,
                           const std::function<bool()>& in_time = {},
                           const std::shared_ptr<mountTable>& mounts = nullptr);

// The families' group and metrics, none of them default.
void defineDiskUsageMetrics(plugin::CollectorDefinition& def);
void ioMetricDefinition(plugin::CollectorDefinition& def);

// The metrics of each family that the example task lists, in definition order and written with
// "/" separators ("/system/disk/[mount_point]/bytes/free"), and the disk I/O metrics the example
// shows commented out among its optional metrics ("/system/io/[mount_point]/io_merged/read").
std::vector<std::string> diskUsageExampleMetrics();
std::vector<std::string> diskIOExampleMetrics();
std::vector<std::string> diskIOOptionalExampleMetrics();

}  // namespace zelk::plugins::psutil
