// Device texts, exclusion patterns and the selection of partitions by mount point entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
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

// The two UUID cases differ because a piece must contain two adjacent letters, hyphens or
// underscores. "0a1b2c3d-0000-..." has "d-" and is returned whole, while "01234567-0000-..." has
// no such pair, so the search falls back to "by-uuid".
TEST(DiskPartitionNames, TagsTheLastPieceThatNamesAPartition) {
  struct Case {
    std::string_view device, want;
  } cases[] = {
      {"/dev/sda1", "sda1"},
      {"/dev/mapper/vg-root", "vg-root"},
      {"/dev/nvme0n1p2", "nvme0n1p2"},
      {"/dev/dm-0", "dm-0"},
      {"/dev/disk/by-label/root", "root"},
      {"/dev/disk/by-uuid/0a1b2c3d-0000-1111-2222-333344445555",
       "0a1b2c3d-0000-1111-2222-333344445555"},
      {"/dev/disk/by-uuid/01234567-0000-1111-2222-333344445555", "by-uuid"},
      {"tmpfs", "tmpfs"},
      {"server:/export/home", "home"},
      {"/dev/loop0/", "loop0"},
      {"/dev", ""},
      {"10.0.0.1:/1", ""},
      {"//10.0.0.1/12/", ""},
      {"1.2/3.4", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractOnlyPartitionIdentifier(c.device), c.want) << c.device;
  }
}

TEST(DiskPartitionNames, FindsEveryPartitionNameAndUUID) {
  // Unlike extractOnlyPartitionIdentifier, partitionNames does not skip "dev".
  EXPECT_THAT(partitionNames("/dev/sda1"), ElementsAre("dev", "sda1"));
  EXPECT_THAT(partitionNames("/dev/mapper/vg-root"), ElementsAre("dev", "mapper", "vg-root"));
  EXPECT_THAT(partitionNames("/dev/dm-0"), ElementsAre("dev", "dm-0"));
  EXPECT_THAT(partitionNames("1/2.3"), IsEmpty());
  EXPECT_TRUE(isPartition("sda"));
  // A match anywhere in the text is enough: the lone "x" fails, "ab" fits.
  EXPECT_TRUE(isPartition("x/ab"));
  EXPECT_FALSE(isPartition("a1b2"));

  const std::string uuid = "0a1b2c3d-0000-1111-2222-333344445555";
  EXPECT_EQ(firstUUID("/dev/disk/by-uuid/" + uuid), uuid);
  // With two UUIDs in the text, the leftmost is returned.
  EXPECT_EQ(firstUUID("UUID=" + uuid + "," + "ffffffff-ffff-ffff-ffff-ffffffffffff"), uuid);
  EXPECT_TRUE(isUUID(uuid));
  EXPECT_FALSE(isUUID("0A1B2C3D-0000-1111-2222-333344445555"));
  // The last group is one digit short, 11 instead of 12.
  EXPECT_FALSE(isUUID("0a1b2c3d-0000-1111-2222-33334444555"));
}

TEST(DiskPatternsTest, ExcludesWholeDevicePathsOnly) {
  // The capture has to be in place before the patterns are built, since the constructor is what
  // logs the warning.
  auto sink = pkg::log::CaptureForTest(pkg::log::Default());
  // The broken pattern stands in the middle to show that the one after it still takes effect. The
  // star does not cross a slash, so "/dev/loop/0" stays in.
  const DiskPatterns patterns({"/dev/loop*", "[bad", "/dev/sdb1"});
  struct Case {
    std::string_view device;
    bool excluded;
  } cases[] = {
      {"/dev/loop0", true},   {"/dev/loop12", true}, {"/dev/mapper/loop0", false},
      {"/dev/loop/0", false}, {"/dev/sdb1", true},   {"/dev/sdb12", false},
      {"/dev/sda1", false},   {"[bad", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patterns.Matches(c.device), c.excluded) << c.device;
  }
  // The broken pattern matches nothing and says why, once.
  auto lines = sink->WithMessage("Invalid disk exclusion pattern");
  // One line after eight Matches calls shows that matching does not log again. The assertion also
  // guards the lines[0] accesses below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("pattern")), "[bad");
  EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("error")),
            R"(syntax error in pattern "[bad": unclosed "[" at byte 0)");

  // The first pattern does not fit and the second does: one match is enough.
  EXPECT_TRUE(matchesDiskPatterns("/dev/loop3", {"/dev/sd?", "/dev/loop[0-9]"}));
  EXPECT_FALSE(matchesDiskPatterns("/dev/loop3", {}));
}

// Flattens a result into texts, with a failure as a single "error: ..." item, so that the same
// matchers check both outcomes.
std::vector<std::string> MountPoints(const Result<std::vector<hs::PartitionStat>>& partitions) {
  std::vector<std::string> out;
  if (!partitions) return {"error: " + partitions.error().Text()};
  for (const auto& p : *partitions) out.push_back(p.mountpoint);
  return out;
}

TEST(DiskSelection, KeywordsOrExactMountPoints) {
  FakeReader fake;
  fake.partitions.Set(std::vector<hs::PartitionStat>{{.device = "/dev/sda1", .mountpoint = "/"}});
  fake.all_partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/"},
      {.device = "tmpfs", .mountpoint = "/run"},
      {.device = "/dev/sdb1", .mountpoint = "/data"},
  });
  const auto select = [&](std::string_view entry, std::vector<std::string> entries) {
    // Each call gets a fresh table, so no listing is remembered from one call to the next and the
    // call counts below add up. The deleter does nothing because the fake lives on the test's
    // stack.
    mountTable mounts(std::shared_ptr<const hs::Reader>(&fake, [](const hs::Reader*) {}));
    return MountPoints(selectPartitions(mounts, entry, entries, hs::kNoDeadline));
  };
  EXPECT_THAT(select("physical", {"physical"}), ElementsAre("/"));
  EXPECT_THAT(select(" physical ", {" physical "}), ElementsAre("/"));
  EXPECT_THAT(select("all", {"all"}), ElementsAre("/", "/run", "/data"));
  // Exact entries select in listing order, once per equal entry.
  EXPECT_THAT(select("/data", {"/data", "/"}), ElementsAre("/", "/data"));
  EXPECT_THAT(select("/", {"/", "/"}), ElementsAre("/", "/"));
  // "all" is a keyword just as the entry being selected. As another item of the list it is
  // compared as a mount point and equals none.
  EXPECT_THAT(select("/data", {"/data", "all"}), ElementsAre("/data"));
  EXPECT_THAT(select("/nowhere", {"/nowhere"}), IsEmpty());
  // Two selections used "physical". The other five, "all" and the four exact ones, each read the
  // full listing, even when nothing matched.
  EXPECT_EQ(fake.Calls(Op::kPartitions), 2u);
  EXPECT_EQ(fake.Calls(Op::kAllPartitions), 5u);

  // Set after the counts are checked, as the selection below makes one more call. An exact entry
  // passes the listing's error on unchanged.
  fake.all_partitions.Set(Fail("open /proc/1/mountinfo: permission denied"));
  EXPECT_THAT(select("/", {"/"}), ElementsAre("error: open /proc/1/mountinfo: permission denied"));
}

}  // namespace
}  // namespace zelk::plugins::psutil
