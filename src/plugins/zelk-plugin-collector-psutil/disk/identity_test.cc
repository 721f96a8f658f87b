// Matching the kernel's device names to mounted partitions through their device texts and the
// identifier links under /dev/disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-psutil/disk/internal.h"
#include "testing/hoststat/fake_reader.h"

namespace zelk::plugins::psutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace hs = pkg::hoststat;
using testing::hoststat::FakeReader;
using testing::hoststat::Op;

constexpr std::string_view kUUID = "0a1b2c3d-0000-1111-2222-333344445555";

// Identifier tables by kind; a kind without one fails.
class ScriptedIdentity final : public IdentifyDisk {
 public:
  Result<IdentifierToDevice> getDiskIdentifiers(IdentifiedBy kind) override {
    // Recorded before the lookup, so `asked` also shows the kinds that failed.
    asked.push_back(kind);
    auto it = tables.find(kind);
    if (it == tables.end()) return Fail("no such folder");
    return it->second;
  }
  // An erased kind fails, while a kind with an empty table succeeds and merely matches nothing.
  // The tests rely on that difference, since only a failure takes a kind out of the order.
  std::map<IdentifiedBy, IdentifierToDevice> tables;
  std::vector<IdentifiedBy> asked;
};

// A host with one UUID link to dm-0 and one label link to dm-1, each entered by name and by path
// as DiskIdentityInfo would return it.
ScriptedIdentity HostIdentity() {
  ScriptedIdentity id;
  const std::string uuid(kUUID);
  id.tables[IdentifiedBy::ByUUID] = {{uuid, "/dev/dm-0"},
                                     {"/dev/disk/by-uuid/" + uuid, "/dev/dm-0"}};
  id.tables[IdentifiedBy::ByLabel] = {{"root", "/dev/dm-1"},
                                      {"/dev/disk/by-label/root", "/dev/dm-1"}};
  // Empty tables keep these kinds readable, so a search that finds nothing walks through all five
  // kinds and leaves the order whole.
  for (auto kind : {IdentifiedBy::ByID, IdentifiedBy::ByPath, IdentifiedBy::ByPartUUID,
                    IdentifiedBy::ByPartLabel}) {
    id.tables[kind] = {};
  }
  return id;
}

// The identifier order belongs to the process, not to a test. It is reset before and after each
// test so that kinds dropped in one do not go missing in the next.
class DiskIdentityTest : public ::testing::Test {
 protected:
  DiskIdentityTest() { initializeDiskIdentifiers(); }
  ~DiskIdentityTest() override { initializeDiskIdentifiers(); }
  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest(pkg::log::Default());
};

TEST_F(DiskIdentityTest, IsSameDisk) {
  const std::string uuid(kUUID);
  struct Case {
    std::string device, disk;
    bool want;
    // The exact kinds requested, in sequence. An empty list means the names in the device text
    // were enough; a list that stops early means a link was found there.
    std::vector<IdentifiedBy> asked;
    // A message that must be logged exactly once for the case, which tells apart results that
    // share the same return value, such as an unknown UUID and a plain mismatch.
    std::string_view line;
  } cases[] = {
      // The device text names the partition: no identifier folder is read.
      {"/dev/sda1", "sda1", true, {}, "Device points to disk"},
      {"/dev/mapper/vg-root", "vg-root", true, {}, "Device points to disk"},
      // A whole disk is not its partition; the device text names no link.
      {"/dev/sda1",
       "sda",
       false,
       {IdentifiedBy::ByLabel, IdentifiedBy::ByID, IdentifiedBy::ByPath, IdentifiedBy::ByPartUUID,
        IdentifiedBy::ByPartLabel},
       "Unable to match device and disk"},
      {"/dev/disk/by-uuid/" + uuid,
       "dm-0",
       true,
       {IdentifiedBy::ByUUID},
       "Found uuid disk identifier"},
      {"UUID=" + uuid, "dm-0", true, {IdentifiedBy::ByUUID}, "Device points to disk"},
      {"/dev/disk/by-uuid/" + uuid,
       "dm-1",
       false,
       {IdentifiedBy::ByUUID},
       "Unable to match device and disk"},
      {"/dev/disk/by-uuid/ffffffff-0000-1111-2222-333344445555",
       "dm-0",
       false,
       {IdentifiedBy::ByUUID},
       "Error unable to find uuid disk identifier. Unknown uuid."},
      {"/dev/disk/by-label/root", "dm-1", true, {IdentifiedBy::ByLabel}, "Found disk identifier"},
      {"root", "dm-1", true, {IdentifiedBy::ByLabel}, "Found disk identifier"},
      {"/dev/mapper/vg-root",
       "dm-0",
       false,
       {IdentifiedBy::ByLabel, IdentifiedBy::ByID, IdentifiedBy::ByPath, IdentifiedBy::ByPartUUID,
        IdentifiedBy::ByPartLabel},
       "Unable to match device and disk"},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    // Built afresh for each case so that `asked` holds the requests of this call alone.
    ScriptedIdentity identity = HostIdentity();
    EXPECT_EQ(isSameDisk(c.device, c.disk, identity), c.want) << c.device << " " << c.disk;
    EXPECT_EQ(identity.asked, c.asked) << c.device << " " << c.disk;
    auto lines = sink_->WithMessage(c.line);
    // Has to be an assertion that stops the test, because the next lines index lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.device << " " << c.disk << ": " << c.line;
    EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("device")), c.device);
    EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("disk")), c.disk);
    // The elapsed time differs from run to run, so only the start of the message is compared.
    EXPECT_TRUE(std::ranges::any_of(sink_->Records(), [](const auto& r) {
      return r.level == pkg::log::Level::kDebug && r.message.starts_with("isSameDisk took ");
    }));
    // No kind fails on this host, so no case shortens the shared order for the cases after it.
    EXPECT_EQ(sink_->WithMessage("Failed to get device identifier").size(), 0u);
  }
  sink_->Clear();
  ScriptedIdentity identity = HostIdentity();
  isSameDisk("/dev/sda1", "sda", identity);
  auto unmatched = sink_->WithMessage("Unable to match device and disk");
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0].level, pkg::log::Level::kDebug);
}

TEST_F(DiskIdentityTest, MissingKindsLeaveTheOrderUntilItStartsAgain) {
  ScriptedIdentity identity = HostIdentity();
  identity.tables.erase(IdentifiedBy::ByLabel);
  identity.tables.erase(IdentifiedBy::ByPath);

  EXPECT_FALSE(isSameDisk("/dev/mapper/vg-root", "dm-0", identity));
  EXPECT_THAT(identity.asked,
              ElementsAre(IdentifiedBy::ByLabel, IdentifiedBy::ByID, IdentifiedBy::ByPath,
                          IdentifiedBy::ByPartUUID, IdentifiedBy::ByPartLabel));
  auto failed = sink_->WithMessage("Failed to get device identifier");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, pkg::log::Level::kDebug);
  // Method 2 is ByLabel, first in the order and so at m 0. The logged list is the one after the
  // removal: [2 1 6 5 3] becomes [1 6 5 3].
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("method")), "2");
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("m")), "0");
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("orderedDiskIds")), "[1 6 5 3]");
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("error")), "no such folder");
  EXPECT_EQ(pkg::value::Sprint(failed[1].fields.at("method")), "6");
  // ByLabel's removal moved ByID to 0, where it was read without a match, and that put ByPath at
  // 1. Had m advanced on the removal, ByPath would have been met without ByID being asked.
  EXPECT_EQ(pkg::value::Sprint(failed[1].fields.at("m")), "1");
  EXPECT_EQ(pkg::value::Sprint(failed[1].fields.at("orderedDiskIds")), "[1 5 3]");
  EXPECT_THAT(identifierOrder(),
              ElementsAre(IdentifiedBy::ByID, IdentifiedBy::ByPartUUID, IdentifiedBy::ByPartLabel));

  // The rest of the collection no longer tries them.
  identity.asked.clear();
  sink_->Clear();
  // The same identity still lacks both tables, so their absence from `asked` comes from the
  // shortened order and not from a successful read.
  EXPECT_FALSE(isSameDisk("/dev/mapper/vg-home", "dm-3", identity));
  EXPECT_THAT(identity.asked,
              ElementsAre(IdentifiedBy::ByID, IdentifiedBy::ByPartUUID, IdentifiedBy::ByPartLabel));
  EXPECT_FALSE(sink_->Contains("Failed to get device identifier"));

  // The next collection does.
  initializeDiskIdentifiers();
  EXPECT_THAT(identifierOrder(),
              ElementsAre(IdentifiedBy::ByLabel, IdentifiedBy::ByID, IdentifiedBy::ByPath,
                          IdentifiedBy::ByPartUUID, IdentifiedBy::ByPartLabel));
}

TEST_F(DiskIdentityTest, UUIDFolderFailureIsMetEveryTime) {
  FakeReader fake;  // no folder scripted: every one is missing
  // The deleter does nothing because the fake lives on the stack. It is declared before the
  // objects that use it and is therefore destroyed after them.
  auto reader = std::shared_ptr<const hs::Reader>(&fake, [](const hs::Reader*) {});
  DiskIdentityInfoWithCache identity(std::make_unique<DiskIdentityInfo>(reader));
  const std::string device = "/dev/disk/by-uuid/" + std::string(kUUID);
  EXPECT_FALSE(isSameDisk(device, "dm-0", identity));
  EXPECT_FALSE(isSameDisk(device, "dm-1", identity));
  // Two calls reach the reader although a cache sits in between, as the cache stores successes and
  // not failures.
  EXPECT_EQ(fake.Calls(Op::kDiskLinks), 2u);
  auto lines = sink_->WithMessage(
      "Error unable to find uuid disk identifier. No uuid disk identifiers in the system.");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("method")), "/dev/disk/by-uuid");
  // The UUID kind is not part of the order, so its failure drops nothing and the five other kinds
  // remain.
  EXPECT_THAT(identifierOrder(), ::testing::SizeIs(5));
}

TEST_F(DiskIdentityTest, ReadsLinksThroughTheReaderOncePerCollection) {
  FakeReader fake;
  const std::string uuid(kUUID);
  // The second link's name does not have the form of a UUID, so it must be missing from the table
  // read below.
  fake.disk_links.Set(
      "by-uuid",
      std::vector<hs::DiskLink>{
          {.name = uuid, .path = "/dev/disk/by-uuid/" + uuid, .device = "/dev/dm-0"},
          {.name = "DEAD-BEEF", .path = "/dev/disk/by-uuid/DEAD-BEEF", .device = "/dev/sdc1"},
      });
  // An error other than not found, to reach the error-level line. by-id is left unscripted and
  // stands for the folder that does not exist.
  fake.disk_links.Set("by-path", Fail("open /dev/disk/by-path: permission denied"));
  auto reader = std::shared_ptr<const hs::Reader>(&fake, [](const hs::Reader*) {});

  DiskIdentityInfo direct(reader);
  auto table = direct.getDiskIdentifiers(IdentifiedBy::ByUUID);
  ASSERT_TRUE(table);
  // One link gives two entries, one keyed by name and one by path, both leading to the same
  // device.
  EXPECT_EQ(*table,
            (IdentifierToDevice{{uuid, "/dev/dm-0"}, {"/dev/disk/by-uuid/" + uuid, "/dev/dm-0"}}));

  auto missing = direct.getDiskIdentifiers(IdentifiedBy::ByID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(hs::NotFound()));
  auto unavailable = sink_->WithMessage("identifier method not available");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].level, pkg::log::Level::kDebug);
  EXPECT_EQ(pkg::value::Sprint(unavailable[0].fields.at("method")), "/dev/disk/by-id");

  EXPECT_FALSE(direct.getDiskIdentifiers(IdentifiedBy::ByPath));
  auto unreadable = sink_->WithMessage("Error getting disk identifiers");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(unreadable[0].fields.at("error")),
            "open /dev/disk/by-path: permission denied");
  EXPECT_EQ(fake.Calls(Op::kDiskLinks), 3u);

  // The cache reads a folder once, and a missing one again each time.
  DiskIdentityInfoWithCache cached(std::make_unique<DiskIdentityInfo>(reader));
  EXPECT_TRUE(cached.getDiskIdentifiers(IdentifiedBy::ByUUID));
  EXPECT_TRUE(cached.getDiskIdentifiers(IdentifiedBy::ByUUID));
  EXPECT_FALSE(cached.getDiskIdentifiers(IdentifiedBy::ByID));
  EXPECT_FALSE(cached.getDiskIdentifiers(IdentifiedBy::ByID));
  // Three direct reads came before. The cached UUID kind adds one for its two requests and the
  // missing ID kind adds two, which makes six.
  EXPECT_EQ(fake.Calls(Op::kDiskLinks), 6u);
  // Index 3 is the first read made through the cache. by-id following directly at index 4 shows
  // that the second UUID request did not reach the reader.
  EXPECT_THAT(fake.CallsOf(Op::kDiskLinks)[3].key, "by-uuid");
  EXPECT_THAT(fake.CallsOf(Op::kDiskLinks)[4].key, "by-id");
}

TEST_F(DiskIdentityTest, MountPointOfADeviceTriesEachDeviceTextOnce) {
  const std::vector<hs::PartitionStat> candidates = {
      {.device = "/dev/sdb1", .mountpoint = "/x"},
      {.device = "/dev/sdb1", .mountpoint = "/y"},
      {.device = "/dev/sda1", .mountpoint = "/a"},
      {.device = "/dev/sda1", .mountpoint = "/b"},
  };
  ScriptedIdentity identity = HostIdentity();
  mountPointCache cache;

  // Both mounts of /dev/sda1 would match; the one listed first, "/a", is returned.
  EXPECT_EQ(getMountPointForPartition(cache, candidates, "sda1", identity), "/a");
  // /dev/sdb1 is listed twice ahead of the match but compared once, so there is a single unmatched
  // line.
  EXPECT_EQ(sink_->WithMessage("Unable to match device and disk").size(), 1u);
  EXPECT_EQ(cache.at("sda1"), "/a");
  sink_->Clear();
  identity.asked.clear();
  EXPECT_EQ(getMountPointForPartition(cache, candidates, "sda1", identity), "/a");
  // The answer came from the mount point cache: no identifier kind was requested, and no unmatched
  // line was logged for /dev/sdb1.
  EXPECT_THAT(identity.asked, IsEmpty());
  EXPECT_FALSE(sink_->Contains("Unable to match device and disk"));

  // A whole disk with only its partitions mounted has no mount point: one line per device text.
  EXPECT_EQ(getMountPointForPartition(cache, candidates, "sda", identity), "");
  auto lines = sink_->WithMessage("Unable to match device and disk");
  // Four candidates hold two distinct device texts, hence two comparisons.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("device")), "/dev/sdb1");
  EXPECT_EQ(pkg::value::Sprint(lines[1].fields.at("device")), "/dev/sda1");
  EXPECT_FALSE(cache.contains("sda"));
}

TEST_F(DiskIdentityTest, OrderIsSharedSafelyByConcurrentCollections) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // Each pass has its own identity, because `asked` and `tables` have no lock. The
        // identifier order is the state the threads share here.
        ScriptedIdentity identity = HostIdentity();
        identity.tables.erase(IdentifiedBy::ByLabel);
        // Spreads the resets over the threads: thread 0 resets at i = 0, 7, 14 and so on, thread 1
        // at 6, 13, 20. The others may be searching or reading the order meanwhile.
        if ((i + t) % 7 == 0) initializeDiskIdentifiers();
        isSameDisk("/dev/mapper/vg-root", "dm-0", identity);
        for (IdentifiedBy kind : identifierOrder()) {
          // The kinds are numbered 1 to 6, so a 0 could not have come from a properly built list.
          EXPECT_NE(static_cast<int>(kind), 0);
        }
      }
    });
  }
  // Destroying a jthread joins it, so all threads have finished before the final order is read.
  threads.clear();
  // Holds for any interleaving: a reset is the one step that brings ByLabel back, and the thread
  // that made it then runs isSameDisk, which drops the kind if it is still in the order.
  EXPECT_THAT(identifierOrder(), ::testing::Not(::testing::Contains(IdentifiedBy::ByLabel)));
}

}  // namespace
}  // namespace zelk::plugins::psutil
