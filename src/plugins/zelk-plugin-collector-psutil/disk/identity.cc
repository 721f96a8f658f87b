/*
 * Decides whether a mounted partition's device text and a kernel device name mean the same disk,
 * and finds mount points that way. isSameDisk first compares names taken from the text, then
 * follows a link obtained through an IdentifyDisk: from the UUID table when the text holds a UUID,
 * otherwise from the kinds in a process-wide order. A kind whose read fails leaves that order, so
 * initializeDiskIdentifiers has to run before a collection that is to try the full list again. A
 * lock guards the order across threads; the identifier and mount point caches have none.
 */
#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-psutil/disk/internal.h"

namespace zelk::plugins::psutil {

namespace {

constexpr std::string_view kDiskFolder = "/dev/disk/";

const std::array<DiskIdentifier, 6>& diskIdentifierTable() {
  static const std::array<DiskIdentifier, 6> table = {{
      {IdentifiedBy::ByID, "/dev/disk/by-id"},
      {IdentifiedBy::ByLabel, "/dev/disk/by-label"},
      {IdentifiedBy::ByPartLabel, "/dev/disk/by-partlabel"},
      {IdentifiedBy::ByUUID, "/dev/disk/by-uuid"},
      {IdentifiedBy::ByPartUUID, "/dev/disk/by-partuuid"},
      {IdentifiedBy::ByPath, "/dev/disk/by-path"},
  }};
  return table;
}

using Order = std::vector<IdentifiedBy>;

// The order is replaced whole, never changed in place: a reader keeps the list it took.
struct SharedOrder {
  std::shared_mutex identifierOrderLock;
  std::shared_ptr<const Order> order;
};

// ByUUID is left out because isSameDisk asks for that kind itself, and only when the device text
// holds a UUID.
const Order& InitialOrder() {
  static const Order order = {IdentifiedBy::ByLabel, IdentifiedBy::ByID, IdentifiedBy::ByPath,
                              IdentifiedBy::ByPartUUID, IdentifiedBy::ByPartLabel};
  return order;
}

SharedOrder& TheOrder() {
  // The pointer is set from the start, so a reader that comes before the first
  // initializeDiskIdentifiers call still gets the five kinds.
  static SharedOrder shared{.identifierOrderLock = {},
                            .order = std::make_shared<const Order>(InitialOrder())};
  return shared;
}

void StoreOrder(Order order) {
  // The new list is built before the lock is taken, so readers wait for no more than a pointer
  // assignment.
  auto next = std::make_shared<const Order>(std::move(order));
  SharedOrder& shared = TheOrder();
  std::unique_lock lock(shared.identifierOrderLock);
  shared.order = std::move(next);
}

pkg::value::Value OrderValue(const Order& order) {
  pkg::value::List list;
  list.reserve(order.size());
  for (IdentifiedBy kind : order) list.emplace_back(static_cast<int>(kind));
  return list;
}

// Logs "<what> took <elapsed>" at debug level when it goes out of scope.
class Timed {
 public:
  // Keeps a view of the text, not a copy, so `what` must outlive the object; a string literal
  // does.
  explicit Timed(std::string_view what) : what_(what), start_(std::chrono::steady_clock::now()) {}
  ~Timed() {
    pkg::log::Entry().Debugf("{} took {}", what_,
                             pkg::duration::Format(std::chrono::steady_clock::now() - start_));
  }

 private:
  std::string_view what_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

const DiskIdentifier& Info(IdentifiedBy kind) {
  for (const auto& entry : diskIdentifierTable()) {
    if (entry.Type == kind) return entry;
  }
  // Every kind is in the table; an out-of-range number reads as the first kind.
  return diskIdentifierTable()[0];
}

Result<IdentifierToDevice> DiskIdentityInfo::getDiskIdentifiers(IdentifiedBy kind) {
  const DiskIdentifier& info = Info(kind);
  // The reader takes the folder relative to /dev/disk/: "/dev/disk/by-label" becomes "by-label".
  // Every Directory in the table must therefore start with kDiskFolder.
  const std::string_view folder = std::string_view(info.Directory).substr(kDiskFolder.size());
  auto links = reader_->DiskLinks(folder);
  if (!links) {
    auto lg = pkg::log::Entry().WithError(links.error()).With("method", info.Directory);
    if (links.error().Is(pkg::hoststat::NotFound())) {
      lg.Debug("identifier method not available");
    } else {
      lg.Error("Error getting disk identifiers");
    }
    return Unexpected(links.error());
  }
  IdentifierToDevice table;
  for (const auto& link : *links) {
    if (kind == IdentifiedBy::ByUUID && !isUUID(link.name)) continue;
    // Each link is entered under two keys, so a device text may give either the bare name "root"
    // or the full "/dev/disk/by-label/root".
    table[link.name] = link.device;
    table[link.path] = link.device;
  }
  return table;
}

Result<IdentifierToDevice> DiskIdentityInfoWithCache::getDiskIdentifiers(IdentifiedBy kind) {
  if (auto it = cache_.find(kind); it != cache_.end()) return it->second;
  auto table = source_->getDiskIdentifiers(kind);
  // A folder read without error is kept even when its table is empty; the test is for success, not
  // for content.
  if (table) cache_.emplace(kind, *table);
  return table;
}

void initializeDiskIdentifiers() { StoreOrder(InitialOrder()); }

std::vector<IdentifiedBy> identifierOrder() {
  SharedOrder& shared = TheOrder();
  std::shared_lock lock(shared.identifierOrderLock);
  return *shared.order;
}

bool isSameDisk(std::string_view device, std::string_view disk, IdentifyDisk& identity) {
  const Timed timed("isSameDisk");
  // Every line carries the device and the disk; the fields are built only for a line written
  // (this runs for each device and candidate of every collection, its lines mostly at debug).
  const bool debug = pkg::log::Entry().Enabled(pkg::log::Level::kDebug);
  const auto lg = [&] { return pkg::log::Entry().With("device", device).With("disk", disk); };

  if (isPartition(disk)) {
    for (const auto& name : partitionNames(device)) {
      // Whole names are compared, so "/dev/sda1" (names "dev" and "sda1") matches the disk "sda1"
      // but not "sda".
      if (name == disk) {
        if (debug) lg().Debug("Device points to disk");
        return true;
      }
    }
  }

  std::string target;
  // A UUID in the text settles the method: if its table cannot be read or lacks the UUID, the
  // answer is false and no other kind is tried.
  if (const std::string uuid = firstUUID(device); !uuid.empty()) {
    if (debug) lg().With("uuid", uuid).Debug("Search uuid disk identifier");
    const std::string& folder = Info(IdentifiedBy::ByUUID).Directory;
    auto ids = identity.getDiskIdentifiers(IdentifiedBy::ByUUID);
    if (!ids) {
      lg().With("method", folder)
          .WithError(ids.error())
          .Error(
              "Error unable to find uuid disk identifier. No uuid disk identifiers in the system.");
      return false;
    }
    auto it = ids->find(uuid);
    if (it == ids->end()) {
      lg().With("method", folder).Error("Error unable to find uuid disk identifier. Unknown uuid.");
      return false;
    }
    target = it->second;
    if (debug) lg().With("method", folder).With("id", target).Debug("Found uuid disk identifier");
  } else {
    if (debug) {
      lg().Debug("Extend search for disk identifier using other disk identification methods");
    }
    // Works on its own copy, so a change made by another thread does not move the entries under
    // the index m.
    Order order = identifierOrder();
    for (size_t m = 0; m < order.size();) {
      const IdentifiedBy kind = order[m];
      auto ids = identity.getDiskIdentifiers(kind);
      if (!ids) {
        // The next kind slides into position m, which is why m is not advanced here: dropping
        // ByLabel at 0 leaves ByID at 0. Advancing would skip ByID.
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(m));
        if (debug) {
          lg().WithError(ids.error())
              .With("method", static_cast<int>(kind))
              .With("orderedDiskIds", OrderValue(order))
              .With("m", m)
              .Debug("Failed to get device identifier");
        }
        StoreOrder(order);
        continue;
      }
      if (auto it = ids->find(device); it != ids->end()) {
        target = it->second;
        if (debug) {
          lg().With("method", Info(kind).Directory)
              .With("id", target)
              .Debug("Found disk identifier");
        }
        break;
      }
      ++m;
    }
  }

  if (!target.empty()) {
    // The link target is a device path, so it is split like the device text: "/dev/dm-0" yields
    // "dm-0" to compare with the disk.
    for (const auto& name : partitionNames(target)) {
      if (name == disk) {
        if (debug) lg().With("id", target).Debug("Device points to disk");
        return true;
      }
    }
  }
  // Loop, zram and whole disks with only their partitions mounted meet this at every collection:
  // nothing is wrong, so it is no line for the info level.
  if (debug) lg().Debug("Unable to match device and disk");
  return false;
}

std::string getMountPointForPartition(mountPointCache& cache,
                                      const std::vector<pkg::hoststat::PartitionStat>& candidates,
                                      std::string_view disk, IdentifyDisk& identity) {
  if (auto it = cache.find(disk); it != cache.end()) return it->second;
  // The views point into the candidates' device strings, which outlive this set. With several
  // mounts of one device, the first one listed gives the mount point.
  std::set<std::string_view> tried;
  for (const auto& candidate : candidates) {
    if (!tried.insert(candidate.device).second) continue;
    if (isSameDisk(candidate.device, disk, identity)) {
      cache.emplace(std::string(disk), candidate.mountpoint);
      return candidate.mountpoint;
    }
  }
  // A miss is not put in the cache, so asking again for the same disk goes through the candidates
  // again.
  return "";
}

}  // namespace zelk::plugins::psutil
