/*
 * FillStats resolves the container's layer folder, finds the block device that holds it and writes
 * that device's sizes and I/O counters into the record's table. It builds a new RealFsInfo from
 * the mount table on each call, which matches folders to partitions by device number and joins the
 * sizes of each partition with its diskstats row. Folder sizes come from the process-wide
 * DiskUsageCollector, which the first fill of a record must have told about the Engine root. The
 * collector in turn calls DiskUsage here to run du. System access goes through the seam and the
 * mount object, so both can be replaced.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/filesystem.h"

#include <sys/sysmacros.h>

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/diskusage.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/parse.h"

namespace zelk::plugins::docker::collector::statistics::fs {
namespace {

using collector::fs::FileSystem;
namespace paths = pkg::paths;

pkg::log::Entry FillLog() {
  return pkg::log::Entry().With("block", "filesystem").With("function", "FillStats");
}

// An empty string gives false, so a bare "dm-" with no number is not taken for a device.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// SCSI-style and Xen disks and their partitions (sda, sdb1, xvda2), device-mapper devices (dm-0).
bool MeasuredDevice(std::string_view name) {
  if (name.starts_with("dm-")) return AllOf(name.substr(3), IsDigit);
  if (name.starts_with("sd")) {
    name.remove_prefix(2);
  } else if (name.starts_with("xvd")) {
    name.remove_prefix(3);
  } else {
    return false;
  }
  // After the prefix at least one letter must follow, then nothing or digits only. "sda1" leaves
  // "a1", one letter and the digit 1, and is accepted; "sd1" has no letter and is refused.
  size_t letters = 0;
  while (letters < name.size() && IsLower(name[letters])) ++letters;
  if (letters == 0) return false;
  name.remove_prefix(letters);
  return name.empty() || AllOf(name, IsDigit);
}

// A layer id names one folder: no separator, no "..", no NUL.
bool SafeLayerId(std::string_view id) {
  // Comparing the whole string with ".." is enough once separators are ruled out: "a..b" is an
  // ordinary folder name.
  return !id.empty() && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id != "." && id != "..";
}

}  // namespace

Result<RealFsInfo> RealFsInfo::New(std::shared_ptr<const FileSystem> seam,
                                   const collector::mount::Mount& mount) {
  auto mounts = mount.GetMounts(nullptr);
  if (!mounts) return Fail(mounts.error());
  RealFsInfo info;
  info.seam_ = std::move(seam);
  // The root goes in first because the map is keyed by source and the second loop skips known
  // sources. With /dev/sda1 mounted at both /var/lib/docker and "/", the entry keeps "/" whichever
  // row comes first. The root is kept whatever its file-system type.
  for (const auto& m : *mounts) {
    if (m.mount_point != "/") continue;
    info.partitions_[m.source] = Partition{
        .mountpoint = "/", .major = m.major, .minor = m.minor, .fsType = m.fs_type, .blockSize = 0};
    break;
  }
  for (const auto& m : *mounts) {
    const bool kept = m.fs_type.starts_with("ext") || m.fs_type == "xfs" || m.fs_type == "zfs";
    if (!kept || info.partitions_.contains(m.source)) continue;
    // Only "zfs" is carried over as a type. An empty type sends ext and xfs partitions to statfs
    // in GetFsInfoForPath. If a source has several mounts, the first row wins.
    info.partitions_[m.source] = Partition{.mountpoint = m.mount_point,
                                           .major = m.major,
                                           .minor = m.minor,
                                           .fsType = m.fs_type == "zfs" ? "zfs" : "",
                                           .blockSize = 0};
  }
  return info;
}

Result<DeviceInfo> RealFsInfo::GetDirFsDevice(std::string_view path) const {
  struct stat st;
  if (auto ok = seam_->StatS(path, &st); !ok) {
    return Failf("stat failed on {} with error: {}", path, ok.error().Text());
  }
  // Linux spreads the minor number around the major: bits 8 to 19 hold the major, bits 0 to 7 the
  // low part of the minor and bits 20 to 31 its upper part. For 259:65537 st_dev is 0x10010301,
  // which gives major 0x103 and minor 0x01 | 0x10000. Reading only the low byte would turn that
  // minor into 1.
  const uint64_t d = st.st_dev;
  const uint64_t major = (d >> 8) & 0xfff;
  const uint64_t minor = (d & 0xff) | ((d >> 12) & 0xfff00);
  // Should two sources carry the same numbers, the first in name order is returned.
  for (const auto& [source, p] : partitions_) {
    if (p.major == major && p.minor == minor) {
      return DeviceInfo{.Device = source, .Major = major, .Minor = minor};
    }
  }
  return Failf("could not find device with major: {}, minor: {} in cached partitions map", major,
               minor);
}

// The time limit is not used, as the lookup only reads a table. Without a collector the error has
// the same text as for a path not measured yet, so callers handle one case.
Result<uint64_t> RealFsInfo::GetDirUsage(std::string_view path, std::chrono::nanoseconds) const {
  auto collector = DiskUsageCollector::ProcessIfStarted();
  if (!collector) return Failf("disk usage not found for {}", path);
  return collector->GetDirUsage(path);
}

Result<std::vector<Fs>> RealFsInfo::GetFsInfoForPath(const std::set<std::string>* mount_points,
                                                     std::string_view procfs) const {
  const std::string file = paths::Join(procfs, "diskstats");
  auto stats = GetDiskStatsMap(file, *seam_);
  if (!stats) {
    return Failf("could not get disk stats map for path {}, err={}", file, stats.error().Text());
  }
  std::vector<Fs> out;
  std::set<DeviceId> measured;
  for (const auto& [source, p] : partitions_) {
    const DeviceId id{.Major = p.major, .Minor = p.minor};
    // Filtering and skipping of repeated device numbers apply only when mount points are given.
    // With null, each source in the map is measured.
    if (mount_points != nullptr &&
        (!mount_points->contains(p.mountpoint) || measured.contains(id))) {
      continue;
    }
    measured.insert(id);
    Fs f;
    Result<Sizes> sizes;
    if (p.fsType == "devicemapper") {
      sizes = GetDMStats(source, p.blockSize, *seam_);
      f.Type = "devicemapper";
    } else if (p.fsType == "zfs") {
      sizes = GetZfstats(source, *seam_);
      f.Type = "zfs";
    } else {
      sizes = GetVfsStats(p.mountpoint, *seam_);
      f.Type = "vfs";
    }
    // One partition that cannot be measured fails the whole call, even if the caller wants another
    // device.
    if (!sizes) {
      return Failf("could not get stats for partition type {}, err={}", p.fsType,
                   sizes.error().Text());
    }
    f.Capacity = sizes->capacity;
    f.Free = sizes->free;
    f.Available = sizes->available;
    f.Inodes = sizes->inodes;
    f.InodesFree = sizes->inodes_free;
    f.Device = DeviceInfo{.Device = source, .Major = p.major, .Minor = p.minor};
    auto counters = stats->find(id);
    // A device without a diskstats row is left out. When the diskstats file is missing the table
    // is empty, so the result is an empty list and not an error.
    if (counters == stats->end()) continue;
    f.DiskStats = counters->second;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Fs>> RealFsInfo::GetGlobalFsInfo(std::string_view procfs) const {
  return GetFsInfoForPath(nullptr, procfs);
}

Result<std::map<DeviceId, DiskStats>> GetDiskStatsMap(std::string_view path,
                                                      const FileSystem& seam) {
  std::map<DeviceId, DiskStats> table;
  auto file = seam.Open(path);
  if (!file) {
    if (seam.IsNotExist(file.error())) {
      fmt::print(stderr, "Cannot collect filesystem statistics - file {} is not available", path);
      return table;
    }
    return Fail(file.error());
  }
  std::string text;
  char buf[16384];
  // A read error is kept here and not returned at once, so that the file is closed first.
  Result<> read_ok;
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n) {
      read_ok = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // A failed close is only logged, since the text has been read by then.
  if (auto closed = (*file)->Close(); !closed) {
    pkg::log::Entry()
        .WithError(closed.error())
        .With("function", "getDiskStatsMap")
        .Error("deferred closing failed");
  }
  if (!read_ok) return Fail(read_ok.error());

  // Carries the first parse error out of the line callback: returning false ends the walk,
  // returning true goes on to the next line.
  Result<> ok;
  ForEachLine(text, [&](std::string_view line) {
    const auto f = Fields(line);
    // Lines too short to name a device are no device's.
    if (f.size() < 3 || !MeasuredDevice(f[2])) return true;
    ok = [&]() -> Result<> {
      if (f.size() < 14) return Failf("could not parse all 11 columns of {}", path);
      std::array<uint64_t, 11> v{};
      // Three leading fields plus eleven counters make the minimum of 14. Further columns are
      // parsed but not stored, so "-1" in a twelfth counter column still fails the call.
      for (size_t i = 3; i < f.size(); ++i) {
        auto n = ParseUint(f[i]);
        if (!n) return Fail(n.error());
        if (i - 3 < v.size()) v[i - 3] = *n;
      }
      auto major = ParseUint(f[0]);
      if (!major) return Fail(major.error());
      auto minor = ParseUint(f[1]);
      if (!minor) return Fail(minor.error());
      table[DeviceId{.Major = *major, .Minor = *minor}] = DiskStats{.ReadsCompleted = v[0],
                                                                    .ReadsMerged = v[1],
                                                                    .SectorsRead = v[2],
                                                                    .ReadTime = v[3],
                                                                    .WritesCompleted = v[4],
                                                                    .WritesMerged = v[5],
                                                                    .SectorsWritten = v[6],
                                                                    .WriteTime = v[7],
                                                                    .IoInProgress = v[8],
                                                                    .IoTime = v[9],
                                                                    .WeightedIoTime = v[10]};
      return {};
    }();
    return ok.has_value();
  });
  if (!ok) return Fail(ok.error());
  return table;
}

Result<Sizes> GetVfsStats(std::string_view mount_point, const FileSystem& seam) {
  struct statfs s;
  if (auto ok = seam.Statfs(mount_point, &s); !ok) return Fail(ok.error());
  // The block counts of statfs are in units of f_frsize, so the products are bytes. f_bfree
  // includes blocks reserved for the superuser while f_bavail does not, which is why free can
  // exceed available.
  const uint64_t frag = static_cast<uint64_t>(s.f_frsize);
  return Sizes{.capacity = frag * s.f_blocks,
               .free = frag * s.f_bfree,
               .available = frag * s.f_bavail,
               .inodes = s.f_files,
               .inodes_free = s.f_ffree};
}

// Turning slashes into spaces splits each used/total pair into two fields. "0 409600 thin-pool 1
// 100/1000 200/500" becomes eight fields, where 6 and 7 are the data blocks 200 and 500. Fewer
// than eight is an error, whose text shows the line with its slashes already replaced.
Result<DMUsage> ParseDMStatus(std::string_view output) {
  std::string text(output);
  for (char& c : text) {
    if (c == '/') c = ' ';
  }
  const auto f = Fields(text);
  if (f.size() <= 7) return Failf("invalid dmsetup status output: {}", text);
  auto used = ParseUint(f[6]);
  if (!used) return Fail(used.error());
  auto total = ParseUint(f[7]);
  if (!total) return Fail(total.error());
  return DMUsage{.used = *used, .total = *total};
}

Result<Sizes> GetDMStats(std::string_view device, uint64_t block_size, const FileSystem& seam) {
  auto out = seam.Output(seam.Command("dmsetup", {"status", std::string(device)}));
  if (!out) return Fail(out.error());
  auto usage = ParseDMStatus(*out);
  if (!usage) return Fail(usage.error());
  // The block size counts 512-byte sectors. With 128 a block is 65536 bytes, so 500 blocks give a
  // capacity of 32768000 and 300 free ones 19660800.
  const uint64_t unit = block_size * 512;
  // Clamped to zero, because an unsigned subtraction would wrap to a huge number if used exceeded
  // total.
  const uint64_t free_blocks = usage->total > usage->used ? usage->total - usage->used : 0;
  return Sizes{.capacity = unit * usage->total,
               .free = unit * free_blocks,
               .available = unit * free_blocks,
               .inodes = 0,
               .inodes_free = 0};
}

Result<Sizes> GetZfstats(std::string_view dataset, const FileSystem& seam) {
  auto d = seam.GetDataset(dataset);
  if (!d) return Fail(d.error());
  return Sizes{.capacity = d->used + d->available + d->usedbydataset,
               .free = d->available,
               .available = d->available,
               .inodes = 0,
               .inodes_free = 0};
}

Result<uint64_t> DiskUsage(std::string_view path, const FileSystem& seam) {
  auto out = seam.Output(seam.Command("du", {"-sx", std::string(path)}));
  if (!out) return Fail(out.error());
  // Only the first line is read. Without a line end, find gives npos and substr takes the whole
  // text.
  const auto f = Fields(std::string_view(*out).substr(0, out->find('\n')));
  if (f.empty()) return Failf("du printed no size for {}", path);
  return ParseUint(f[0]);
}

Result<> FilesystemInterfacesMap::FillStats(const Options& in, const StatsJSON&) {
  // A record without its own seam or mount object uses the shared host ones.
  const std::shared_ptr<const FileSystem> seam =
      fileSystem ? fileSystem : collector::fs::StdLib::Shared();
  const std::shared_ptr<const collector::mount::Mount> table =
      mount ? mount : collector::mount::MountLib::Shared();
  if (!syncOnce) syncOnce = std::make_shared<std::once_flag>();
  if (!FsInterfaces) FsInterfaces = MakeTable<std::string, FilesystemInterface>();
  // The process has one collector; each record makes sure it measures this record's Engine.
  std::call_once(*syncOnce, [&] { DiskUsageCollector::Process(seam)->Watch(in.RootDir); });

  const std::string& driver = in.StorageDriver;
  std::string layer_id = in.ContainerID;
  if (driver == "aufs" || driver == "overlay" || driver == "overlay2") {
    const std::string id_file =
        paths::Join(in.RootDir, "image", driver, "layerdb", "mounts", in.ContainerID, "mount-id");
    auto id = seam->ReadFile(id_file);
    Result<> usable;
    // The id becomes a path element, so it is checked before use. When it can't be read or is
    // refused, the error is logged and the fill goes on with the container id as the folder name.
    if (!id) {
      usable = Fail(id.error());
    } else if (!SafeLayerId(*id)) {
      usable = Failf("layer id {} does not name one folder below {}", pkg::value::Quote(*id),
                     in.RootDir);
    }
    if (usable) {
      if (const pkg::log::Entry lg; lg.Enabled(pkg::log::Level::kDebug)) {
        lg.With("idFilePath", id_file)
            .With("idBytes", *id)
            .Debug("The user layer id has been read successfully");
      }
      layer_id = *id;
    } else {
      pkg::log::Entry()
          .With("idBytes", id ? *id : std::string())
          .With("idFilePath", id_file)
          .With("storageDir", in.RootDir)
          .With("storageDriver", driver)
          .With("containerID", in.ContainerID)
          .WithError(usable.error())
          .Error("Could not get user layer id");
    }
  }

  std::string layer_dir;
  if (driver == "aufs") {
    layer_dir = paths::Join(in.RootDir, "aufs", "diff", layer_id);
  } else if (driver == "overlay" || driver == "overlay2") {
    layer_dir = paths::Join(in.RootDir, driver, layer_id);
  } else {
    return Failf("filesystem stats for storage driver {} have not been supported yet", driver);
  }
  const std::string container_dir = paths::Join(in.RootDir, "containers", in.ContainerID);

  auto view = RealFsInfo::New(seam, *table);
  if (!view) return Fail(view.error());

  // A missing layer folder ends the fill with success and no new entry. The check has to come
  // before GetDirFsDevice, which would turn the same condition into an error.
  if (auto st = seam->Stat(layer_dir); !st) {
    FillLog().Errorf("Os.Stat failed: {}; no fs stats will be available for container {}",
                     st.error().Text(), in.ContainerID);
    return {};
  }
  auto device = view->GetDirFsDevice(layer_dir);
  if (!device) return Failf("cannot get dir filesystem device, err={}", device.error().Text());
  auto partitions = view->GetGlobalFsInfo(in.ProcFS);
  if (!partitions) {
    return Failf("cannot get global filesystem info, err={}", partitions.error().Text());
  }

  // Both lookups may miss until the collector has reached the folders. A miss adds nothing, so the
  // base usage can be zero or cover just one of the two folders on early fills.
  uint64_t base_usage = 0;
  if (auto usage = view->GetDirUsage(layer_dir, std::chrono::seconds(1))) {
    base_usage = *usage;
  } else {
    if (const pkg::log::Entry lg; lg.Enabled(pkg::log::Level::kDebug)) {
      FillLog().WithError(usage.error()).Debugf("Cannot get dir usage for dir={}", layer_dir);
    }
  }
  if (seam->Stat(container_dir)) {
    if (auto usage = view->GetDirUsage(container_dir, std::chrono::seconds(1))) {
      base_usage += *usage;
    } else {
      if (const pkg::log::Entry lg; lg.Enabled(pkg::log::Level::kDebug)) {
        FillLog().WithError(usage.error()).Debugf("Cannot get usage for dir={}", container_dir);
      }
    }
  }

  for (const Fs& p : *partitions) {
    // Only the layer's device is recorded for a container. An empty container id lets each
    // measured partition through.
    if (!in.ContainerID.empty() && p.Device.Device != device->Device) continue;
    FilesystemInterface f;
    f.Device = p.Device.Device;
    f.Type = p.Type;
    f.Limit = p.Capacity;
    // Usage is taken from free and not from available, so reserved blocks do not count as used.
    // With a capacity of 100, 30 free and 25 available it is 70, and usage plus available stays
    // below the limit.
    f.Usage = p.Capacity - p.Free;
    f.BaseUsage = base_usage;
    f.Available = p.Available;
    f.InodesFree = p.InodesFree;
    f.ReadsCompleted = p.DiskStats.ReadsCompleted;
    f.ReadsMerged = p.DiskStats.ReadsMerged;
    f.SectorsRead = p.DiskStats.SectorsRead;
    f.ReadTime = p.DiskStats.ReadTime;
    f.WritesCompleted = p.DiskStats.WritesCompleted;
    f.WritesMerged = p.DiskStats.WritesMerged;
    f.SectorsWritten = p.DiskStats.SectorsWritten;
    f.WriteTime = p.DiskStats.WriteTime;
    f.IoInProgress = p.DiskStats.IoInProgress;
    f.IoTime = p.DiskStats.IoTime;
    f.WeightedIoTime = p.DiskStats.WeightedIoTime;
    // "/dev/sda1" gives "sda1". A name without a slash is kept whole, because npos + 1 wraps to 0.
    // A trailing slash leaves an empty key, replaced below. Sources with the same last element
    // share a key, and the later one overwrites the earlier.
    std::string key = p.Device.Device.substr(p.Device.Device.rfind('/') + 1);
    if (key.empty()) {
      FillLog().Error("Unknown device name");
      key = "unknown";
    }
    (*FsInterfaces)[key] = std::move(f);
  }
  return {};
}

}  // namespace zelk::plugins::docker::collector::statistics::fs
