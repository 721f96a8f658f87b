#include "cmd/tolzelkd/resident.h"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/recovery/recovery.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace zelk::cmd::tolzelkd {

std::size_t ReclaimFilePages() {
  std::ifstream in("/proc/self/maps");
  if (!in) return 0;
  // The listing is read whole before any request: the requests do not change the mappings, but
  // reading and asking in turns would read a file the kernel writes as it goes.
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  std::string line;
  while (std::getline(in, line)) {
    // "start-end perms offset dev inode [path]"
    std::istringstream fields(line);
    std::string span, perms, offset, dev, inode, path;
    fields >> span >> perms >> offset >> dev >> inode >> path;
    if (perms.size() != 4 || perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p' ||
        path.empty() || path[0] != '/') {
      continue;
    }
    const size_t dash = span.find('-');
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (dash == std::string::npos ||
        std::from_chars(span.data(), span.data() + dash, start, 16).ec != std::errc() ||
        std::from_chars(span.data() + dash + 1, span.data() + span.size(), end, 16).ec !=
            std::errc() ||
        end <= start) {
      continue;
    }
    ranges.emplace_back(start, end);
  }
  std::size_t taken = 0;
  for (const auto& [start, end] : ranges) {
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) ++taken;
  }
  return taken;
}

void DropStartupPagesLater(std::chrono::seconds delay) {
  pkg::recovery::GoDetached("resident", pkg::log::Entry(), [delay] {
    std::this_thread::sleep_for(delay);
    ReclaimFilePages();
  });
}

}  // namespace zelk::cmd::tolzelkd
