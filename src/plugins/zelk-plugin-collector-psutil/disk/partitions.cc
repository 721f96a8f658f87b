/*
 * Reads device texts and picks partitions for the disk collectors. Regular expressions find UUIDs
 * and partition names inside a device text, and compiled globs decide which devices are excluded.
 * selectPartitions turns a configured entry into partitions, taking its listings from a mountTable
 * that remembers each successful one, so several entries can share a single read.
 */
#include <re2/re2.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-psutil/disk/internal.h"

namespace zelk::plugins::psutil {

namespace {

// Lower-case hex only. The search is not anchored, so a UUID inside a longer text is found too.
const re2::RE2& uuidPattern() {
  static const re2::RE2 re("[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}");
  return re;
}

// Kernel names of disks and partitions, and of device-mapper volumes: "sda1", "nvme0n1p2",
// "dm-0", "vg-root".
const re2::RE2& partitionPattern() {
  // Needs two adjacent characters from the class, so "a1b2" does not match. "nvme0n1p2" takes all
  // three parts: "nvme0", "n1", "p2".
  static const re2::RE2 re("[-_a-z]{2,}[0-9]*([-_a-z]+[0-9]*)?([-_a-z]+[0-9]*)?");
  return re;
}

// The leftmost match of `re` in `text` at or after `from`.
bool FindFrom(const re2::RE2& re, std::string_view text, size_t from, std::string_view* found) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (from > text.size() || !re.Match(input, from, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return false;
  }
  *found = std::string_view(match.data(), match.size());
  return true;
}

}  // namespace

bool isUUID(std::string_view text) { return !firstUUID(text).empty(); }

std::string firstUUID(std::string_view text) {
  std::string_view found;
  if (!FindFrom(uuidPattern(), text, 0, &found)) return "";
  return std::string(found);
}

bool isPartition(std::string_view text) {
  std::string_view found;
  return FindFrom(partitionPattern(), text, 0, &found);
}

// For "/dev/sda1" the first search finds "dev" and sets from to 4; the next finds "sda1" and ends
// at 9, where nothing is left.
std::vector<std::string> partitionNames(std::string_view text) {
  std::vector<std::string> names;
  std::string_view found;
  size_t from = 0;
  while (FindFrom(partitionPattern(), text, from, &found)) {
    names.emplace_back(found);
    // The pattern never matches an empty text, so this always moves on.
    from = static_cast<size_t>(found.data() - text.data()) + found.size();
  }
  return names;
}

std::string extractOnlyPartitionIdentifier(std::string_view device) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t slash = device.find('/', start);
    pieces.push_back(device.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Goes from the last piece back and returns the whole piece, not just the part that matched. The
  // empty piece after a trailing slash is passed over, so "/dev/loop0/" gives "loop0".
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->empty() && *it != "dev" && isPartition(*it)) return std::string(*it);
  }
  return "";
}

DiskPatterns::DiskPatterns(const std::vector<std::string>& patterns) {
  globs_.reserve(patterns.size());
  for (const auto& pattern : patterns) {
    auto glob = pkg::paths::Glob::Compile(pattern);
    if (!glob) {
      pkg::log::Entry()
          .With("pattern", pattern)
          .WithError(glob.error())
          .Warn("Invalid disk exclusion pattern");
      continue;
    }
    globs_.push_back(std::move(*glob));
  }
}

bool DiskPatterns::Matches(std::string_view device) const {
  for (const auto& glob : globs_) {
    if (glob.Match(device)) return true;
  }
  return false;
}

// The lock is not held during the read, so callers can read the same listing at once; the first to
// finish is the one remembered. A failure is not stored, and the next call reads again.
Result<std::vector<pkg::hoststat::PartitionStat>> mountTable::Partitions(
    bool all, pkg::hoststat::Deadline deadline) {
  {
    std::lock_guard lock(mu_);
    if (listed_[all]) return *listed_[all];
  }
  auto listed = reader_->Partitions(all, deadline);
  if (!listed) return listed;
  std::lock_guard lock(mu_);
  if (!listed_[all]) listed_[all] = *listed;
  return listed;
}

Result<std::vector<pkg::hoststat::PartitionStat>> selectPartitions(
    mountTable& mounts, std::string_view entry, const std::vector<std::string>& mount_points,
    pkg::hoststat::Deadline deadline) {
  // Keywords count anywhere in the entry, so " physical " with blanks works. "physical" is tested
  // first and wins over "all".
  if (entry.find("physical") != std::string_view::npos) return mounts.Partitions(false, deadline);
  auto all = mounts.Partitions(true, deadline);
  if (!all || entry.find("all") != std::string_view::npos) return all;
  std::vector<pkg::hoststat::PartitionStat> selected;
  for (const auto& partition : *all) {
    // Compares with the full list, not with entry: given "/" and "/data", either entry selects
    // both.
    for (const auto& wanted : mount_points) {
      if (wanted == partition.mountpoint) selected.push_back(partition);
    }
  }
  return selected;
}

// Compiles the patterns on each call; for many devices, build one DiskPatterns and reuse it.
bool matchesDiskPatterns(std::string_view device, const std::vector<std::string>& patterns) {
  return DiskPatterns(patterns).Matches(device);
}

}  // namespace zelk::plugins::psutil
