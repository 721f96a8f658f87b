/*
 * Checks the mountinfo parser and the two cgroup lookups against literal tables. ProcTree writes
 * those tables into a temporary folder that takes the place of /proc, and the lookups get that
 * folder as an argument, while the parser test hands its text over directly. The last test
 * differs: it reads the live table through `MountLib::Shared()`, so its outcome depends on the
 * machine it runs on. Error texts are part of what is checked, so rewording them in the mount code
 * makes tests here fail.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/temp_dir.h"

namespace zelk::plugins::docker::collector::mount {
namespace {

using testing::support::TempDir;

// A host that joins cpu and cpuacct in one hierarchy, as many distributions do.
constexpr std::string_view kJoined =
    "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup/cpuset rw,nosuid shared:9 - cgroup cgroup rw,cpuset\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:11 - cgroup cgroup rw,memory\n";

// What a container's main process sees: its own folders as the hierarchies' roots.
constexpr std::string_view kContainer =
    "700 690 0:27 /docker/ID /sys/fs/cgroup/cpu,cpuacct ro,nosuid master:10 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "701 690 0:28 /docker/ID /sys/fs/cgroup/memory ro,nosuid master:11 - cgroup cgroup rw,memory\n";

// A host with the unified hierarchy only.
constexpr std::string_view kUnified =
    "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "35 25 0:29 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// A /proc folder whose self/mountinfo and 4711/mountinfo hold the given tables.
struct ProcTree {
  TempDir dir;
  // Both files are written even when a table is empty. An empty `pid` table is thus a file without
  // mounts, whereas a pid other than 4711 has no file at all.
  ProcTree(std::string_view self, std::string_view pid) {
    dir.Mkdir("self");
    dir.Mkdir("4711");
    dir.Write("self/mountinfo", self);
    dir.Write("4711/mountinfo", pid);
  }
};

// A joined hierarchy must be found under either of its names. The cgroup2 line lists no
// controllers, so the unified host gives "not found". The "short line" case shows that this lookup
// passes over a line with too few fields, where ParseMountInfo fails on a malformed one.
TEST(DockerMountInfoTest, FindsTheHierarchyNamingTheController) {
  struct Case {
    std::string table;
    std::string controller;
    std::string want;  // empty: not found
  } cases[] = {
      {std::string(kJoined), "cpu", "/sys/fs/cgroup/cpu,cpuacct"},
      {std::string(kJoined), "cpuacct", "/sys/fs/cgroup/cpu,cpuacct"},
      {std::string(kJoined), "cpuset", "/sys/fs/cgroup/cpuset"},
      {std::string(kJoined), "memory", "/sys/fs/cgroup/memory"},
      {std::string(kJoined), "hugetlb", ""},
      // "rw" is an option of every line; "cpus" is a part of "cpuset", not an option.
      {std::string(kJoined), "cpus", ""},
      {std::string(kUnified), "memory", ""},
      {std::string(kUnified), "cpu", ""},
      {"short line\n" + std::string(kJoined), "memory", "/sys/fs/cgroup/memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller + " in\n" + c.table);
    ProcTree proc(c.table, "");
    auto got = FindCgroupMountpoint(proc.dir.path(), c.controller);
    if (c.want.empty()) {
      // ASSERT leaves the test at once, so `error()` is not asked of a result that holds a value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "cgroup {" + c.controller + "} mountpoint not found");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The wanted path is not the mount point as written. For "cpu" it is the parent folder
// /sys/fs/cgroup, then the one controller asked for, then the root /docker/ID from the process's
// own table, although the mount point is /sys/fs/cgroup/cpu,cpuacct.
TEST(DockerMountInfoTest, FindsTheControllerFolderOfAProcess) {
  ProcTree proc(kJoined, kContainer);
  struct Case {
    std::string controller;
    std::string want;
  } cases[] = {
      {"cpu", "/sys/fs/cgroup/cpu/docker/ID"},
      {"cpuacct", "/sys/fs/cgroup/cpuacct/docker/ID"},
      {"memory", "/sys/fs/cgroup/memory/docker/ID"},
  };
  for (const auto& c : cases) {
    auto got = FindControllerMountpoint(c.controller, "4711", proc.dir.path());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // cpuset is in the `self` table but not in that of 4711, so this failure shows that the
  // process's own table has to name the controller.
  auto none = FindControllerMountpoint("cpuset", "4711", proc.dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "can't find mountpoint for controller {cpuset} for container pid {4711}");
  // The /proc folder is reduced to its shortest form before the table is opened.
  auto doubled = FindControllerMountpoint("cpu", "4711", proc.dir.path() + "//x/..");
  // No folder `x` exists, so the path opens only because `//x/..` is cancelled as text first.
  ASSERT_TRUE(doubled);
  // With no table to open, the open error itself comes back, not the "can't find mountpoint" text.
  auto gone = FindControllerMountpoint("cpu", "4712", proc.dir.path());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "open " + proc.dir.path() + "/4712/mountinfo: no such file or directory");
}

// The first line is 70 * 1024 = 71680 bytes long. A good memory line follows it, so the failure
// shows that an overlong line ends the lookup and is not passed over like a short one.
TEST(DockerMountInfoTest, RefusesOverlongLines) {
  ProcTree proc(std::string(70 * 1024, 'x') + "\n" + std::string(kJoined), "");
  auto got = FindCgroupMountpoint(proc.dir.path(), "memory");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("token too long"), std::string::npos);
}

// The octal escape `\040` must become a space, the two optional fields before the dash stay one
// text, and the blank line yields no record, hence a size of 2. The second record has no optional
// fields and ends after its source, which leaves `super_options` empty.
TEST(DockerMountInfoTest, ParsesEveryField) {
  auto all = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt\\040two rw,noatime master:1 shared:2 - ext3 /dev/root "
      "rw,errors=continue\n"
      "\n"
      "40 36 0:5 / /proc rw - proc proc\n",
      "fixture");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  const Info& a = (*all)[0];
  EXPECT_EQ(a.id, 36);
  EXPECT_EQ(a.parent, 35);
  EXPECT_EQ(a.major, 98u);
  EXPECT_EQ(a.minor, 0u);
  EXPECT_EQ(a.root, "/mnt1");
  EXPECT_EQ(a.mount_point, "/mnt two");
  EXPECT_EQ(a.options, "rw,noatime");
  EXPECT_EQ(a.optional_fields, "master:1 shared:2");
  EXPECT_EQ(a.fs_type, "ext3");
  EXPECT_EQ(a.source, "/dev/root");
  EXPECT_EQ(a.super_options, "rw,errors=continue");
  EXPECT_EQ((*all)[1].super_options, "");

  // In turn: no `-` separator, an id that is not a number, and a device without its minor part.
  for (std::string_view bad : {"36 35 98:0 /mnt1 /mnt rw\n", "x 35 98:0 / / rw - ext4 /dev/a rw\n",
                               "36 35 98 / / rw - ext4 /dev/a rw\n"}) {
    auto got = ParseMountInfo(bad, "fixture");
    ASSERT_FALSE(got) << bad;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(got.error().Text().rfind("parsing fixture: bad mountinfo line: ", 0), 0u);
  }
}

// A null filter keeps the whole table; otherwise a mount stays when the filter returns true. The
// test needs a mount at "/", at least one proc mount, and one of another type for the final size
// comparison.
TEST(DockerMountInfoTest, ReadsTheCallingThreadsTable) {
  auto all = MountLib::Shared()->GetMounts(nullptr);
  ASSERT_TRUE(all) << all.error().Text();
  bool root = false;
  for (const Info& i : *all) root = root || i.mount_point == "/";
  EXPECT_TRUE(root);
  auto proc = MountLib::Shared()->GetMounts([](const Info& i) { return i.fs_type == "proc"; });
  ASSERT_TRUE(proc);
  ASSERT_FALSE(proc->empty());
  for (const Info& i : *proc) EXPECT_EQ(i.fs_type, "proc");
  EXPECT_LT(proc->size(), all->size());
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::mount
