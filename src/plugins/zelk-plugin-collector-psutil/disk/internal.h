// The pieces the two disk families share, and the matching of the kernel's device names to
// mounted partitions. For the families' own code and their tests; callers use disk.h.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/hoststat/hoststat.h"
#include "pkg/paths/glob.h"
#include "plugins/zelk-plugin-collector-psutil/disk/disk.h"

namespace zelk::plugins::psutil {

// ---- Device texts and exclusion patterns ----

// Whether the text holds a UUID (lower-case hexadecimal, 8-4-4-4-12) anywhere.
bool isUUID(std::string_view text);
// The first UUID in `text`, or "".
std::string firstUUID(std::string_view text);
// Whether the text holds something that reads as a partition name: two or more of a-z, "-" and
// "_" in a row, anywhere.
bool isPartition(std::string_view text);
// Every partition name in `text`, leftmost first and not overlapping: "/dev/sda1" gives "dev" and
// "sda1", "/dev/mapper/vg-root" gives "dev", "mapper" and "vg-root".
std::vector<std::string> partitionNames(std::string_view text);

// The partition name a device text ends with: the last "/"-separated piece other than "dev" that
// holds a partition name ("/dev/sda1" gives "sda1", "/dev/mapper/vg-root" "vg-root"); "" when no
// piece does (a device text of digits, dots and slashes only, such as "10.0.0.1:/1").
std::string extractOnlyPartitionIdentifier(std::string_view device);

// The exclusion patterns of one collection, compiled once. A pattern that cannot be parsed
// matches nothing; it is logged at warning level as "Invalid disk exclusion pattern".
class DiskPatterns {
 public:
  explicit DiskPatterns(const std::vector<std::string>& patterns);
  // Whether any pattern matches the whole device text.
  bool Matches(std::string_view device) const;

 private:
  std::vector<pkg::paths::Glob> globs_;
};

// A single test of `device` against `patterns`, compiling them for it.
bool matchesDiskPatterns(std::string_view device, const std::vector<std::string>& patterns);

// ---- Selection ----

// The partitions one mount point entry selects: the file systems on block devices when `entry`
// contains "physical", else every mounted one when it contains "all", else those mounted at one
// of `mount_points`, each taken once for every entry equal to its mount point.
Result<std::vector<pkg::hoststat::PartitionStat>> selectPartitions(
    mountTable& mounts, std::string_view entry, const std::vector<std::string>& mount_points,
    pkg::hoststat::Deadline deadline);

// ---- Disk identity ----

// The kinds of identifier links under /dev/disk.
enum class IdentifiedBy : int {
  ByID = 1,
  ByLabel = 2,
  ByPartLabel = 3,
  ByUUID = 4,
  ByPartUUID = 5,
  ByPath = 6,
};

struct DiskIdentifier {
  IdentifiedBy Type;
  // As the host names it: "/dev/disk/by-label".
  std::string Directory;
};

// The entry of `kind` in the table of identifier kinds.
const DiskIdentifier& Info(IdentifiedBy kind);

// A link's name and its path ("/dev/disk/by-label/root") to the device it leads to ("/dev/dm-0").
using IdentifierToDevice = std::map<std::string, std::string, std::less<>>;

class IdentifyDisk {
 public:
  virtual ~IdentifyDisk() = default;
  virtual Result<IdentifierToDevice> getDiskIdentifiers(IdentifiedBy kind) = 0;
};

// Reads the kind's links from the host on every call. A folder that does not exist fails after
// the debug line "identifier method not available"; one that cannot be read after the error line
// "Error getting disk identifiers". Of the UUID links only those whose name holds a UUID count.
class DiskIdentityInfo final : public IdentifyDisk {
 public:
  explicit DiskIdentityInfo(std::shared_ptr<const pkg::hoststat::Reader> reader)
      : reader_(std::move(reader)) {}
  Result<IdentifierToDevice> getDiskIdentifiers(IdentifiedBy kind) override;

 private:
  std::shared_ptr<const pkg::hoststat::Reader> reader_;
};

// Reads each kind once and keeps what it read; a failure is not kept, so the next call for the
// kind reads again. One per collection.
class DiskIdentityInfoWithCache final : public IdentifyDisk {
 public:
  explicit DiskIdentityInfoWithCache(std::unique_ptr<IdentifyDisk> source)
      : source_(std::move(source)) {}
  Result<IdentifierToDevice> getDiskIdentifiers(IdentifiedBy kind) override;

 private:
  std::unique_ptr<IdentifyDisk> source_;
  std::map<IdentifiedBy, IdentifierToDevice> cache_;
};

// The process-wide order in which the kinds other than UUID are tried for a device text that
// holds no UUID. Every disk I/O collection starts it again from ByLabel, ByID, ByPath,
// ByPartUUID, ByPartLabel; a kind whose links cannot be had is dropped from it, so the rest of
// that collection does not try it again.
void initializeDiskIdentifiers();
std::vector<IdentifiedBy> identifierOrder();

// Whether the partition whose device text is `device` is the kernel's device `disk`: by the
// partition names in the device text, else through the identifier link the device text names (a
// UUID anywhere in it, otherwise the link's name or path in the kinds of identifierOrder()).
bool isSameDisk(std::string_view device, std::string_view disk, IdentifyDisk& identity);

// One collection's mount points found so far, by the kernel's device name.
using mountPointCache = std::map<std::string, std::string, std::less<>>;

// The mount point of the first candidate that isSameDisk finds for the kernel's device `disk`, or
// "". Found mount points are kept in `cache` by device name.
std::string getMountPointForPartition(mountPointCache& cache,
                                      const std::vector<pkg::hoststat::PartitionStat>& candidates,
                                      std::string_view disk, IdentifyDisk& identity);

}  // namespace zelk::plugins::psutil
