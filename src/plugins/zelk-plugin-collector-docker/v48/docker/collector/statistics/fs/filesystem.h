// The file-system reader of a container's statistics: for the block device that holds the
// container's writable layer, its capacity, use, free space and inodes (statfs, dmsetup or the
// ZFS tool) with its /proc/diskstats counters, and as base usage the disk space of the
// container's own folders, which one process-wide collector measures with "du" in the background.
//
//   statistics::Options in{.StorageDriver = "overlay2", .ContainerID = id, .ProcFS = "/proc",
//                          .RootDir = "/var/lib/docker"};
//   if (auto ok = record.Filesystem.FillStats(in, sample); !ok) ...
//
// A fill never runs "du" itself: it only looks up what the collector measured last.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"

namespace zelk::plugins::docker::collector::statistics::fs {

// How a partition's sizes were measured: "vfs", "zfs" or "devicemapper".
using FsType = std::string;

struct DiskStats {
  uint64_t ReadsCompleted = 0;
  uint64_t ReadsMerged = 0;
  uint64_t SectorsRead = 0;
  uint64_t ReadTime = 0;
  uint64_t WritesCompleted = 0;
  uint64_t WritesMerged = 0;
  uint64_t SectorsWritten = 0;
  uint64_t WriteTime = 0;
  uint64_t IoInProgress = 0;
  uint64_t IoTime = 0;
  uint64_t WeightedIoTime = 0;
};

struct FilesystemInterface {
  std::string Device;
  FsType Type;
  uint64_t Limit = 0;
  uint64_t Usage = 0;
  uint64_t BaseUsage = 0;
  uint64_t Available = 0;
  uint64_t InodesFree = 0;
  uint64_t ReadsCompleted = 0;
  uint64_t ReadsMerged = 0;
  uint64_t SectorsRead = 0;
  uint64_t ReadTime = 0;
  uint64_t WritesCompleted = 0;
  uint64_t WritesMerged = 0;
  uint64_t SectorsWritten = 0;
  uint64_t WriteTime = 0;
  uint64_t IoInProgress = 0;
  uint64_t IoTime = 0;
  uint64_t WeightedIoTime = 0;
};

struct FilesystemInterfacesMap {
  // Device key (the last element of the device path, such as "sda1") to its figures.
  Table<std::string, FilesystemInterface> FsInterfaces;
  std::shared_ptr<const collector::fs::FileSystem> fileSystem;
  std::shared_ptr<const collector::mount::Mount> mount;
  // Made with the record: its first fill makes sure the process's disk-usage collector runs.
  std::shared_ptr<std::once_flag> syncOnce;

  Result<> FillStats(const Options& in, const StatsJSON& sample);
};

struct DeviceId {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

struct DeviceInfo {
  std::string Device;
  uint64_t Major = 0;
  uint64_t Minor = 0;
};

// One measured partition.
struct Fs {
  DeviceInfo Device;
  FsType Type;
  uint64_t Capacity = 0;
  uint64_t Free = 0;
  uint64_t Available = 0;
  uint64_t Inodes = 0;
  uint64_t InodesFree = 0;
  fs::DiskStats DiskStats;
};

// What the mount table says of one device.
struct Partition {
  std::string mountpoint;
  uint64_t major = 0;
  uint64_t minor = 0;
  std::string fsType;
  // 512-byte sectors per device-mapper block.
  uint64_t blockSize = 0;
};

// The file-system view of one fill: the partitions of the mount table, measured on demand.
class RealFsInfo {
 public:
  // Reads the mount table: the root's source first, then each ext*, xfs and zfs source.
  static Result<RealFsInfo> New(std::shared_ptr<const collector::fs::FileSystem> seam,
                                const collector::mount::Mount& mount);

  Result<DeviceInfo> GetDirFsDevice(std::string_view path) const;
  // The size of the path in bytes as the process's disk-usage collector measured it last.
  Result<uint64_t> GetDirUsage(std::string_view path, std::chrono::nanoseconds limit) const;
  // Every partition (`mount_points` empty) or those mounted at one of `mount_points`, with
  // diskstats counters; partitions without any are dropped.
  Result<std::vector<Fs>> GetFsInfoForPath(const std::set<std::string>* mount_points,
                                           std::string_view procfs) const;
  Result<std::vector<Fs>> GetGlobalFsInfo(std::string_view procfs) const;

  const std::map<std::string, Partition>& partitions() const { return partitions_; }

 private:
  std::map<std::string, Partition> partitions_;
  std::shared_ptr<const collector::fs::FileSystem> seam_;
};

// The counters of <file> by device, for the disks, their partitions and device-mapper devices.
// A missing file writes a line to standard error and gives an empty table.
Result<std::map<DeviceId, DiskStats>> GetDiskStatsMap(std::string_view path,
                                                      const collector::fs::FileSystem& seam);

struct Sizes {
  uint64_t capacity = 0;
  uint64_t free = 0;
  uint64_t available = 0;
  uint64_t inodes = 0;
  uint64_t inodes_free = 0;
};

Result<Sizes> GetVfsStats(std::string_view mount_point, const collector::fs::FileSystem& seam);
Result<Sizes> GetDMStats(std::string_view device, uint64_t block_size,
                         const collector::fs::FileSystem& seam);
Result<Sizes> GetZfstats(std::string_view dataset, const collector::fs::FileSystem& seam);

struct DMUsage {
  uint64_t used = 0;
  uint64_t total = 0;
};
// The data blocks of a thin-pool status line of dmsetup.
Result<DMUsage> ParseDMStatus(std::string_view output);

// The size in KiB that "du -sx <path>" prints.
Result<uint64_t> DiskUsage(std::string_view path, const collector::fs::FileSystem& seam);

}  // namespace zelk::plugins::docker::collector::statistics::fs
