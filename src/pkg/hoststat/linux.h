// The host statistics reader of Linux, over <proc>, <sys> and <dev> (README.md lists the files
// behind each figure).
//
//   auto reader = NewLinuxReader(Roots::FromEnvironment());
//   auto cores = reader->PhysicalCores(DeadlineAfter(5s));
#pragma once

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <functional>
#include <memory>
#include <string>

#include "pkg/hoststat/hoststat.h"

namespace zelk::pkg::hoststat {

struct LinuxOptions {
  Roots roots;
  // The statvfs(3) that Usage calls; tests put one here that hangs like a dead network mount.
  // Empty: the C library's.
  std::function<int(const std::string& path, struct statvfs* out)> statvfs;
  // The uname(2) that HostInfo calls; tests put one here that fails or names another host.
  // Empty: the C library's.
  std::function<int(struct utsname* out)> uname = {};
};

std::shared_ptr<Reader> NewLinuxReader(LinuxOptions options);
inline std::shared_ptr<Reader> NewLinuxReader(Roots roots) {
  return NewLinuxReader(LinuxOptions{.roots = std::move(roots), .statvfs = {}});
}

}  // namespace zelk::pkg::hoststat
