// The two disk families driven as the collector drives them: inside a plugin's Collect, through a
// real context manager of plugin library v2, over a scripted host statistics reader.
#include "plugins/zelk-plugin-collector-psutil/disk/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/hoststat/linux.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-psutil/disk/internal.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugins::psutil {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace hs = pkg::hoststat;
namespace v2 = plugin_lib::v2::internal;
using testing::hoststat::FakeReader;
using testing::hoststat::Op;
using namespace std::chrono_literals;

using Family = std::function<Result<void>(plugin::CollectContext&)>;
using MetricPtr = std::shared_ptr<v2::Metric>;

// FixtureHost names its by-uuid link with this value, and the mount table text below and one tag
// expectation spell the same digits out, so a change here has to be made in those places too.
constexpr std::string_view kUUID = "0a1b2c3d-0000-1111-2222-333344445555";

// The family's own result and the metrics that reached the manager are kept side by side, because
// a family that fails at its time-out may still have added metrics before it.
struct Collected {
  Result<void> family;
  std::vector<MetricPtr> metrics;
};

// The collector with both families defined, its task "t1" loaded with the given selectors.
class DiskFamiliesTest : public ::testing::Test {
 protected:
  // The plugin library gets a memory sink of its own, so its records stay out of sink_, where the
  // tests count the families' log lines. The identification order of the I/O family outlives a
  // single collection, so each test begins by initializing it instead of taking over what the test
  // before it left.
  DiskFamiliesTest() {
    lib_logger_->SetSink(std::make_shared<pkg::log::MemorySink>());
    initializeDiskIdentifiers();
  }
  // Stalled reads are let go first, so that helper threads blocked in the fake can finish. Then
  // the destructor waits until manager_ has no other owner: on_collect captures `this`, and mu_
  // and family_ are declared after manager_, so they are destroyed before it while a running
  // collect would still use them.
  ~DiskFamiliesTest() override {
    fake_->ReleaseAll();
    if (manager_) {
      EXPECT_TRUE(testing::support::Eventually([&] { return manager_.use_count() == 1; }));
    }
  }

  // Both hooks have to be set before the context manager is made from plugin_, and the definition
  // is checked before a task is loaded against it. With no selectors the task gets the metrics of
  // both families; a test that wants fewer passes its own. A test may set reader_ before or after
  // this call, since it is read only when a family runs.
  void Start(std::vector<std::string> selectors = {}) {
    plugin_->on_definition = [](plugin::CollectorDefinition& def) -> Result<void> {
      defineDiskUsageMetrics(def);
      ioMetricDefinition(def);
      return {};
    };
    // A family's error is stored instead of returned, so the collect itself succeeds: Collect
    // expects a chunk without Err and reads the family's error separately. The lock is needed
    // because the collect does not run on the test's thread.
    plugin_->on_collect = [this](plugin::CollectContext& ctx) -> Result<void> {
      Result<void> got = family_(ctx);
      std::lock_guard lock(mu_);
      family_result_ = std::move(got);
      return {};
    };
    manager_ = v2::plugins::collector::proxy::NewContextManager(
        v2::plugins::common::WithLogger(pkg::sync::Context(), pkg::log::Entry(lib_logger_)),
        v2::NewCollector("nvsystem", "59.3.3", plugin_), nullptr);
    ASSERT_FALSE(manager_->DefinitionError());
    auto loaded = manager_->LoadTask("t1", "{}", std::move(selectors));
    ASSERT_TRUE(loaded) << loaded.error().Text();
  }

  // One collect that runs `family`: its result and the metrics the collect delivered.
  Collected Collect(Family family) {
    // family_ is set before the request, as on_collect reads it without a lock. That holds only
    // while a test runs one collect at a time, which waiting in Recv below ensures.
    family_ = std::move(family);
    auto q = manager_->RequestCollect("t1");
    auto chunk = q.Recv();
    EXPECT_TRUE(chunk);
    // The result starts as a failure, so a collect that delivers no chunk cannot pass for a family
    // that succeeded and found nothing.
    Collected out{.family = Fail("no result"), .metrics = {}};
    if (!chunk) return out;
    EXPECT_FALSE(chunk->Err) << chunk->Err->Text();
    out.metrics = chunk->Metrics;
    std::lock_guard lock(mu_);
    // on_collect stored this result before it returned.
    out.family = family_result_;
    return out;
  }

  // The arguments are copied into the closure because family_ keeps it after this call has
  // returned. No mount table is passed, so each collection lists the mounts for itself and the
  // fake's call counts can be read per collection.
  Collected Usage(std::vector<std::string> mount_points, std::vector<std::string> exclude = {},
                  std::chrono::nanoseconds timeout = 20s) {
    return Collect([=, this](plugin::CollectContext& ctx) {
      return collectDiskUsage(reader_, ctx, mount_points, exclude, timeout);
    });
  }
  // An empty in_time leaves the decision to the family's default, the time-out; a test passes its
  // own function to get the late case without waiting for it.
  Collected IO(std::vector<std::string> mount_points, std::vector<std::string> exclude = {},
               std::chrono::nanoseconds timeout = 20s, std::function<bool()> in_time = {}) {
    return Collect([=, this](plugin::CollectContext& ctx) {
      return collectDiskIO(reader_, ctx, mount_points, exclude, timeout, in_time);
    });
  }

  // It is declared before reader_, whose initializer copies it.
  std::shared_ptr<FakeReader> fake_ = std::make_shared<FakeReader>();
  // What the families read through: the fake unless a test sets another.
  std::shared_ptr<const hs::Reader> reader_ = fake_;
  // The families log to the default logger, which this sink captures; the library's records go to
  // lib_logger_.
  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest(pkg::log::Default());
  std::shared_ptr<pkg::log::Logger> lib_logger_ = std::make_shared<pkg::log::Logger>();
  std::shared_ptr<testing::v2plugin::TestCollector> plugin_ =
      std::make_shared<testing::v2plugin::TestCollector>();
  std::shared_ptr<v2::plugins::collector::proxy::ContextManager> manager_;
  Family family_;
  std::mutex mu_;
  Result<void> family_result_ = Fail("not collected");
};

// A dynamic element is written with its name and value, so the free bytes of "/" read
// "/system/disk/[mount_point=/]/bytes/free".
std::string Text(const MetricPtr& m) { return v2::NamespaceText(m->Namespace_); }

std::vector<std::string> Texts(const std::vector<MetricPtr>& metrics) {
  std::vector<std::string> out;
  for (const auto& m : metrics) out.push_back(Text(m));
  return out;
}

// The metrics of one mount point, in the order they were added.
std::vector<MetricPtr> Of(const std::vector<MetricPtr>& metrics, std::string_view mountpoint) {
  std::vector<MetricPtr> out;
  for (const auto& m : metrics) {
    // Element 2 is the mount point in both families, after "system" and "disk" or "io". The value
    // is compared whole, so "/" does not pick up "/boot"; shorter namespaces are skipped before
    // the element is read.
    if (m->Namespace_.size() > 2 && m->Namespace_[2].Value_ == mountpoint) out.push_back(m);
  }
  return out;
}

plugin::TagMap TagsOf(const MetricPtr& m) {
  // A metric without tags holds a null pointer, which becomes an empty map here. A test that has
  // to tell the two apart looks at Tags_ itself.
  const plugin::TagMap* tags = m->Tags_.get();
  return tags ? *tags : plugin::TagMap{};
}

// A missing field gives "<absent>", which differs from a field that is present but empty. Values
// are turned into text, so a numeric field is compared as "2".
std::string Field(const pkg::log::Record& r, std::string_view key) {
  auto it = r.fields.find(key);
  return it == r.fields.end() ? "<absent>" : pkg::value::Sprint(it->second);
}

// ---- Disk usage ----

TEST_F(DiskFamiliesTest, UsageReportsNineFiguresPerFileSystem) {
  Start();
  // One device of each kind whose tag differs: a plain partition, a device mapper volume and a
  // network share.
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {"rw"}},
      {.device = "/dev/mapper/vg-root", .mountpoint = "/data", .fstype = "xfs", .opts = {}},
      {.device = "10.0.0.1:/1", .mountpoint = "/mnt/share", .fstype = "nfs4", .opts = {}},
  });
  // Free and used add up to 950, not 1000, as on a file system with reserved blocks. The used
  // percentage is 700 / 950 = 73.68, so the free percentage has to be 26.32; a family that
  // computed it as free / total would give 25 and fail.
  fake_->usage.Set("/", hs::UsageStat{.path = "/",
                                      .total = 1000,
                                      .free = 250,
                                      .used = 700,
                                      .used_percent = 73.6842105263158,
                                      .inodes_total = 100,
                                      .inodes_used = 40,
                                      .inodes_free = 60,
                                      .inodes_used_percent = 40});
  // The figures left out keep their defaults, and the file system still has to give its nine
  // metrics: 3 file systems times 9 are the 27 expected below.
  fake_->usage.Set("/data", hs::UsageStat{.path = "/data", .total = 8, .used_percent = 12.5});
  fake_->usage.Set("/mnt/share", hs::UsageStat{.path = "/mnt/share", .total = 9});

  auto got = Usage({"physical"});
  ASSERT_TRUE(got.family) << got.family.error().Text();
  EXPECT_EQ(got.metrics.size(), 27u);
  // "physical" asks for the listing of block devices once, whatever the number of file systems,
  // and does not touch the full one.
  EXPECT_EQ(fake_->Calls(Op::kPartitions), 1u);
  EXPECT_EQ(fake_->Calls(Op::kAllPartitions), 0u);

  auto root = Of(got.metrics, "/");
  ASSERT_EQ(root.size(), 9u);
  // The rows stand in the order in which the family adds its metrics, as they are compared by
  // index.
  struct Want {
    std::string ns;
    plugin::MetricValue value;
    std::string unit, description;
  } want[] = {
      {"/system/disk/[mount_point=/]/bytes/free", uint64_t{250}, "B", "The number of free bytes"},
      {"/system/disk/[mount_point=/]/bytes/total", uint64_t{1000}, "B", "Total number of bytes"},
      {"/system/disk/[mount_point=/]/bytes/used", uint64_t{700}, "B", "The number of used bytes"},
      {"/system/disk/[mount_point=/]/percent/free", 100 - 73.6842105263158, "%",
       "The percentage of free space"},
      {"/system/disk/[mount_point=/]/percent/used", 73.6842105263158, "%",
       "The percentage of used space"},
      {"/system/disk/[mount_point=/]/inode/total", uint64_t{100}, "",
       "The total number of file nodes in filesystem"},
      {"/system/disk/[mount_point=/]/inode/used", uint64_t{40}, "",
       "The number of used file nodes in filesystem"},
      {"/system/disk/[mount_point=/]/inode/free", uint64_t{60}, "",
       "The number of free file nodes in filesystem"},
      {"/system/disk/[mount_point=/]/inode/percent/used", 40.0, "%",
       "The percentage of used inodes in filesystem"},
  };
  for (size_t i = 0; i < root.size(); ++i) {
    EXPECT_EQ(Text(root[i]), want[i].ns);
    // The variant's type counts too: 250 stored as a double would not equal uint64_t{250}.
    EXPECT_EQ(root[i]->Value_, want[i].value) << want[i].ns;
    EXPECT_EQ(root[i]->Unit_, want[i].unit) << want[i].ns;
    EXPECT_EQ(root[i]->Description_, want[i].description) << want[i].ns;
    // Usage goes up and down, so it is a gauge, while the I/O family's cumulative counters are
    // sums.
    EXPECT_EQ(root[i]->Type(), plugin::MetricType::kGauge) << want[i].ns;
    EXPECT_EQ(TagsOf(root[i]), (plugin::TagMap{{"disk", "sda1"}})) << want[i].ns;
    EXPECT_EQ(root[i]->Namespace_[2].Name_, "mount_point");
  }
  // Exact equality of doubles is right here, because both sides come from the same subtraction on
  // the same value.
  EXPECT_EQ(std::get<double>(root[3]->Value_), 100 - std::get<double>(root[4]->Value_));

  // The tag is the last element of the device path, so "/dev/mapper/vg-root" gives "vg-root".
  EXPECT_EQ(TagsOf(Of(got.metrics, "/data")[0]), (plugin::TagMap{{"disk", "vg-root"}}));
  // The share's device is no path under /dev and yields no disk tag. The pointer itself has to be
  // null, which TagsOf would hide.
  for (const auto& m : Of(got.metrics, "/mnt/share")) {
    EXPECT_EQ(m->Tags_.get(), nullptr) << Text(m);
  }
}

TEST_F(DiskFamiliesTest, UsageSelectsByMountPointAndLeavesExcludedDevicesOut) {
  Start();
  std::vector<hs::PartitionStat> all;
  for (std::string device : {"/dev/loop0", "/dev/loop12", "/dev/mapper/loop0", "/dev/loop/0",
                             "/dev/sdb1", "/dev/sdb12"}) {
    // Prefixing the device path with "/m" gives each device a mount point of its own, so the
    // surviving mount points tell which devices were kept.
    all.push_back({.device = device, .mountpoint = "/m" + device, .fstype = "ext4", .opts = {}});
    fake_->usage.Set("/m" + device, hs::UsageStat{.total = 1});
  }
  // Only the full listing is scripted, since neither collection of this test may ask for the one
  // of block devices.
  fake_->all_partitions.Set(all);

  // A star does not cross a slash: "/dev/loop*" takes out loop0 and loop12 but leaves
  // "/dev/loop/0" and "/dev/mapper/loop0". A pattern without a star matches the whole path only,
  // so "/dev/sdb1" leaves sdb12 in. Three of the six devices remain.
  auto got = Usage({"all"}, {"/dev/loop*", "/dev/sdb1"});
  ASSERT_TRUE(got.family);
  std::vector<std::string> mounts;
  for (const auto& m : got.metrics) mounts.push_back(m->Namespace_[2].Value_);
  // Each mount point occurs nine times, and the test assumes no order between file systems.
  // Sorting brings equal names together, which std::unique needs to drop the repeats.
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  EXPECT_THAT(mounts, ElementsAre("/m/dev/loop/0", "/m/dev/mapper/loop0", "/m/dev/sdb12"));

  // Exact mount points; a keyword that is not the first entry is a mount point like any other.
  got = Usage({"/m/dev/sdb1", "all"});
  ASSERT_TRUE(got.family);
  // Had "all" worked as a keyword in second place, six file systems without exclusions would have
  // given 54 metrics.
  EXPECT_EQ(got.metrics.size(), 9u);
  EXPECT_EQ(Of(got.metrics, "/m/dev/sdb1").size(), 9u);
  EXPECT_EQ(fake_->Calls(Op::kPartitions), 0u);
}

TEST_F(DiskFamiliesTest, UsageThatCannotBeReadIsLoggedAndTheOthersCome) {
  Start();
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {"rw", "relatime"}},
      {.device = "/dev/sdb1", .mountpoint = "/broken", .fstype = "ext4", .opts = {"ro"}},
  });
  fake_->usage.Set("/", hs::UsageStat{.total = 10});
  fake_->usage.Set("/broken", Fail("statvfs /broken: input/output error"));

  // One unreadable file system does not make the family fail; its result stays a success and only
  // its nine metrics are absent.
  auto got = Usage({"physical"});
  ASSERT_TRUE(got.family);
  EXPECT_EQ(got.metrics.size(), 9u);
  EXPECT_EQ(Of(got.metrics, "/").size(), 9u);

  // One failure leaves two records: an error that names the mount point and the cause, and a
  // warning that carries the whole partition entry as JSON. Both counts are exact, so the readable
  // file system may log neither.
  auto error = sink_->WithMessage("Error getting disk usage");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, pkg::log::Level::kError);
  EXPECT_EQ(Field(error[0], "path"), "/broken");
  EXPECT_EQ(Field(error[0], "error"), "statvfs /broken: input/output error");
  auto warning = sink_->WithMessage("unable to get disk usage");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(Field(warning[0], "path"),
            R"({"device":"/dev/sdb1","mountpoint":"/broken","fstype":"ext4","opts":["ro"]})");
  EXPECT_EQ(Field(warning[0], "error"), "statvfs /broken: input/output error");
}

TEST_F(DiskFamiliesTest, UsageListingErrorIsTheFamilysError) {
  Start();
  fake_->partitions.Set(Fail("open /proc/1/mountinfo: no such file or directory"));
  auto got = Usage({"physical"});
  ASSERT_FALSE(got.family);
  // The reader's text comes through unchanged, without a prefix, and no file system is read after
  // a failed listing.
  EXPECT_EQ(got.family.error().Text(), "open /proc/1/mountinfo: no such file or directory");
  EXPECT_THAT(got.metrics, IsEmpty());
  EXPECT_EQ(fake_->Calls(Op::kUsage), 0u);
}

// A statvfs that hangs (a dead network mount) costs its own file system only, in this collection
// and the next, and what it brings after its collection ended goes nowhere.
TEST_F(DiskFamiliesTest, HungUsageReadIsAbandonedAtTheTimeOut) {
  Start();
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {}},
      {.device = "server:/export", .mountpoint = "/hung", .fstype = "nfs4", .opts = {}},
  });
  fake_->usage.Set("/", hs::UsageStat{.total = 10});
  fake_->usage.Set("/hung", hs::UsageStat{.total = 20});
  // Every read of "/hung" blocks from here until Release, while reads of other paths answer as
  // scripted.
  fake_->Stall(Op::kUsage, "/hung");

  // The time-out leaves the other file system's thread time enough however busy the machine.
  for (int round = 1; round <= 2; ++round) {
    // Each round lasts the full second, as the family waits for the hung read until its time-out.
    // The metrics of "/" arrive all the same, next to the error.
    auto got = Usage({"physical"}, {}, 1s);
    ASSERT_FALSE(got.family) << round;
    EXPECT_EQ(got.family.error().Text(), "timeout collecting disk counters");
    EXPECT_EQ(Of(got.metrics, "/").size(), 9u) << round;
    EXPECT_THAT(Of(got.metrics, "/hung"), IsEmpty()) << round;
  }
  // The fake blocks one more read in every round, so two helper threads are now waiting. The Linux
  // reader behaves differently, as the last check of FixtureHostUsageOfPhysicalFileSystems shows.
  ASSERT_EQ(fake_->Stalled(Op::kUsage), 2u);

  // The task goes, and its context with it, while the reads still hang.
  ASSERT_TRUE(manager_->UnloadTask("t1"));
  // The order matters: the reads come back only after the collections' context is gone, so a
  // helper thread that still added metrics would touch a dead object. Each of the two has to log
  // that it dropped its result, which also proves that both have finished before the task is
  // loaded again.
  fake_->Release(Op::kUsage, "/hung");
  EXPECT_TRUE(sink_->WaitFor(
      [](const std::vector<pkg::log::Record>& records) {
        return std::count_if(records.begin(), records.end(), [](const auto& r) {
                 return r.message == "Disk usage read after its collection ended";
               }) == 2;
      },
      30s));
  ASSERT_TRUE(manager_->LoadTask("t1", "{}", {}));
  // With the mount answering again, nothing of the earlier time-outs lingers: both file systems
  // give their nine metrics.
  auto got = Usage({"physical"});
  ASSERT_TRUE(got.family);
  EXPECT_EQ(Of(got.metrics, "/").size(), 9u);
  EXPECT_EQ(Of(got.metrics, "/hung").size(), 9u);
  EXPECT_EQ(got.metrics.size(), 18u);
}

TEST_F(DiskFamiliesTest, FamiliesReadNothingTheTaskDoesNotWant) {
  // The star stands for the mount point, so the task wants one I/O counter of each file system and
  // nothing of the usage family.
  Start({"/system/io/*/bytes/read"});
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {}}});
  fake_->usage.Set("/", hs::UsageStat{.total = 10});
  fake_->io_counters.Set(
      std::map<std::string, hs::IOCountersStat>{{"sda1", {.name = "sda1", .read_bytes = 512}}});

  auto usage = Usage({"physical"});
  ASSERT_TRUE(usage.family);
  EXPECT_THAT(usage.metrics, IsEmpty());
  // The family checks what the task wants before it lists anything. The reader is scripted with
  // valid data, so the missing metrics come from the selection and not from an empty host.
  EXPECT_EQ(fake_->TotalCalls(), 0u);

  auto io = IO({"physical"});
  ASSERT_TRUE(io.family);
  // The other nine counters of sda1 are left out one by one, although its statistics were read.
  EXPECT_THAT(Texts(io.metrics), ElementsAre("/system/io/[mount_point=/]/bytes/read"));
}

// ---- Disk I/O ----

TEST_F(DiskFamiliesTest, IOReportsTenCountersPerMatchedDevice) {
  Start();
  const std::string uuid(kUUID);
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/boot", .fstype = "ext4", .opts = {}},
      {.device = "/dev/disk/by-uuid/" + uuid, .mountpoint = "/", .fstype = "ext4", .opts = {}},
  });
  fake_->disk_links.Set(
      "by-uuid", std::vector<hs::DiskLink>{
                     {.name = uuid, .path = "/dev/disk/by-uuid/" + uuid, .device = "/dev/dm-0"}});
  // Ten different values, so two fields swapped on their way to the metrics show up. The byte
  // figures are already bytes: the reader has multiplied the sectors by 512, and the family must
  // not do so again.
  const hs::IOCountersStat sda1{.name = "sda1",
                                .read_count = 1,
                                .merged_read_count = 2,
                                .write_count = 3,
                                .merged_write_count = 4,
                                .read_bytes = 5 * 512,
                                .write_bytes = 6 * 512,
                                .read_time = 7,
                                .write_time = 8,
                                .io_time = 9,
                                .weighted_io = 10};
  // sda has counters but no mount, so it must not appear: two mounted devices times ten counters
  // are the 20 metrics below.
  fake_->io_counters.Set(std::map<std::string, hs::IOCountersStat>{
      {"sda1", sda1},
      {"sda", {.name = "sda", .read_bytes = 1}},
      {"dm-0", {.name = "dm-0", .read_bytes = 4096}},
  });

  auto got = IO({"physical"});
  ASSERT_TRUE(got.family) << got.family.error().Text();
  ASSERT_EQ(got.metrics.size(), 20u);

  auto boot = Of(got.metrics, "/boot");
  ASSERT_EQ(boot.size(), 10u);
  // These rows follow the order of adding, which is not the order of definition: io_time comes
  // third here and ninth among the defined I/O metrics.
  struct Want {
    std::string suffix;
    uint64_t value;
    std::string unit, description;
  } want[] = {
      {"bytes/read", 5 * 512, "B", "The total number of bytes read"},
      {"bytes/write", 6 * 512, "B", "The total number of bytes written"},
      {"io_time", 9, "ms", "The total number of milliseconds spent on I/O operations"},
      {"io_weighted_time", 10, "ms", "The weighted time spent on I/O operations"},
      {"io_merged/read", 2, "", "The total number of merged reads"},
      {"io_merged/write", 4, "", "The total number of merged writes"},
      {"ops/read", 1, "", "The total number of read operations"},
      {"ops/write", 3, "", "The total number of write operations"},
      {"time/read", 7, "ms", "The total number of milliseconds spent on reading"},
      {"time/write", 8, "ms", "The total number of milliseconds spent on writing"},
  };
  for (size_t i = 0; i < boot.size(); ++i) {
    EXPECT_EQ(Text(boot[i]), "/system/io/[mount_point=/boot]/" + want[i].suffix);
    EXPECT_EQ(boot[i]->Value_, plugin::MetricValue(want[i].value)) << want[i].suffix;
    EXPECT_EQ(boot[i]->Unit_, want[i].unit) << want[i].suffix;
    EXPECT_EQ(boot[i]->Description_, want[i].description) << want[i].suffix;
    EXPECT_EQ(boot[i]->Type(), plugin::MetricType::kSum) << want[i].suffix;
    EXPECT_EQ(TagsOf(boot[i]), (plugin::TagMap{{"disk", "sda1"}})) << want[i].suffix;
  }
  // The UUID's link leads to dm-0.
  auto root = Of(got.metrics, "/");
  ASSERT_EQ(root.size(), 10u);
  EXPECT_EQ(Text(root[0]), "/system/io/[mount_point=/]/bytes/read");
  EXPECT_EQ(root[0]->Value_, plugin::MetricValue(uint64_t{4096}));
  // The tag names the disk whose counters were used, not the UUID in the mount table.
  EXPECT_EQ(TagsOf(root[0]), (plugin::TagMap{{"disk", "dm-0"}}));

  // The whole disk sda matches neither partition.
  std::vector<std::string> unmatched;
  // A record is written for each pair of device and disk that does not match. sda is tried once
  // against both mounted devices, in the order of the mount table, and the exact list also rules
  // out repeats.
  for (const auto& r : sink_->WithMessage("Unable to match device and disk")) {
    if (Field(r, "disk") == "sda") unmatched.push_back(Field(r, "device"));
  }
  EXPECT_THAT(unmatched, ElementsAre("/dev/sda1", "/dev/disk/by-uuid/" + uuid));
}

TEST_F(DiskFamiliesTest, IOWholeDiskWithOnlyAPartitionMountedGivesNothing) {
  Start();
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {}}});
  // The name "sda" is a prefix of "sda1", but a prefix is no match: the whole disk's counters
  // would include the I/O of its other partitions. Finding nothing to report is still a success.
  fake_->io_counters.Set(
      std::map<std::string, hs::IOCountersStat>{{"sda", {.name = "sda", .read_bytes = 1}}});
  auto got = IO({"physical"});
  ASSERT_TRUE(got.family);
  EXPECT_THAT(got.metrics, IsEmpty());
  auto lines = sink_->WithMessage("Unable to match device and disk");
  // One device and one disk make one pair, hence one record, at debug level because such a
  // mismatch is normal.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, pkg::log::Level::kDebug);
  EXPECT_EQ(Field(lines[0], "device"), "/dev/sda1");
  EXPECT_EQ(Field(lines[0], "disk"), "sda");
}

TEST_F(DiskFamiliesTest, IOMissingLabelFolderIsDroppedOncePerCollection) {
  Start();
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/disk/by-id/dm-name-vg-root",
       .mountpoint = "/",
       .fstype = "ext4",
       .opts = {}},
  });
  // No by-label folder on this host; by-id holds the volume's link.
  fake_->disk_links.Set("by-id",
                        std::vector<hs::DiskLink>{{.name = "dm-name-vg-root",
                                                   .path = "/dev/disk/by-id/dm-name-vg-root",
                                                   .device = "/dev/dm-0"}});
  // Three disks give the family several occasions to look a link up, so the counts below show that
  // it reads and drops a folder once and not once per disk.
  fake_->io_counters.Set(std::map<std::string, hs::IOCountersStat>{
      {"dm-0", {.name = "dm-0", .read_bytes = 512}},
      {"dm-1", {.name = "dm-1"}},
      {"loop0", {.name = "loop0"}},
  });
  // The label lookup is logged as method 2. Records of other methods are not counted.
  const auto label_drops = [&] {
    size_t n = 0;
    for (const auto& r : sink_->WithMessage("Failed to get device identifier")) {
      if (Field(r, "method") == "2") ++n;
    }
    return n;
  };
  for (size_t round = 1; round <= 2; ++round) {
    auto got = IO({"physical"});
    ASSERT_TRUE(got.family);
    EXPECT_EQ(Of(got.metrics, "/").size(), 10u);
    EXPECT_EQ(TagsOf(got.metrics[0]), (plugin::TagMap{{"disk", "dm-0"}}));
    // The sink is not cleared between rounds, so the count grows by one each time. It reaches 2
    // only if the second collection tries the labels again, which means that a dropped kind is
    // back in the order by then.
    EXPECT_EQ(label_drops(), round);
  }
  // Each collection reads a folder once, whatever the number of devices.
  size_t by_id = 0;
  for (const auto& call : fake_->CallsOf(Op::kDiskLinks)) by_id += call.key == "by-id";
  EXPECT_EQ(by_id, 2u);
}

TEST_F(DiskFamiliesTest, IOSameDeviceAtTwoMountPointsIsReportedOnce) {
  Start();
  fake_->all_partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/a", .fstype = "ext4", .opts = {}},
      {.device = "/dev/sda1", .mountpoint = "/b", .fstype = "ext4", .opts = {}},
      {.device = "/dev/sdb1", .mountpoint = "/c", .fstype = "ext4", .opts = {}},
  });
  fake_->io_counters.Set(std::map<std::string, hs::IOCountersStat>{{"sda1", {.name = "sda1"}},
                                                                   {"sdb1", {.name = "sdb1"}}});
  // The task names "/b" before "/a", yet the counters of sda1 come under "/a", which stands first
  // in the mount table. One device has one set of counters, and reporting it at both mount points
  // would count the same I/O twice. sdb1 is selected by "all" but excluded by the pattern.
  auto got = IO({"/b", "/a", "all"}, {"/dev/sdb*"});
  ASSERT_TRUE(got.family);
  EXPECT_EQ(Of(got.metrics, "/a").size(), 10u);
  EXPECT_THAT(Of(got.metrics, "/b"), IsEmpty());
  EXPECT_THAT(Of(got.metrics, "/c"), IsEmpty());
  // The three entries select from one listing of the mount table.
  EXPECT_EQ(fake_->Calls(Op::kAllPartitions), 1u);
}

TEST_F(DiskFamiliesTest, IOFailures) {
  Start();
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {}}});
  fake_->io_counters.Set(
      std::map<std::string, hs::IOCountersStat>{{"sda1", {.name = "sda1", .read_bytes = 1}}});

  // Then queues an answer for the next call only; afterwards the counters set above apply again.
  fake_->io_counters.Then(Fail("open /proc/diskstats: permission denied"));
  auto got = IO({"physical"});
  ASSERT_FALSE(got.family);
  EXPECT_EQ(got.family.error().Text(), "open /proc/diskstats: permission denied");
  // The counters are read before the mount table, so a failure there ends the family without a
  // listing.
  EXPECT_EQ(fake_->Calls(Op::kPartitions), 0u);

  fake_->all_partitions.Set(Fail("open /proc/1/mountinfo: permission denied"));
  // One failing listing fails the family as a whole, although "physical" alone would have found
  // "/".
  got = IO({"physical", "all"});
  ASSERT_FALSE(got.family);
  EXPECT_EQ(got.family.error().Text(), "open /proc/1/mountinfo: permission denied");
  EXPECT_THAT(got.metrics, IsEmpty());

  // Listings that came in after the family's time-out (the collection ends a family whose read
  // does not answer; psutil_test.cc stalls one): no metric, whatever they found.
  fake_->all_partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {}}});
  got = IO({"physical"}, {}, 20s, [] { return false; });
  ASSERT_FALSE(got.family);
  EXPECT_EQ(got.family.error().Text(), "Timeout collecting disk paths");
  EXPECT_THAT(got.metrics, IsEmpty());
  // Without an in_time of the test's own the time-out decides, and one of zero has passed by the
  // time the listings are in.
  got = IO({"physical"}, {}, 0s);
  ASSERT_FALSE(got.family);
  EXPECT_EQ(got.family.error().Text(), "Timeout collecting disk paths");
  // The same script gives ten metrics when time is left, so the empty results above are due to the
  // time-outs alone.
  EXPECT_EQ(IO({"physical"}).metrics.size(), 10u);
}

// ---- Through the Linux reader ----

constexpr std::string_view kFixtureMountinfo =
    "21 1 253:0 / / rw,relatime shared:1 - ext4 "
    "/dev/disk/by-uuid/0a1b2c3d-0000-1111-2222-333344445555 rw\n"
    "22 21 8:1 / /boot rw,relatime shared:2 - ext4 /dev/sda1 rw\n"
    "23 21 0:22 / /run rw,nosuid shared:3 - tmpfs tmpfs rw,size=100k\n"
    "24 21 8:17 / /hung rw shared:4 - xfs /dev/sdb1 rw\n";

// A host made of fixture files: the mount table, the file system types and the disk counters of
// <proc>, one UUID link under <dev>/disk that leads to dm-0, and no label links at all.
class FixtureHost {
 public:
  // The sys and etc folders stay empty and only give the reader roots to work with. In the disk
  // counters below, the dm-0 line carries six more numbers than the others, as newer kernels write
  // them, so the reader has to accept both lengths.
  FixtureHost() {
    dir_.Mkdir("proc/1");
    dir_.Mkdir("sys");
    dir_.Mkdir("etc");
    dir_.Mkdir("dev/disk/by-uuid");
    dir_.Write("proc/1/mountinfo", kFixtureMountinfo);
    // "nodev" marks types without a block device. It makes the tmpfs on /run drop out of the
    // physical file systems, while ext4 and xfs stay.
    dir_.Write("proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\n");
    // major minor name, reads, merged reads, sectors read, ms reading, writes, merged writes,
    // sectors written, ms writing, in flight, ms doing I/O, weighted ms.
    dir_.Write("proc/diskstats",
               "   8       0 sda 900 10 20000 50 300 20 6000 70 0 100 120\n"
               "   8       1 sda1 500 3 12000 40 200 5 4000 60 0 80 100\n"
               " 253       0 dm-0 700 1 7777 30 100 2 2222 10 0 33 44 0 0 0 0 0 0\n"
               "   7       0 loop0 1 0 8 0 0 0 0 0 0 0 0\n");
    // A plain empty file is enough as the device, since only its name matters. The link is
    // relative, so from dev/disk/by-uuid it leads to dev/dm-0 inside the temporary folder and not
    // to a device of the machine running the test.
    dir_.Write("dev/dm-0", "");
    std::filesystem::create_symlink("../../dm-0",
                                    dir_.File("dev/disk/by-uuid/" + std::string(kUUID)));
  }

  // The paths point into dir_, so a test keeps the host in scope for as long as it collects
  // through the reader.
  hs::Roots Roots() const {
    return hs::Roots{.proc = dir_.File("proc"),
                     .sys = dir_.File("sys"),
                     .etc = dir_.File("etc"),
                     .dev = dir_.File("dev")};
  }

 private:
  testing::support::TempDir dir_;
};

// A statvfs of fixed figures for "/", failing for "/boot" and hanging for "/hung" until released.
struct ScriptedStatvfs {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, int> calls;

  // The call is counted before it can block, so a hung read shows in Calls at once. Failure
  // follows the system call's convention, -1 with errno set, from which the reader makes its error
  // text.
  int Call(const std::string& path, struct statvfs* out) {
    std::unique_lock lock(mu);
    ++calls[path];
    cv.notify_all();
    if (path == "/boot") {
      errno = EIO;
      return -1;
    }
    // Waiting gives the mutex up, so reads of other paths, Calls and Release go on while this one
    // hangs.
    if (path == "/hung") cv.wait(lock, [&] { return released; });
    *out = {};
    // Of 1000 blocks 300 are free but only 250 are available to ordinary users. Used is therefore
    // 1000 - 300 = 700 blocks, free is 250, and the used percentage is 700 / (700 + 250). For file
    // nodes, 100 - 60 = 40 are used.
    out->f_frsize = 4096;
    out->f_blocks = 1000;
    out->f_bfree = 300;
    out->f_bavail = 250;
    out->f_files = 100;
    out->f_ffree = 60;
    out->f_favail = 60;
    return 0;
  }
  void Release() {
    std::lock_guard lock(mu);
    // The flag stays set, so later reads of "/hung" return at once as well.
    released = true;
    cv.notify_all();
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(mu);
    return calls[path];
  }
};

TEST_F(DiskFamiliesTest, FixtureHostIOCountersByDeviceIdentity) {
  FixtureHost host;
  // The real Linux reader parses the fixture files, so this test covers the way from kernel text
  // to metrics, which the fake skips.
  reader_ = hs::NewLinuxReader(host.Roots());
  Start();
  for (size_t round = 1; round <= 2; ++round) {
    auto got = IO({"physical"});
    ASSERT_TRUE(got.family) << got.family.error().Text();
    // Two of the four mounts report: /run is a tmpfs, and sdb1 behind /hung has no line in the
    // disk counters.
    ASSERT_EQ(got.metrics.size(), 20u) << ::testing::PrintToString(Texts(got.metrics));
    // Sectors count 512 bytes each.
    auto boot = Of(got.metrics, "/boot");
    ASSERT_EQ(boot.size(), 10u);
    EXPECT_EQ(Text(boot[0]), "/system/io/[mount_point=/boot]/bytes/read");
    // 12000 sectors make 6144000 bytes.
    EXPECT_EQ(boot[0]->Value_, plugin::MetricValue(uint64_t{12000} * 512));
    EXPECT_EQ(TagsOf(boot[0]), (plugin::TagMap{{"disk", "sda1"}}));
    // "/" is mounted by its UUID, whose link leads to dm-0.
    auto root = Of(got.metrics, "/");
    ASSERT_EQ(root.size(), 10u);
    // Values are collected by suffix and compared as a whole map, so the order does not matter but
    // a missing or additional counter fails.
    std::map<std::string, plugin::MetricValue> values;
    for (const auto& m : root) {
      values[Text(m).substr(std::string("/system/io/[mount_point=/]/").size())] = m->Value_;
      EXPECT_EQ(TagsOf(m), (plugin::TagMap{{"disk", "dm-0"}}));
    }
    const std::map<std::string, plugin::MetricValue> want = {
        {"bytes/read", uint64_t{7777} * 512},
        {"bytes/write", uint64_t{2222} * 512},
        {"ops/read", uint64_t{700}},
        {"ops/write", uint64_t{100}},
        {"io_merged/read", uint64_t{1}},
        {"io_merged/write", uint64_t{2}},
        {"time/read", uint64_t{30}},
        {"time/write", uint64_t{10}},
        {"io_time", uint64_t{33}},
        {"io_weighted_time", uint64_t{44}},
    };
    EXPECT_EQ(values, want);

    // Without label links the kind leaves the order once per collection.
    size_t label_drops = 0;
    for (const auto& r : sink_->WithMessage("Failed to get device identifier")) {
      label_drops += Field(r, "method") == "2";
    }
    // The records of the first round are still in the sink, so the total equals the round number
    // when each collection logs the drop once.
    EXPECT_EQ(label_drops, round);
  }
  // The whole disk sda only has its partition mounted.
  bool sda_unmatched = false;
  for (const auto& r : sink_->WithMessage("Unable to match device and disk")) {
    sda_unmatched |= Field(r, "disk") == "sda" && Field(r, "device") == "/dev/sda1";
  }
  EXPECT_TRUE(sda_unmatched);
}

TEST_F(DiskFamiliesTest, FixtureHostUsageOfPhysicalFileSystems) {
  FixtureHost host;
  // The reader's callback shares ownership, because a thread may still be inside Call for "/hung"
  // when the test body has ended.
  auto statvfs = std::make_shared<ScriptedStatvfs>();
  reader_ = hs::NewLinuxReader(hs::LinuxOptions{
      .roots = host.Roots(), .statvfs = [statvfs](const std::string& path, struct statvfs* out) {
        return statvfs->Call(path, out);
      }});
  Start();

  // The tmpfs on /run is no physical file system; /boot cannot be read and /hung never answers.
  // The reader gives the hung read up just after the family's deadline: the family's error is
  // its time-out however late its own thread comes to look.
  auto got = Usage({"physical"}, {}, 1s);
  // Two failures of different kinds meet here: /boot alone would only be logged, while the hung
  // read makes the family run into its time-out.
  ASSERT_FALSE(got.family);
  EXPECT_EQ(got.family.error().Text(), "timeout collecting disk counters");
  auto root = Of(got.metrics, "/");
  ASSERT_EQ(root.size(), 9u);
  EXPECT_EQ(got.metrics.size(), 9u);
  // The available 250 blocks give 1024000 free bytes and the 700 used ones 2867200. The
  // percentages are 73.68 used and 26.32 free, out of 950 blocks and not 1000.
  const std::vector<plugin::MetricValue> want = {
      uint64_t{250} * 4096,
      uint64_t{1000} * 4096,
      uint64_t{700} * 4096,
      100 - 700.0 / 950 * 100,
      700.0 / 950 * 100,
      uint64_t{100},
      uint64_t{40},
      uint64_t{60},
      40.0,
  };
  for (size_t i = 0; i < root.size(); ++i) {
    if (std::holds_alternative<double>(want[i])) {
      // The percentages pass through several floating point steps, so they are compared with a
      // small tolerance and the integers exactly.
      EXPECT_DOUBLE_EQ(std::get<double>(root[i]->Value_), std::get<double>(want[i]))
          << Text(root[i]);
    } else {
      EXPECT_EQ(root[i]->Value_, want[i]) << Text(root[i]);
    }
  }
  // The usage family takes the tag from the path in the mount table and does not follow the link;
  // the I/O family tags the same file system with dm-0.
  EXPECT_EQ(TagsOf(root[0]), (plugin::TagMap{{"disk", "0a1b2c3d-0000-1111-2222-333344445555"}}));
  auto error = sink_->WithMessage("Error getting disk usage");
  std::vector<std::string> failed;
  for (const auto& r : error) failed.push_back(Field(r, "path") + ": " + Field(r, "error"));
  // This looks for /boot among the records and not for an exact list, as the error of the hung
  // read may or may not have been logged yet.
  EXPECT_THAT(failed, ::testing::Contains("/boot: statvfs /boot: input/output error"));
  EXPECT_TRUE(sink_->Contains("unable to get disk usage"));
  // The reader gives the hung read up a moment after the family did.
  ASSERT_TRUE(sink_->WaitFor(
      [](const std::vector<pkg::log::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const auto& r) {
          return r.message == "Error getting disk usage" && Field(r, "path") == "/hung";
        });
      },
      30s));

  // The next collection starts no second statvfs of the hung mount and waits for nothing.
  sink_->Clear();
  got = Usage({"physical"}, {}, 20s);
  // The hung read is still pending in the reader, which now reports the mount as failed straight
  // away. So the family succeeds well within its 20 seconds, and the call count stays at 1.
  ASSERT_TRUE(got.family) << got.family.error().Text();
  EXPECT_EQ(Of(got.metrics, "/").size(), 9u);
  EXPECT_EQ(statvfs->Calls("/hung"), 1);
  failed.clear();
  for (const auto& r : sink_->WithMessage("Error getting disk usage")) {
    failed.push_back(Field(r, "path"));
  }
  EXPECT_THAT(failed, ::testing::UnorderedElementsAre("/boot", "/hung"));
  // This lets the thread that still waits in Call finish.
  statvfs->Release();
}

// The figures of a real file system as df shows them: a tmpfs the test mounts when it may, else
// the root file system, whose figures may move while the test runs and are therefore compared
// with df's readings before and after the collection.
struct DfFigures {
  // The members stand in the order in which Df fills them by position: three byte figures, then
  // three file node figures.
  uint64_t size = 0, used = 0, avail = 0, itotal = 0, iused = 0, iavail = 0;
};

// The header line is skipped and numbers are read until something else comes. Where df prints "-"
// for an unknown figure the list ends early, and a failed run gives an empty one; Df sees both by
// the size.
std::vector<uint64_t> DfLine(const std::vector<std::string>& argv) {
  auto run = testing::process::Run(argv);
  if (!run || run->status != 0) return {};
  std::istringstream in(run->out);
  std::string header;
  std::getline(in, header);
  std::vector<uint64_t> values;
  uint64_t v = 0;
  while (in >> v) values.push_back(v);
  return values;
}

std::optional<DfFigures> Df(const std::string& mountpoint) {
  // -B1 makes df print bytes instead of blocks of 1024. File nodes are plain counts and need no
  // unit.
  auto bytes = DfLine({"df", "-B1", "--output=size,used,avail", mountpoint});
  auto inodes = DfLine({"df", "--output=itotal,iused,iavail", mountpoint});
  if (bytes.size() != 3 || inodes.size() != 3) return std::nullopt;
  return DfFigures{bytes[0], bytes[1], bytes[2], inodes[0], inodes[1], inodes[2]};
}

TEST_F(DiskFamiliesTest, LiveUsageAgreesWithDf) {
  // The folder is declared before the Unmount guard, so the guard runs first and the tmpfs is gone
  // before the folder is removed.
  testing::support::TempDir dir;
  reader_ = hs::NewLinuxReader(hs::Roots::FromEnvironment());
  std::string mountpoint = "/";
  struct Unmount {
    std::string path;
    ~Unmount() {
      // A detaching unmount works even while something still has the mount open.
      if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount;
  // Mounting needs root and may be refused even then, for example in a container. In both cases
  // the test goes on with "/".
  if (::geteuid() == 0 &&
      ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4m,nr_inodes=500") == 0) {
    // The guard is armed right after the mount, so a failed assertion below still unmounts.
    unmount.path = dir.path();
    // The reader lists the first process's mounts, which may be another mount namespace's.
    auto all = reader_->Partitions(true, hs::kNoDeadline);
    ASSERT_TRUE(all) << all.error().Text();
    if (std::any_of(all->begin(), all->end(),
                    [&](const auto& p) { return p.mountpoint == dir.path(); })) {
      mountpoint = dir.path();
      // At 4096 bytes a page the first file takes 25 pages, or 102400 bytes, which puts the used
      // figure above the 100000 checked at the end.
      std::ofstream(dir.path() + "/a") << std::string(100000, 'x');
      std::ofstream(dir.path() + "/b") << "b";
    }
  }
  Start();
  auto before = Df(mountpoint);
  ASSERT_TRUE(before) << "df cannot read " << mountpoint;
  auto got = Usage({mountpoint});
  auto after = Df(mountpoint);
  ASSERT_TRUE(after);
  ASSERT_TRUE(got.family) << got.family.error().Text();
  auto metrics = Of(got.metrics, mountpoint);
  // A mount point can stand in the mount table more than once when mounts are stacked, so more
  // than nine metrics are accepted and the first nine are compared.
  ASSERT_GE(metrics.size(), 9u) << mountpoint;

  std::map<std::string, uint64_t> figures;
  for (size_t i = 0; i < 9; ++i) {
    const std::string suffix =
        Text(metrics[i])
            .substr(std::string("/system/disk/[mount_point=" + mountpoint + "]/").size());
    // The two percentages of space and the one of file nodes are doubles and drop out here, as the
    // df columns asked for have no counterpart. A figure that did not arrive reads as 0 below.
    if (auto* v = std::get_if<uint64_t>(&metrics[i]->Value_)) figures[suffix] = *v;
  }
  // The bounds are taken in either order, because available space may shrink between the two df
  // runs while used space grows.
  const auto between = [](uint64_t v, uint64_t a, uint64_t b) {
    return std::min(a, b) <= v && v <= std::max(a, b);
  };
  SCOPED_TRACE(mountpoint);
  EXPECT_PRED3(between, figures["bytes/total"], before->size, after->size);
  EXPECT_PRED3(between, figures["bytes/used"], before->used, after->used);
  // The free bytes are compared with df's available column, which leaves the reserved blocks out.
  EXPECT_PRED3(between, figures["bytes/free"], before->avail, after->avail);
  EXPECT_PRED3(between, figures["inode/total"], before->itotal, after->itotal);
  EXPECT_PRED3(between, figures["inode/used"], before->iused, after->iused);
  EXPECT_PRED3(between, figures["inode/free"], before->iavail, after->iavail);
  if (mountpoint != "/") {
    // On the test's own tmpfs the figures are known: the file node limit is the mount option, and
    // used space has to cover the first file.
    EXPECT_EQ(figures["inode/total"], 500u);
    EXPECT_GT(figures["bytes/used"], 100000u);
  }
}

// ---- Definition and example ----

TEST(DiskDefinition, DefinesEveryMetricAndTheExampleLines) {
  struct Recorder final : plugin::CollectorDefinition {
    void AllowUndefinedMetrics() override {}
    void AllowValuesAtAnyNamespaceLevel() override {}
    Result<void> DefineExampleConfig(std::string_view) override { return {}; }
    void DefineGroup(std::string_view name, std::string_view description) override {
      groups.push_back(std::string(name) + " " + std::string(description));
    }
    Result<void> DefineInstancesLimit(int) override { return {}; }
    void DefineMetric(std::string_view ns, std::string_view unit, bool is_default,
                      std::string_view) override {
      // A default metric would carry " default" at its end, so the expected lines also prove that
      // none is one. A metric without a unit leaves a trailing space, as in "inode|total ".
      metrics.push_back(std::string(ns) + " " + std::string(unit) + (is_default ? " default" : ""));
    }
    Result<void> DefineTasksPerInstanceLimit(int) override { return {}; }
    Result<void> SetGlobalMetricPrefix(std::string_view, bool) override { return {}; }
    std::vector<std::string> groups, metrics;
  } def;
  // Both families write into one recorder, so the order of these two calls decides the order of
  // the expected lists.
  defineDiskUsageMetrics(def);
  ioMetricDefinition(def);
  EXPECT_THAT(def.groups, ElementsAre("|system|disk|[mount_point] Mount point name",
                                      "|system|io|[mount_point] Mount point name"));
  EXPECT_THAT(def.metrics, ElementsAreArray({
                               "|system|disk|[mount_point]|bytes|free B",
                               "|system|disk|[mount_point]|bytes|total B",
                               "|system|disk|[mount_point]|bytes|used B",
                               "|system|disk|[mount_point]|percent|free %",
                               "|system|disk|[mount_point]|percent|used %",
                               "|system|disk|[mount_point]|inode|total ",
                               "|system|disk|[mount_point]|inode|used ",
                               "|system|disk|[mount_point]|inode|free ",
                               "|system|disk|[mount_point]|inode|percent|used %",
                               "|system|io|[mount_point]|bytes|read B",
                               "|system|io|[mount_point]|bytes|write B",
                               "|system|io|[mount_point]|ops|read ",
                               "|system|io|[mount_point]|ops|write ",
                               "|system|io|[mount_point]|time|read ms",
                               "|system|io|[mount_point]|time|write ms",
                               "|system|io|[mount_point]|io_merged|read ",
                               "|system|io|[mount_point]|io_merged|write ",
                               "|system|io|[mount_point]|io_time ms",
                               "|system|io|[mount_point]|io_weighted_time ms",
                           }));
  // The example lists the five space metrics and leaves the four file node metrics out, although
  // all nine are defined.
  EXPECT_THAT(diskUsageExampleMetrics(), ElementsAre("/system/disk/[mount_point]/bytes/free",
                                                     "/system/disk/[mount_point]/bytes/total",
                                                     "/system/disk/[mount_point]/bytes/used",
                                                     "/system/disk/[mount_point]/percent/free",
                                                     "/system/disk/[mount_point]/percent/used"));
  EXPECT_THAT(
      diskIOExampleMetrics(),
      ElementsAre("/system/io/[mount_point]/bytes/read", "/system/io/[mount_point]/bytes/write",
                  "/system/io/[mount_point]/ops/read", "/system/io/[mount_point]/ops/write",
                  "/system/io/[mount_point]/time/read", "/system/io/[mount_point]/time/write",
                  "/system/io/[mount_point]/io_time", "/system/io/[mount_point]/io_weighted_time"));
  // These two and the eight above make up the ten I/O metrics, with none in both lists.
  EXPECT_THAT(diskIOOptionalExampleMetrics(),
              ElementsAre("/system/io/[mount_point]/io_merged/read",
                          "/system/io/[mount_point]/io_merged/write"));
}

}  // namespace
}  // namespace zelk::plugins::psutil
