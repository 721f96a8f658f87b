#include "testing/logservice/follow.h"

#include <fstream>
#include <string_view>
#include <vector>

namespace zelk::testing::logservice {

namespace {

// Whether `line` holds the field `key`=`value` of the key=value layout.
bool HasField(std::string_view line, std::string_view key, std::string_view value) {
  const std::string field = std::string(key) + "=" + std::string(value);
  for (size_t at = line.find(field); at != std::string_view::npos; at = line.find(field, at + 1)) {
    const size_t end = at + field.size();
    if ((at == 0 || line[at - 1] == ' ') && (end == line.size() || line[end] == ' ')) {
      return true;
    }
  }
  return false;
}

size_t Forwarded(const std::vector<std::string>& lines, const std::string& file) {
  size_t n = 0;
  for (const auto& l : lines) {
    n += l.find("Forwarding logfile") != std::string::npos && HasField(l, "file", file);
  }
  return n;
}

size_t Looks(const std::vector<std::string>& lines, const std::string& folder) {
  const std::string prefix = folder + "/";
  size_t n = 0;
  for (const auto& l : lines) {
    if (l.find("Forwarding logfile") == std::string::npos &&
        l.find("Cannot forward path, it may not exist") == std::string::npos) {
      continue;
    }
    n += l.find("file=" + prefix) != std::string::npos ||
         l.find("path=\"" + prefix) != std::string::npos ||
         l.find("path=" + prefix) != std::string::npos;
  }
  return n;
}

}  // namespace

size_t FolderLooks(daemon::Daemon& d, const std::string& folder) {
  return Looks(d.Lines(), folder);
}

bool FollowNewFile(daemon::Daemon& d, const std::string& folder, const std::string& file,
                   size_t looks, std::chrono::milliseconds timeout) {
  if (!d.WaitFor(
          [&](const std::vector<std::string>& lines) { return Looks(lines, folder) > looks; },
          timeout)) {
    return false;
  }
  const size_t before = Forwarded(d.Lines(), file);
  std::ofstream(file, std::ios::app) << "";
  return d.WaitFor(
      [&](const std::vector<std::string>& lines) { return Forwarded(lines, file) > before; },
      timeout);
}

}  // namespace zelk::testing::logservice
