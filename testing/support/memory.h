// What the end-to-end tests of a flooded daemon measure: a process's resident memory, the
// sanitizer setting that keeps freed memory out of it, and how much a flood may add.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zelk::testing::support {

// The resident memory of process `pid` in KiB (VmRSS of /proc/<pid>/status); -1 when it cannot
// be read.
inline int64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The same in bytes; 0 when it cannot be read.
inline size_t ResidentBytes(pid_t pid) {
  const int64_t kib = ResidentKiB(pid);
  return kib > 0 ? static_cast<size_t>(kib) << 10 : 0;
}

// The test's own ASAN_OPTIONS with a small quarantine, as an environment entry for a daemon it
// starts. A sanitized build keeps freed memory aside (256 MiB by default), which would be
// measured as growth whatever the daemon holds. Without a sanitizer the entry does nothing.
inline std::string SmallQuarantineEnv() {
  std::string options = "quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0') {
    options = std::string(given) + ":" + options;
  }
  return "ASAN_OPTIONS=" + options;
}

// What a flooded daemon may add to its idle memory: 64 MiB, and more in a sanitized build, whose
// redzones, shadow memory and quarantine grow with what it holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kFloodAddedBytes = size_t{80} << 20;
#else
inline constexpr size_t kFloodAddedBytes = size_t{64} << 20;
#endif

}  // namespace zelk::testing::support
