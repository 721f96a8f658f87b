// The mount-table seam and the kernel's mountinfo table: `Mount::GetMounts` lists the mounts the
// calling thread sees; `MountLib` reads them from /proc/thread-self/mountinfo. The two cgroup
// lookups find a controller's hierarchy in the table of a /proc folder.
//
//   Result<std::vector<Info>> all = MountLib::Shared()->GetMounts(nullptr);
//   Result<std::string> memory = FindCgroupMountpoint("/proc", "memory");
//   Result<std::string> cpu = FindControllerMountpoint("cpu", "4711", "/proc");
//
// Entries come in table order, with the escapes of mount points and sources decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::plugins::docker::collector::mount {

// One line of a mountinfo table.
struct Info {
  int64_t id = 0;
  int64_t parent = 0;
  uint64_t major = 0;
  uint64_t minor = 0;
  // The folder of the mounted file system that is mounted ("/docker/ID" for a cgroup).
  std::string root;
  std::string mount_point;
  // The mount's own options ("rw,nosuid").
  std::string options;
  // The optional fields before the "-" ("shared:12 master:1"), joined by blanks.
  std::string optional_fields;
  std::string fs_type;
  std::string source;
  // The file system's options ("rw,cpu,cpuacct" for a cgroup hierarchy).
  std::string super_options;
};

// Keeps the entries it answers true for; an empty filter keeps every entry.
using Filter = std::function<bool(const Info&)>;

class Mount {
 public:
  virtual ~Mount() = default;
  virtual Result<std::vector<Info>> GetMounts(const Filter& filter) const = 0;
};

class MountLib final : public Mount {
 public:
  static std::shared_ptr<const Mount> Shared();
  Result<std::vector<Info>> GetMounts(const Filter& filter) const override;
};

// The entries of a mountinfo text; a line that is not a mountinfo line fails the whole text,
// naming `source`.
Result<std::vector<Info>> ParseMountInfo(std::string_view text, std::string_view source);
// The same of a file.
Result<std::vector<Info>> ReadMountInfo(std::string_view path);

// The mount point of the first entry of <procfs>/self/mountinfo whose super options name
// `controller`; "cgroup {<controller>} mountpoint not found" when none does.
Result<std::string> FindCgroupMountpoint(std::string_view procfs, std::string_view controller);

// The controller's folder as the process `pid` sees it, from <procfs>/<pid>/mountinfo: the parent
// of the matching mount point, then the controller, then the mount's root (the mount point
// /sys/fs/cgroup/cpu,cpuacct with root /docker/ID gives /sys/fs/cgroup/cpu/docker/ID for "cpu").
// "can't find mountpoint for controller {<controller>} for container pid {<pid>}" when none does.
Result<std::string> FindControllerMountpoint(std::string_view controller, std::string_view pid,
                                             std::string_view procfs);

}  // namespace zelk::plugins::docker::collector::mount
