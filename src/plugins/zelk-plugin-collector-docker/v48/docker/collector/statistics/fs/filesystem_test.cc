/*
 * Checks the parsers, the mount view, whole fills and the background collector against real
 * temporary folders, with faked command output and device numbers where a test needs them. Seam
 * and Table stand in for the file-system and mount interfaces, and Engine puts them together with
 * a small folder tree that FillStats can walk. Because the collector works on its own threads,
 * tests of its results poll with Eventually and do not expect a size right after Watch.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/filesystem.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/diskusage.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::docker::collector::statistics::fs {
namespace {

using collector::fs::FileSystem;
using collector::fs::PreparedCommand;
using collector::fs::StdLib;
using collector::mount::Info;
using testing::support::Eventually;
using testing::support::TempDir;

// The host, except for what a test puts in place: the programs' output, the device numbers.
class Seam final : public FileSystem {
 public:
  // While this is empty, commands really run on the host, so most collector tests need a working
  // du.
  std::function<Result<std::string>(const PreparedCommand&)> output;
  // While this is empty, the host's own stat answers.
  std::function<Result<>(std::string_view, struct stat*)> stat_s;

  PreparedCommand Command(std::string program, std::vector<std::string> args) const override {
    return host_->Command(std::move(program), std::move(args));
  }
  Result<collector::fs::Dataset> GetDataset(std::string_view name) const override {
    return host_->GetDataset(name);
  }
  bool IsNotExist(const Error& err) const override { return host_->IsNotExist(err); }
  Result<std::unique_ptr<collector::fs::ReaderCloser>> Open(std::string_view p) const override {
    return host_->Open(p);
  }
  Result<std::string> Output(const PreparedCommand& c) const override {
    return output ? output(c) : host_->Output(c);
  }
  Result<std::vector<collector::fs::FileInfo>> ReadDir(std::string_view p) const override {
    return host_->ReadDir(p);
  }
  Result<std::string> ReadFile(std::string_view p) const override { return host_->ReadFile(p); }
  Result<collector::fs::FileInfo> Stat(std::string_view p) const override { return host_->Stat(p); }
  Result<> StatS(std::string_view p, struct stat* out) const override {
    return stat_s ? stat_s(p, out) : host_->StatS(p, out);
  }
  Result<> Statfs(std::string_view p, struct statfs* out) const override {
    return host_->Statfs(p, out);
  }

 private:
  std::shared_ptr<const FileSystem> host_ = StdLib::Shared();
};

// Returns the entries as they stand at the time of the call and ignores the filter, so a test can
// still edit them after handing the table to a record.
class Table final : public collector::mount::Mount {
 public:
  std::vector<Info> entries;
  Result<std::vector<Info>> GetMounts(const collector::mount::Filter&) const override {
    return entries;
  }
};

Info Entry(std::string source, std::string mount_point, std::string type, uint64_t major,
           uint64_t minor) {
  Info i;
  i.source = std::move(source);
  i.mount_point = std::move(mount_point);
  i.fs_type = std::move(type);
  i.major = major;
  i.minor = minor;
  return i;
}

// Writes a diskstats row with 15 counters: `first`, then 2 to 11, then four zeros. The zeros go
// beyond the eleven stored columns and so exercise the longer row format.
std::string DiskLine(uint64_t major, uint64_t minor, std::string_view name, uint64_t first = 1) {
  return fmt::format("{:4} {:7} {} {} 2 3 4 5 6 7 8 9 10 11 0 0 0 0\n", major, minor, name, first);
}

TEST(DockerDiskStatsTest, KeepsDisksPartitionsAndMappedDevices) {
  TempDir dir;
  // The vda, nvme and loop rows are well formed but of device kinds that are skipped. "   1" and
  // the blank line are too short to name a device, and the sdb row has exactly the 14 fields
  // required.
  const std::string file =
      dir.Write("diskstats", DiskLine(8, 0, "sda") + DiskLine(8, 1, "sda1", 42) +
                                 DiskLine(254, 0, "vda") + DiskLine(254, 1, "vda1") +
                                 DiskLine(259, 1, "nvme0n1p1") + DiskLine(253, 0, "dm-0", 7) +
                                 DiskLine(202, 16, "xvdb") + DiskLine(7, 0, "loop0") + "   1\n\n" +
                                 "   8      16 sdb 1 2 3 4 5 6 7 8 9 10 11\n");
  auto table = GetDiskStatsMap(file, *StdLib::Shared());
  ASSERT_TRUE(table) << table.error().Text();
  std::vector<std::pair<uint64_t, uint64_t>> ids;
  for (const auto& [id, _] : *table) ids.emplace_back(id.Major, id.Minor);
  // The map orders by major and then minor, so sdb at 8:16 comes before xvdb although its row is
  // last.
  EXPECT_EQ(ids, (std::vector<std::pair<uint64_t, uint64_t>>{
                     {8, 0}, {8, 1}, {8, 16}, {202, 16}, {253, 0}}));
  const DiskStats& s = table->at(DeviceId{.Major = 8, .Minor = 1});
  EXPECT_EQ(s.ReadsCompleted, 42u);
  EXPECT_EQ(s.ReadsMerged, 2u);
  EXPECT_EQ(s.IoTime, 10u);
  // Counter eleven must be 11, which shows that the trailing zeros do not shift the columns.
  EXPECT_EQ(s.WeightedIoTime, 11u);
  EXPECT_EQ(table->at(DeviceId{.Major = 253, .Minor = 0}).ReadsCompleted, 7u);
}

TEST(DockerDiskStatsTest, RefusesBrokenLinesOfMeasuredDevices) {
  struct Case {
    std::string text;
    // The cases are a row with ten counters, a bad counter, a bad value beyond the eleven stored
    // columns and a bad major number.
    std::string error;  // "{file}" stands for the path
  } cases[] = {
      {"   8       0 sda 1 2 3 4 5 6 7 8 9 10\n", "could not parse all 11 columns of {file}"},
      {"   8       0 sda 1 2 x 4 5 6 7 8 9 10 11\n",
       "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"   8       0 sda 1 2 3 4 5 6 7 8 9 10 11 -1\n",
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"   b       0 sda 1 2 3 4 5 6 7 8 9 10 11\n",
       "strconv.ParseUint: parsing \"b\": invalid syntax"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.Write("diskstats", c.text);
    auto table = GetDiskStatsMap(file, *StdLib::Shared());
    ASSERT_FALSE(table) << c.text;
    std::string want = c.error;
    // Six is the length of "{file}". The path is known only once the temporary folder exists.
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, file);
    EXPECT_EQ(table.error().Text(), want);
  }
}

TEST(DockerDiskStatsTest, AMissingTableIsEmpty) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto table = GetDiskStatsMap(dir.File("diskstats"), *StdLib::Shared());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
  EXPECT_EQ(err, "Cannot collect filesystem statistics - file " + dir.File("diskstats") +
                     " is not available");
  // A folder in its place is another failure.
  dir.Mkdir("folder");
  // Only a file that does not exist is forgiven; this failure has to reach the caller.
  EXPECT_FALSE(GetDiskStatsMap(dir.File("folder"), *StdLib::Shared()));
}

TEST(DockerDMStatusTest, TakesTheThinPoolDataBlocks) {
  auto usage = ParseDMStatus("0 409600 thin-pool 1 100/1000 200/500 - rw discard_passdown -\n");
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(usage->used, 200u);
  EXPECT_EQ(usage->total, 500u);

  // Splitting "1/2" gives five fields, too few for a pool line. The expected message shows the
  // space in place of the slash.
  auto short_line = ParseDMStatus("0 409600 linear 1/2\n");
  ASSERT_FALSE(short_line);
  EXPECT_EQ(short_line.error().Text(), "invalid dmsetup status output: 0 409600 linear 1 2\n");
  EXPECT_FALSE(ParseDMStatus("0 409600 thin-pool 1 100/1000 x/500 -"));

  Seam seam;
  std::vector<std::string> ran;
  // Puts the program in front of its arguments, so that one comparison covers the whole command
  // line.
  seam.output = [&](const PreparedCommand& c) -> Result<std::string> {
    ran = c.args;
    ran.insert(ran.begin(), c.program);
    return "0 409600 thin-pool 1 100/1000 200/500 - rw -\n";
  };
  auto sizes = GetDMStats("docker-pool", 128, seam);
  ASSERT_TRUE(sizes);
  EXPECT_EQ(ran, (std::vector<std::string>{"dmsetup", "status", "docker-pool"}));
  // The factor 128 is sectors per block and 512 the bytes of a sector; 300 is the 500 total blocks
  // minus the 200 used.
  EXPECT_EQ(sizes->capacity, 128u * 512 * 500);
  EXPECT_EQ(sizes->free, 128u * 512 * 300);
  EXPECT_EQ(sizes->available, 128u * 512 * 300);
}

TEST(DockerFsInfoTest, TakesTheRootThenEachDiskFileSystem) {
  Table table;
  // The root row stands after /dev/sdb1 and before a second mount of the same source, so neither
  // the row order nor the repeat may change its entry. Of seven rows four sources remain: proc and
  // tmpfs are no disk file systems, and the two sda1 rows fold into one.
  table.entries = {Entry("proc", "/proc", "proc", 0, 5),
                   Entry("/dev/sdb1", "/data", "xfs", 8, 17),
                   Entry("/dev/sda1", "/", "ext4", 8, 1),
                   Entry("/dev/sda1", "/var/lib/docker", "ext4", 8, 1),
                   Entry("tank/docker", "/tank", "zfs", 0, 60),
                   Entry("tmpfs", "/run", "tmpfs", 0, 25),
                   Entry("/dev/sdc1", "/old", "ext3", 8, 33)};
  auto info = RealFsInfo::New(StdLib::Shared(), table);
  ASSERT_TRUE(info) << info.error().Text();
  const auto& p = info->partitions();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p.at("/dev/sda1").mountpoint, "/");
  // The root keeps its type in full, while the other ext and xfs entries have it blanked.
  EXPECT_EQ(p.at("/dev/sda1").fsType, "ext4");
  EXPECT_EQ(p.at("/dev/sdb1").mountpoint, "/data");
  EXPECT_EQ(p.at("/dev/sdb1").fsType, "");
  EXPECT_EQ(p.at("/dev/sdc1").fsType, "");
  EXPECT_EQ(p.at("tank/docker").fsType, "zfs");
  EXPECT_EQ(p.at("tank/docker").major, 0u);
}

TEST(DockerFsInfoTest, FindsTheDeviceOfAFolder) {
  Table table;
  // The minor 65537 does not fit in eight bits, so this device is found only if the upper minor
  // bits of st_dev are decoded as well.
  table.entries = {Entry("/dev/sda1", "/", "ext4", 8, 1), Entry("/dev/sdb1", "/data", "xfs", 8, 17),
                   Entry("/dev/big", "/big", "ext4", 259, 65537)};
  auto seam = std::make_shared<Seam>();
  dev_t dev = 0;
  // The lambda holds `dev` by reference, so each case below sets the answer without making a new
  // view.
  seam->stat_s = [&](std::string_view, struct stat* out) -> Result<> {
    out->st_dev = dev;
    return {};
  };
  auto info = RealFsInfo::New(seam, table);
  ASSERT_TRUE(info);
  struct Case {
    dev_t dev;
    std::string device;  // empty: none
  } cases[] = {{makedev(8, 17), "/dev/sdb1"},
               {makedev(8, 1), "/dev/sda1"},
               {makedev(259, 65537), "/dev/big"},
               {makedev(8, 2), ""}};
  for (const auto& c : cases) {
    dev = c.dev;
    auto got = info->GetDirFsDevice("/somewhere");
    if (c.device.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                "could not find device with major: 8, minor: 2 in cached partitions map");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Device, c.device);
      // The system's own macros split the number here, as a check on the masks in GetDirFsDevice.
      EXPECT_EQ(got->Major, major(c.dev));
      EXPECT_EQ(got->Minor, minor(c.dev));
    }
  }
  // With the override cleared the seam asks the host again, whose real error text is expected
  // below.
  seam->stat_s = nullptr;
  auto missing = info->GetDirFsDevice("/zelk/nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "stat failed on /zelk/nosuch with error: stat /zelk/nosuch: no such file or directory");
}

// An Engine root with one container on overlay2, a /proc folder with a diskstats table, and a
// mount table in which the root's real device carries the name the test chooses.
struct Engine {
  TempDir dir;
  std::string root;
  std::string proc;
  Options in;
  std::shared_ptr<Seam> seam = std::make_shared<Seam>();
  std::shared_ptr<Table> table = std::make_shared<Table>();
  // Hold the real numbers of the device under the temporary folder. FillStats calls the host's
  // stat on the layer folder, so only a mount entry with these numbers can match it.
  uint64_t major_ = 0, minor_ = 0;

  Engine() {
    root = dir.Mkdir("docker");
    proc = dir.Mkdir("proc");
    dir.Mkdir("docker/image/overlay2/layerdb/mounts/CID");
    dir.Write("docker/image/overlay2/layerdb/mounts/CID/mount-id", "LAYER");
    dir.Mkdir("docker/overlay2/LAYER/diff");
    // Together with the 32 KiB in the container's folder this makes the 96 KiB that the base usage
    // must reach.
    dir.Write("docker/overlay2/LAYER/diff/data", std::string(64 * 1024, 'x'));
    dir.Mkdir("docker/containers/CID");
    dir.Write("docker/containers/CID/config.v2.json", std::string(32 * 1024, 'y'));
    struct stat st;
    ::stat(root.c_str(), &st);
    major_ = major(st.st_dev);
    minor_ = minor(st.st_dev);
    in = Options{.CGroupPath = "",
                 .StorageDriver = "overlay2",
                 .ContainerID = "CID",
                 .PID = 1,
                 .ProcFS = proc,
                 .RootDir = root};
  }
  // The device holding the root is `name`, mounted at the root folder.
  void Device(const std::string& name) {
    // The entry is mounted at the test's root and not at "/", so it is kept for its ext4 type, and
    // statfs runs on a folder that exists. The extra sdq row belongs to no mount and must not lead
    // to an entry.
    table->entries = {Entry("/dev/" + name, root, "ext4", major_, minor_)};
    dir.Write("proc/diskstats", DiskLine(major_, minor_, name, 5) + DiskLine(8, 99, "sdq"));
  }
  // Gives each record its own once flag, while the seam and the mount table stay shared with the
  // engine and can still be changed through it.
  FilesystemInterfacesMap Record() const {
    FilesystemInterfacesMap m;
    m.FsInterfaces = MakeTable<std::string, FilesystemInterface>();
    m.fileSystem = seam;
    m.mount = table;
    m.syncOnce = std::make_shared<std::once_flag>();
    return m;
  }
};

TEST(DockerFilesystemFillTest, RecordsTheDeviceOfTheWritableLayer) {
  Engine e;
  e.Device("sdz1");
  // Capturing has to begin before the fill, as the messages checked below are logged during it.
  auto sink = pkg::log::CaptureForTest();
  FilesystemInterfacesMap m = e.Record();
  ASSERT_TRUE(m.FillStats(e.in, {}));
  ASSERT_EQ(m.FsInterfaces->size(), 1u);
  const FilesystemInterface& f = m.FsInterfaces->at("sdz1");
  struct statfs sfs;
  ASSERT_EQ(::statfs(e.root.c_str(), &sfs), 0);
  EXPECT_EQ(f.Device, "/dev/sdz1");
  EXPECT_EQ(f.Type, "vfs");
  EXPECT_EQ(f.Limit, static_cast<uint64_t>(sfs.f_frsize) * sfs.f_blocks);
  EXPECT_GT(f.Usage, 0u);
  EXPECT_LE(f.Usage, f.Limit);
  EXPECT_EQ(f.ReadsCompleted, 5u);
  EXPECT_EQ(f.WeightedIoTime, 11u);
  EXPECT_TRUE(sink->Contains("The user layer id has been read successfully"));

  // The base usage comes from the process's collector once it has measured both folders
  // (du's KiB: at least the 96 KiB written).
  ASSERT_TRUE(Eventually([&] {
    // Each fill overwrites the same "sdz1" entry, so polling does not add rows.
    EXPECT_TRUE(m.FillStats(e.in, {}));
    return m.FsInterfaces->at("sdz1").BaseUsage >= 96u * 1024;
  }));
  auto du = DiskUsageCollector::ProcessIfStarted();
  ASSERT_TRUE(du);
  EXPECT_EQ(m.FsInterfaces->at("sdz1").BaseUsage, *du->GetDirUsage(e.root + "/overlay2/LAYER") +
                                                      *du->GetDirUsage(e.root + "/containers/CID"));
  // The line is logged when the process's collector is made. The count is one despite the many
  // fills, and it needs this to be the first test in its process to call FillStats.
  EXPECT_EQ(sink->WithMessage("Initializing filesystem collector workers").size(), 1u);
}

TEST(DockerFilesystemFillTest, DevicesOutsideTheCountedKindsGetNoEntry) {
  for (std::string name : {"vda1", "nvme0n1p1", "loop0"}) {
    SCOPED_TRACE(name);
    Engine e;
    e.Device(name);
    FilesystemInterfacesMap m = e.Record();
    // The rows exist in diskstats, but their names are skipped there. The partition then has no
    // counters and is dropped, and the fill still succeeds.
    ASSERT_TRUE(m.FillStats(e.in, {}));
    EXPECT_TRUE(m.FsInterfaces->empty());
  }
}

TEST(DockerFilesystemFillTest, WithoutDiskstatsNothingIsRecorded) {
  Engine e;
  e.Device("sdz1");
  // The mount entry stays, so the missing counters alone are what leaves the table empty.
  std::filesystem::remove(e.proc + "/diskstats");
  FilesystemInterfacesMap m = e.Record();
  ::testing::internal::CaptureStderr();
  auto r = m.FillStats(e.in, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(m.FsInterfaces->empty());
  EXPECT_NE(err.find("Cannot collect filesystem statistics - file " + e.proc +
                     "/diskstats is not available"),
            std::string::npos);
}

TEST(DockerFilesystemFillTest, OnlyLayeredDriversAreMeasured) {
  // "zfs" is among them although zfs partitions can be measured: a layer folder is worked out only
  // for aufs, overlay and overlay2.
  for (std::string driver : {"devicemapper", "btrfs", "zfs", "vfs"}) {
    Engine e;
    e.Device("sdz1");
    e.in.StorageDriver = driver;
    FilesystemInterfacesMap m = e.Record();
    auto r = m.FillStats(e.in, {});
    ASSERT_FALSE(r) << driver;
    EXPECT_EQ(r.error().Text(),
              "filesystem stats for storage driver " + driver + " have not been supported yet");
  }
}

TEST(DockerFilesystemFillTest, ALayerIdMustNameOneFolderBelowTheRoot) {
  struct Case {
    // `used` tells whether the id is accepted, `entries` how many devices the fill records. An
    // accepted id can still give no entry when its folder does not exist.
    std::string id;
    bool used;
    size_t entries;
  } cases[] = {
      {"LAYER", true, 1},
      // The id is taken as it is written: with a line end it names no folder.
      {"LAYER\n", true, 0},
      // Refused ids fall back to the container id, whose folder the test makes.
      {"../LAYER", false, 1},
      {"..", false, 1},
      {std::string("LAY\0ER", 6), false, 1},
      {"a/b", false, 1},
      {"", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pkg::value::Quote(c.id));
    Engine e;
    e.Device("sdz1");
    // The fallback folder exists in every case, so a refused id still yields one entry. The case
    // with the line end shows that an accepted id is not replaced by the container id.
    e.dir.Mkdir("docker/overlay2/CID");
    e.dir.Write("docker/image/overlay2/layerdb/mounts/CID/mount-id", c.id);
    auto sink = pkg::log::CaptureForTest();
    FilesystemInterfacesMap m = e.Record();
    ASSERT_TRUE(m.FillStats(e.in, {}));
    EXPECT_EQ(m.FsInterfaces->size(), c.entries);
    EXPECT_EQ(sink->Contains("Could not get user layer id"), !c.used);
    EXPECT_EQ(sink->Contains("The user layer id has been read successfully"), c.used);
  }

  // Without the id file, and without a folder named after the container, there is nothing to
  // measure: logged, no error.
  Engine e;
  e.Device("sdz1");
  std::filesystem::remove(e.root + "/image/overlay2/layerdb/mounts/CID/mount-id");
  auto sink = pkg::log::CaptureForTest();
  FilesystemInterfacesMap m = e.Record();
  ASSERT_TRUE(m.FillStats(e.in, {}));
  EXPECT_TRUE(m.FsInterfaces->empty());
  auto stat_failed = sink->Records();
  bool found = false;
  for (const auto& r : stat_failed) {
    // The system's reason stands in the middle of the message, so only its start and end are
    // compared.
    found = found || (r.message.starts_with("Os.Stat failed: stat " + e.root + "/overlay2/CID") &&
                      r.message.ends_with("no fs stats will be available for container CID"));
  }
  EXPECT_TRUE(found);
}

TEST(DockerFilesystemFillTest, ADeviceWithoutANameIsUnknown) {
  Engine e;
  e.Device("sdz1");
  // The table is shared by pointer, so the change reaches the record made below. The trailing
  // slash leaves nothing after the last separator, which makes the key fall back to "unknown".
  e.table->entries[0].source = "/dev/sdz1/";
  // The device lookup finds the partition by its numbers, whatever its source says.
  auto sink = pkg::log::CaptureForTest();
  FilesystemInterfacesMap m = e.Record();
  ASSERT_TRUE(m.FillStats(e.in, {}));
  ASSERT_EQ(m.FsInterfaces->count("unknown"), 1u);
  EXPECT_TRUE(sink->Contains("Unknown device name"));
}

TEST(DockerDiskUsageTest, MeasuresTheFoldersOfEachPassAnew) {
  TempDir dir;
  const std::string root = dir.Mkdir("docker");
  dir.Mkdir("docker/overlay2/a");
  dir.Write("docker/overlay2/a/f", std::string(8192, 'a'));
  dir.Mkdir("docker/containers/b");
  auto seam = std::make_shared<Seam>();
  // A collector of the test's own with a short interval, so that several passes fit into the
  // polling time and the process-wide one is left alone.
  DiskUsageCollector du(seam, std::chrono::milliseconds(20));
  // No worker runs before Watch, so this lookup can't race with a measurement.
  EXPECT_EQ(du.GetDirUsage(root).error().Text(), "disk usage not found for " + root);
  du.Watch(root);
  auto measured = [&](const std::string& path) { return du.GetDirUsage(path).has_value(); };
  ASSERT_TRUE(Eventually([&] {
    return measured(root) && measured(root + "/overlay2/a") && measured(root + "/containers/b");
  }));
  // The lower bound leaves room for the folder itself and for block rounding in du. The remainder
  // check shows the value was scaled from whole KiB.
  EXPECT_GE(*du.GetDirUsage(root + "/overlay2/a"), 8192u);
  EXPECT_EQ(*du.GetDirUsage(root + "/overlay2/a") % 1024, 0u);

  // A container that comes later is measured; one that went leaves the table.
  dir.Mkdir("docker/containers/c");
  std::filesystem::remove_all(root + "/containers/b");
  // Both conditions are polled together, because the new folder is stored while a pass runs and
  // the old one is erased only at the end of a whole pass.
  ASSERT_TRUE(Eventually(
      [&] { return measured(root + "/containers/c") && !measured(root + "/containers/b"); }));
}

TEST(DockerDiskUsageTest, AFailingMeasureEndsOnlyThatPass) {
  TempDir dir;
  const std::string root = dir.Mkdir("docker");
  dir.Mkdir("docker/overlay2/a");
  dir.Mkdir("docker/overlay2/b");
  auto seam = std::make_shared<Seam>();
  // The override below is called from a worker thread and not from the test's own.
  std::atomic<int> calls_a{0};
  seam->output = [&](const PreparedCommand& c) -> Result<std::string> {
    if (c.program == "du" && c.args.back().ends_with("/a")) {
      // The first measure of "a" fails; later ones work.
      if (calls_a++ == 0) return Fail("exit status 1");
      return "12\t" + c.args.back() + "\n";
    }
    // Paths other than "a" are measured by the real du, so "b" shows that the worker carries on
    // after the failure.
    return StdLib::Shared()->Output(c);
  };
  ::testing::internal::CaptureStderr();
  {
    // The inner scope destroys the collector, which joins its workers, before the captured output
    // is read. No worker can then still be writing to standard error.
    DiskUsageCollector du(seam, std::chrono::milliseconds(20));
    du.Watch(root);
    ASSERT_TRUE(Eventually([&] {
      return du.GetDirUsage(root + "/overlay2/a").has_value() &&
             du.GetDirUsage(root + "/overlay2/b").has_value();
    }));
    // The faked du prints 12, which a lookup returns as 12288 bytes.
    EXPECT_EQ(*du.GetDirUsage(root + "/overlay2/a"), 12u * 1024);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The braces around the error text are part of the message, which names the worker, the error
  // and the path.
  EXPECT_NE(err.find("WORKER containers, ERROR {exit status 1} for " + root + "/overlay2/a\n"),
            std::string::npos);
}

TEST(DockerDiskUsageTest, AnEmptyRootHasNothingToMeasure) {
  TempDir dir;
  const std::string root = dir.Mkdir("docker");
  ::testing::internal::CaptureStderr();
  {
    DiskUsageCollector du(std::make_shared<Seam>(), std::chrono::milliseconds(5));
    du.Watch(root);
    // Passes counts both workers together, and a pass that found nothing to measure counts too.
    ASSERT_TRUE(Eventually([&] { return du.Passes() >= 6; }));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Said once, not at every pass.
  EXPECT_EQ(err, "WORKER containers, ERROR no storage points to collect");
}

TEST(DockerDiskUsageTest, DuOutputIsKibibytes) {
  Seam seam;
  struct Case {
    std::string out;
    std::string error;  // empty: 42
  } cases[] = {{"42\t/x\n", ""},
               {"42 /x", ""},
               {"", "du printed no size for /x"},
               {"\n", "du printed no size for /x"},
               {"4.2K\t/x\n", "strconv.ParseUint: parsing \"4.2K\": invalid syntax"}};
  for (const auto& c : cases) {
    seam.output = [&](const PreparedCommand&) -> Result<std::string> { return c.out; };
    auto got = DiskUsage("/x", seam);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, 42u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::statistics::fs
