// The Linux reader on fixture trees handed in as roots: exact figures from known files.
#include "pkg/hoststat/linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/sync/context.h"
#include "testing/support/allocations.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::hoststat {
namespace {

namespace support = ::zelk::testing::support;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reduces a result of whatever value type to its error, or nullopt on success, so that operations
// with different return types fit in the one table of the deadline test.
template <typename T>
std::optional<Error> Err(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Clock ticks in a second, the unit of the kernel's CPU counters. Expected seconds are divided by
// it instead of written out, so the tests hold where the rate differs: 1000 ticks are 10 s at a
// rate of 100.
const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));

// A host tree below a temporary folder: <tmp>/proc, <tmp>/sys, <tmp>/etc, <tmp>/dev.
class Tree {
 public:
  // The four root folders exist from the start, even where a test puts nothing in one of them, so
  // a failed read in a bare tree is down to the file.
  Tree() {
    for (const char* d : {"proc", "sys", "etc", "dev"}) dir_.Mkdir(d);
  }
  // Writes `data` to `name` below the tree, making its folders.
  void Write(const std::string& name, std::string_view data) {
    // A name may lie several folders deep, as proc/net/dev does. Tests also write one name
    // repeatedly to play a host whose figures change, so a second write has to replace the first
    // content.
    std::filesystem::create_directories(std::filesystem::path(dir_.File(name)).parent_path());
    dir_.Write(name, data);
  }
  void Mkdir(const std::string& name) { dir_.Mkdir(name); }
  // The target goes into the link as given, neither resolved nor checked, which lets tests build
  // dangling, absolute and circular links. A relative target counts from the link's own folder:
  // "../../dm-0" in dev/disk/by-uuid leads to dev/dm-0.
  void Link(const std::string& name, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(dir_.File(name)).parent_path());
    std::filesystem::create_symlink(target, dir_.File(name));
  }
  // Points the reader at this tree in place of the running host, so the paths in its error texts
  // are the ones that Path gives.
  Roots roots() const {
    return Roots{.proc = dir_.File("proc"),
                 .sys = dir_.File("sys"),
                 .etc = dir_.File("etc"),
                 .dev = dir_.File("dev")};
  }
  // Makes a new reader at each call. A test about what a reader keeps between calls must hold one
  // in a variable. The return type is qualified because inside this class the plain name means
  // this method.
  std::shared_ptr<hoststat::Reader> Reader() const { return NewLinuxReader(roots()); }
  std::string Path(const std::string& name) const { return dir_.File(name); }

 private:
  testing::support::TempDir dir_;
};

// The "cpu" line is the sum of the two CPUs, such as 600 + 400 = 1000 user ticks, and its ten
// values differ from one another, so a swapped column shows. Other tests rely on the btime and the
// 3 running processes given here.
constexpr std::string_view kStat =
    "cpu  1000 20 300 5000 50 10 11 5 30 7\n"
    "cpu0 600 20 200 2400 40 10 11 5 30 7\n"
    "cpu1 400 0 100 2600 10 0 0 0 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n"
    "btime 1700000000\n"
    "processes 4242\n"
    "procs_running 3\n"
    "procs_blocked 2\n";

// The flag picks the lines: false gives the single summed "cpu" line, true gives the numbered
// ones.
TEST(LinuxReaderFixture, CPUTimesInSecondsForAllAndForEachCPU) {
  Tree t;
  t.Write("proc/stat", kStat);
  auto r = t.Reader();

  auto all = r->CPUTimes(false, kNoDeadline);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  const CPUTimesStat& c = (*all)[0];
  // The kernel puts two blanks after the summed line's name; the name has to come out without
  // them.
  EXPECT_EQ(c.cpu, "cpu");
  // The file's order is user nice system idle iowait irq softirq steal guest guest_nice.
  EXPECT_DOUBLE_EQ(c.user, 1000 / kTick);
  EXPECT_DOUBLE_EQ(c.nice, 20 / kTick);
  EXPECT_DOUBLE_EQ(c.system, 300 / kTick);
  EXPECT_DOUBLE_EQ(c.idle, 5000 / kTick);
  EXPECT_DOUBLE_EQ(c.iowait, 50 / kTick);
  EXPECT_DOUBLE_EQ(c.irq, 10 / kTick);
  EXPECT_DOUBLE_EQ(c.softirq, 11 / kTick);
  EXPECT_DOUBLE_EQ(c.steal, 5 / kTick);
  EXPECT_DOUBLE_EQ(c.guest, 30 / kTick);
  EXPECT_DOUBLE_EQ(c.guest_nice, 7 / kTick);

  auto per = r->CPUTimes(true, kNoDeadline);
  ASSERT_TRUE(per) << per.error().Text();
  // Three lines of the file begin with "cpu", but the sum is left out of the listing of single
  // CPUs, so two remain.
  ASSERT_EQ(per->size(), 2u);
  EXPECT_EQ((*per)[0].cpu, "cpu0");
  EXPECT_EQ((*per)[1].cpu, "cpu1");
  EXPECT_DOUBLE_EQ((*per)[0].user, 600 / kTick);
  EXPECT_DOUBLE_EQ((*per)[1].idle, 2600 / kTick);
}

// Missing columns at the end of a line are tolerated, while a column that is no number, a line
// with too few of them or a missing line is an error.
TEST(LinuxReaderFixture, CPUTimesOfOlderKernelsAndBrokenFiles) {
  Tree t;
  // A kernel without steal and guest columns: the missing times are 0.
  t.Write("proc/stat", "cpu  10 0 20 30 4 5 6\ncpu0 10 0 20 30 4 5 6\n");
  auto old = t.Reader()->CPUTimes(false, kNoDeadline);
  ASSERT_TRUE(old) << old.error().Text();
  // Seven columns make softirq the last one present, so its value also shows that the columns
  // before it did not shift.
  EXPECT_DOUBLE_EQ((*old)[0].softirq, 6 / kTick);
  EXPECT_EQ((*old)[0].steal, 0);
  EXPECT_EQ((*old)[0].guest_nice, 0);

  // The flag belongs to the case because the two listings look for different lines: a file with
  // just the summed line is enough for one and an error for the other. The error is a part of the
  // text.
  struct Case {
    std::string stat;
    bool per_cpu;
    std::string error;
  } cases[] = {
      {"cpu  10 x 20 30\n", false, "unexpected line \"cpu  10 x 20 30\""},
      {"cpu  10 20\n", false, "unexpected line \"cpu  10 20\""},
      {"intr 1\n", false, "no \"cpu\" line"},
      {"cpu  1 2 3 4\n", true, "no \"cpuN\" line"},
  };
  for (const auto& c : cases) {
    // A tree for each case, so that the path looked for in the error can have come from this
    // case's file alone.
    Tree bad;
    bad.Write("proc/stat", c.stat);
    auto got = bad.Reader()->CPUTimes(c.per_cpu, kNoDeadline);
    ASSERT_FALSE(got) << c.stat;
    // The message has to name the file as well as the offending line, since the line alone would
    // not tell where it was read.
    EXPECT_THAT(got.error().Text(), HasSubstr(bad.Path("proc/stat"))) << c.stat;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.stat;
  }

  // Here the whole text is compared, which fixes the form "open <path>: <reason>" for a file that
  // does not exist.
  Tree none;
  auto missing = none.Reader()->CPUTimes(false, kNoDeadline);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + none.Path("proc/stat") + ": no such file or directory");
}

// Two operations on two files: the averages come from loadavg, the process counts from named lines
// of stat.
TEST(LinuxReaderFixture, LoadAverageAndRunQueue) {
  Tree t;
  t.Write("proc/stat", kStat);
  t.Write("proc/loadavg", "0.50 1.25 12.00 3/812 11206\n");
  auto r = t.Reader();

  auto load = r->LoadAverage(kNoDeadline);
  ASSERT_TRUE(load) << load.error().Text();
  // Comparing for exact equality is fine here, as 0.5, 1.25 and 12 have exact binary forms.
  EXPECT_EQ(load->load1, 0.5);
  EXPECT_EQ(load->load5, 1.25);
  EXPECT_EQ(load->load15, 12.0);

  auto procs = r->ProcessCounts(kNoDeadline);
  ASSERT_TRUE(procs) << procs.error().Text();
  EXPECT_EQ(procs->procs_running, 3);
  EXPECT_EQ(procs->procs_blocked, 2);

  // One broken file for each operation. The stat file has the running count but not the blocked
  // one, and that must be an error instead of a count of 0.
  Tree bad;
  bad.Write("proc/loadavg", "0.50 x 12.00\n");
  bad.Write("proc/stat", "cpu  1 2 3 4\nprocs_running 1\n");
  EXPECT_THAT(bad.Reader()->LoadAverage(kNoDeadline).error().Text(),
              HasSubstr("unexpected line \"0.50 x 12.00\""));
  EXPECT_THAT(bad.Reader()->ProcessCounts(kNoDeadline).error().Text(),
              HasSubstr("no \"procs_blocked\" line"));
}

// A core is identified by its package, its die and its core number together, because core numbers
// start again in another package or die. CPUs that agree in all three are threads of one core and
// count once.
TEST(LinuxReaderFixture, PhysicalCoresAreDistinctCorePackagePairs) {
  Tree t;
  // Writes the topology files of one CPU. An empty die leaves die_id out, as on kernels that do
  // not have it, and the count must then work from package and core alone.
  auto cpu = [&](int n, const std::string& package, const std::string& core,
                 const std::string& die = "") {
    const std::string topo = "sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
    t.Write(topo + "physical_package_id", package + "\n");
    t.Write(topo + "core_id", core + "\n");
    if (!die.empty()) t.Write(topo + "die_id", die + "\n");
  };
  // As package and core, the six CPUs give 0/0, 0/0, 0/1, 1/0, 1/0 and 1/3, which are four
  // distinct pairs.
  cpu(0, "0", "0");
  cpu(1, "0", "0");  // the second thread of core 0
  cpu(2, "0", "1");
  cpu(3, "1", "0");  // core 0 of the second package
  cpu(4, "1", "0");
  // The number leaves a gap after CPU 4 and has two digits, so a count that stopped at the first
  // missing number would lose this core.
  cpu(10, "1", "3");
  // An offline CPU has no topology; the other entries of the folder are no CPUs.
  t.Mkdir("sys/devices/system/cpu/cpu11");
  // A decoy: the folder's name starts with "cpu" and a core_id lies below it, yet no number
  // follows the prefix, so it must add nothing to the four cores.
  t.Write("sys/devices/system/cpu/cpufreq/policy0/core_id", "9\n");
  t.Mkdir("sys/devices/system/cpu/cpuidle");
  t.Write("sys/devices/system/cpu/online", "0-4,10\n");
  // The same reader makes both counts below, so an answer it may have kept from the first must not
  // hide the change of the second.
  auto reader = t.Reader();
  auto cores = reader->PhysicalCores(kNoDeadline);
  ASSERT_TRUE(cores) << cores.error().Text();
  EXPECT_EQ(*cores, 4);
  // CPU 10, the only one of its core, goes offline: its topology goes, and the list of online
  // CPUs changes with it.
  std::filesystem::remove_all(t.Path("sys/devices/system/cpu/cpu10/topology"));
  t.Write("sys/devices/system/cpu/online", "0-4\n");
  // The pairs 0/0, 0/1 and 1/0 are left. The fallback of -1 turns a failed read into a plain
  // mismatch in the report.
  EXPECT_EQ(reader->PhysicalCores(kNoDeadline).value_or(-1), 3);

  // Core numbers that repeat on the two dies of one package are two cores.
  Tree dies;
  // The CPUs made here differ in the die alone: 0/0/0 and 0/1/0 are two cores, where package and
  // core by themselves would give one.
  auto dcpu = [&](int n, const std::string& die) {
    const std::string topo = "sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
    dies.Write(topo + "physical_package_id", "0\n");
    dies.Write(topo + "core_id", "0\n");
    dies.Write(topo + "die_id", die + "\n");
  };
  dcpu(0, "0");
  dcpu(1, "1");
  EXPECT_EQ(dies.Reader()->PhysicalCores(kNoDeadline).value_or(-1), 2);
}

// Without topology files the count falls back to the "physical id" and "core id" lines of cpuinfo,
// and fails if those are absent too.
TEST(LinuxReaderFixture, PhysicalCoresFromCpuinfoWhereSysHasNoTopology) {
  Tree t;
  // The blocks give the pairs 0/0, 0/0, 0/1 and 1/1, so three cores. The last block ends without a
  // blank line and is the only one with its pair: a parser that closes a record at blank lines
  // alone would answer 2.
  t.Write("proc/cpuinfo",
          "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
          "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
          "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n"
          "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 1\n");
  EXPECT_EQ(t.Reader()->PhysicalCores(kNoDeadline).value_or(-1), 3);

  // A processor without core numbers must not be taken for one core; the caller is told that the
  // topology is unknown.
  Tree none;
  none.Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: something\n");
  auto got = none.Reader()->PhysicalCores(kNoDeadline);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("no CPU topology under"));
}

// Covers how the derived figures are built, the estimate for kernels without MemAvailable, and
// what makes the file unreadable.
TEST(LinuxReaderFixture, VirtualMemoryFigures) {
  Tree t;
  // HugePages_Total is a bare count without a unit and must not upset the parser. SwapCached ends
  // like Cached, so keys have to match whole.
  t.Write("proc/meminfo",
          "MemTotal:       16000000 kB\n"
          "MemFree:         2000000 kB\n"
          "MemAvailable:   10000000 kB\n"
          "Buffers:          500000 kB\n"
          "Cached:          6000000 kB\n"
          "SwapCached:         1000 kB\n"
          "Active:          7000000 kB\n"
          "Inactive:        4000000 kB\n"
          "SReclaimable:     300000 kB\n"
          "HugePages_Total:       0\n"
          "Hugepagesize:       2048 kB\n");
  auto m = t.Reader()->VirtualMemory(kNoDeadline);
  ASSERT_TRUE(m) << m.error().Text();
  const uint64_t k = 1024;
  EXPECT_EQ(m->total, 16000000 * k);
  EXPECT_EQ(m->free, 2000000 * k);
  EXPECT_EQ(m->available, 10000000 * k);
  EXPECT_EQ(m->buffers, 500000 * k);
  EXPECT_EQ(m->cached, 6300000 * k);  // page cache and reclaimable slab
  // Used is what remains after free, buffers and the enlarged cache: 16000000 - 2000000 - 500000 -
  // 6300000 = 7200000 kB.
  EXPECT_EQ(m->used, (16000000 - 2000000 - 500000 - 6300000) * k);
  EXPECT_EQ(m->active, 7000000 * k);
  EXPECT_EQ(m->inactive, 4000000 * k);
  // Nothing in meminfo gives this figure, so it stays 0 on Linux.
  EXPECT_EQ(m->wired, 0u);
  // The percentage rests on available memory and not on the used figure: (16000000 - 10000000) /
  // 16000000 is 37.5 %, whereas 7200000 / 16000000 would be 45 %.
  EXPECT_DOUBLE_EQ(m->used_percent, 37.5);

  // A kernel that does not estimate what is available.
  Tree old;
  // Available is then estimated as free + buffers + cached = 100 + 50 + 250 = 400 kB, which leaves
  // 600 kB of 1000 used, or 60 %. The single blanks show that the column width does not matter.
  old.Write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  auto o = old.Reader()->VirtualMemory(kNoDeadline);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->available, 400 * k);
  EXPECT_EQ(o->used, 600 * k);
  EXPECT_DOUBLE_EQ(o->used_percent, 60);

  // Without a total no figure can be derived, so the missing line is an error and not a total of
  // 0.
  Tree bad;
  bad.Write("proc/meminfo", "MemFree: 100 kB\n");
  EXPECT_THAT(bad.Reader()->VirtualMemory(kNoDeadline).error().Text(),
              HasSubstr("no \"MemTotal\" line"));
  // The unit is checked as well: reading 100 MB as 100 kB would give a wrong total without any
  // notice.
  bad.Write("proc/meminfo", "MemTotal: 100 MB\nMemFree: 1 kB\n");
  EXPECT_THAT(bad.Reader()->VirtualMemory(kNoDeadline).error().Text(),
              HasSubstr("unexpected line \"MemTotal: 100 MB\""));
}

// Sizes come from meminfo and traffic from vmstat, and the operation needs both files.
TEST(LinuxReaderFixture, SwapFiguresFromMeminfoAndVmstat) {
  Tree t;
  t.Write("proc/meminfo",
          "MemTotal: 1000 kB\nMemFree: 10 kB\nSwapTotal: 4000 kB\nSwapFree: 3000 kB\n");
  // pgpgin and pgpgout count general paging and have values of their own here, so taking them for
  // the swap counters pswpin and pswpout would show as 777 and 888. Likewise pgmajfault must not
  // stand in for pgfault.
  t.Write("proc/vmstat",
          "nr_free_pages 2\npgpgin 777\npgpgout 888\npswpin 12\npswpout 34\npgfault 5678\n"
          "pgmajfault 9\n");
  auto s = t.Reader()->SwapMemory(kNoDeadline);
  ASSERT_TRUE(s) << s.error().Text();
  // The kernel counts swap traffic in pages. The size is asked of the host because it differs
  // between platforms; with 4096 bytes, 12 pages swapped in are 49152 bytes.
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(s->total, 4000u * 1024);
  EXPECT_EQ(s->free, 3000u * 1024);
  EXPECT_EQ(s->used, 1000u * 1024);
  EXPECT_DOUBLE_EQ(s->used_percent, 25);
  // These two keep the number of pages, while sin and sout below hold the same traffic in bytes.
  EXPECT_EQ(s->pgin, 12u);
  EXPECT_EQ(s->pgout, 34u);
  EXPECT_EQ(s->sin, 12 * page);
  EXPECT_EQ(s->sout, 34 * page);
  EXPECT_EQ(s->pgfault, 5678u);

  // No swap at all: 0 % used, not a division by zero.
  t.Write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  auto none = t.Reader()->SwapMemory(kNoDeadline);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->used_percent, 0);

  // The tree still says that there is no swap, yet a missing vmstat is an error: the counters are
  // not quietly reported as 0.
  std::filesystem::remove(t.Path("proc/vmstat"));
  EXPECT_EQ(t.Reader()->SwapMemory(kNoDeadline).error().Text(),
            "open " + t.Path("proc/vmstat") + ": no such file or directory");
}

// Each line holds eight receive columns and then eight transmit columns; the first four of both
// halves are reported, for one interface or added up.
TEST(LinuxReaderFixture, NetworkCountersPerInterfaceAndSummed) {
  Tree t;
  // Every column of eth0 differs, so that a column taken for another shows.
  t.Write("proc/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
          "errs drop fifo colls carrier compressed\n"
          "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
          "  eth0:20001 21 22 23 24 25 26 27 30001 31 32 33 34 35 36 37\n");
  auto r = t.Reader();
  auto per = r->NetIOCounters(true, kNoDeadline);
  ASSERT_TRUE(per) << per.error().Text();
  ASSERT_EQ(per->size(), 2u);
  EXPECT_EQ((*per)[0].name, "lo");
  const NetIOCountersStat& e = (*per)[1];
  EXPECT_EQ(e.name, "eth0");
  EXPECT_EQ(e.bytes_recv, 20001u);
  EXPECT_EQ(e.packets_recv, 21u);
  EXPECT_EQ(e.errin, 22u);
  EXPECT_EQ(e.dropin, 23u);
  // The transmit half starts at the ninth column. A reader one column early would report 27, the
  // multicast count.
  EXPECT_EQ(e.bytes_sent, 30001u);
  EXPECT_EQ(e.packets_sent, 31u);
  EXPECT_EQ(e.errout, 32u);
  EXPECT_EQ(e.dropout, 33u);

  // The sum takes in the loopback interface too: 1000 + 20001 = 21001 bytes received and 10 + 21 =
  // 31 packets.
  auto all = r->NetIOCounters(false, kNoDeadline);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  const NetIOCountersStat& a = (*all)[0];
  EXPECT_EQ(a.name, "all");
  EXPECT_EQ(a.bytes_recv, 21001u);
  EXPECT_EQ(a.packets_recv, 31u);
  EXPECT_EQ(a.errin, 22u);
  EXPECT_EQ(a.dropin, 23u);
  EXPECT_EQ(a.bytes_sent, 31001u);
  EXPECT_EQ(a.packets_sent, 41u);
  EXPECT_EQ(a.errout, 32u);
  EXPECT_EQ(a.dropout, 33u);

  // The first two lines are passed over as headings whatever they say. The short line after them
  // is an error, quoted with its leading blanks.
  t.Write("proc/net/dev", "h|\nh|\n  eth0: 1 2 3\n");
  EXPECT_THAT(r->NetIOCounters(true, kNoDeadline).error().Text(),
              HasSubstr("unexpected line \"  eth0: 1 2 3\""));
}

// The optional fields before the lone "-" vary from none (/media/usb) to two (/mnt/my data), so
// the type and device must be found from that mark and not by a fixed position. The kernel writes
// a blank in a path as \040.
constexpr std::string_view kMountinfo =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "30 28 0:25 / /run rw,nosuid,nodev shared:5 - tmpfs tmpfs rw,size=1635760k,mode=755\n"
    "31 28 253:0 / /mnt/my\\040data rw,noatime shared:7 master:2 - xfs /dev/mapper/vg-data rw\n"
    "32 28 8:17 / /media/usb rw,relatime - fuseblk /dev/sdb1 rw,user_id=0\n"
    "33 28 0:50 / /home/me/remote rw,nosuid - fuse.sshfs me@host:/ rw,user_id=1000\n"
    "34 28 8:1 /srv /srv ro,relatime - ext4 /dev/sda1 rw\n";

// "nodev" marks types that need no block device. An unmarked type counts as one on a disk, which
// keeps fuseblk in the physical listing although fuse itself is marked.
constexpr std::string_view kFilesystems =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text3\n\text4\n\txfs\nnodev\tfuse\n\tfuseblk\n";

// The full listing keeps the order of the mount table; the physical one drops the mounts whose
// type is not an unmarked entry of proc/filesystems.
TEST(LinuxReaderFixture, PartitionsAllOrOnBlockDevices) {
  Tree t;
  t.Write("proc/1/mountinfo", kMountinfo);
  t.Write("proc/filesystems", kFilesystems);
  auto r = t.Reader();

  auto all = r->Partitions(true, kNoDeadline);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> points;
  for (const auto& p : *all) points.push_back(p.mountpoint);
  EXPECT_THAT(points, ElementsAre("/proc", "/", "/run", "/mnt/my data", "/media/usb",
                                  "/home/me/remote", "/srv"));
  // Its options are those of the mount itself, "rw,noatime"; the file system's own options at the
  // end of the line are not mixed in.
  const PartitionStat& data = (*all)[3];
  EXPECT_EQ(data.device, "/dev/mapper/vg-data");
  EXPECT_EQ(data.fstype, "xfs");
  EXPECT_THAT(data.opts, ElementsAre("rw", "noatime"));
  EXPECT_EQ((*all)[5].fstype, "fuse.sshfs");
  EXPECT_EQ((*all)[5].device, "me@host:/");

  // proc and tmpfs are marked nodev, and fuse.sshfs is not listed under that name, so four of the
  // seven mounts remain.
  auto physical = r->Partitions(false, kNoDeadline);
  ASSERT_TRUE(physical) << physical.error().Text();
  points.clear();
  for (const auto& p : *physical) points.push_back(p.mountpoint);
  // A bind mount of a block device's file system is one more entry.
  EXPECT_THAT(points, ElementsAre("/", "/mnt/my data", "/media/usb", "/srv"));
}

// The table of process 1 is preferred, and the reader's own is used where that one is missing.
TEST(LinuxReaderFixture, PartitionsFallBackToOwnMountTableAndFailClearly) {
  Tree t;
  t.Write("proc/self/mountinfo", kMountinfo);
  auto all = t.Reader()->Partitions(true, kNoDeadline);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 7u);
  // Only the physical listing needs the file system types.
  auto physical = t.Reader()->Partitions(false, kNoDeadline);
  ASSERT_FALSE(physical);
  EXPECT_EQ(physical.error().Text(),
            "open " + t.Path("proc/filesystems") + ": no such file or directory");

  // With both tables missing, the error names the first choice and not the fallback.
  Tree none;
  EXPECT_EQ(none.Reader()->Partitions(true, kNoDeadline).error().Text(),
            "open " + none.Path("proc/1/mountinfo") + ": no such file or directory");

  Tree bad;
  // A line without the "-" mark cannot be split into its two halves, so it fails instead of giving
  // shifted fields.
  bad.Write("proc/1/mountinfo", "28 1 8:1 / / rw,relatime shared:1 ext4 /dev/sda1 rw\n");
  EXPECT_THAT(bad.Reader()->Partitions(true, kNoDeadline).error().Text(),
              HasSubstr("unexpected line"));
}

// Counters are taken by position after the device name; further columns that newer kernels add are
// ignored.
TEST(LinuxReaderFixture, DiskCountersByDeviceName) {
  Tree t;
  // The lines have 17, 11, 19 and 4 values. Eleven are enough; sda2 with its four is passed over
  // without an error.
  t.Write("proc/diskstats",
          "   8       0 sda 101 102 103 104 105 106 107 108 0 110 111 0 0 0 0 0 0\n"
          "   8       1 sda1 201 202 203 204 205 206 207 208 1 210 211\n"
          " 253       0 dm-0 301 0 303 304 305 0 307 308 0 310 311 0 0 0 0 0 0 0 0\n"
          "   8       2 sda2 5 6 7 8\n");
  auto io = t.Reader()->IOCounters(kNoDeadline);
  ASSERT_TRUE(io) << io.error().Text();
  std::vector<std::string> names;
  for (const auto& [name, c] : *io) names.push_back(name);
  // The result is ordered by name, so dm-0 comes first although the file lists it third.
  EXPECT_THAT(names, ElementsAre("dm-0", "sda", "sda1"));
  const IOCountersStat& s = io->at("sda");
  EXPECT_EQ(s.name, "sda");
  EXPECT_EQ(s.read_count, 101u);
  EXPECT_EQ(s.merged_read_count, 102u);
  // Sectors here are units of 512 bytes whatever the device's own sector size, so 103 of them are
  // 52736 bytes.
  EXPECT_EQ(s.read_bytes, 103u * 512);
  EXPECT_EQ(s.read_time, 104u);
  EXPECT_EQ(s.write_count, 105u);
  EXPECT_EQ(s.merged_write_count, 106u);
  EXPECT_EQ(s.write_bytes, 107u * 512);
  EXPECT_EQ(s.write_time, 108u);
  // The 0 between write_time and this value is the number of requests under way. It is skipped,
  // and a reader that did not skip it would report 0 here.
  EXPECT_EQ(s.io_time, 110u);
  EXPECT_EQ(s.weighted_io, 111u);
  EXPECT_EQ(io->at("sda1").read_bytes, 203u * 512);

  // A full line with a bad number fails the whole read, in contrast to the short line above.
  t.Write("proc/diskstats", "   8       0 sda 1 2 x 4 5 6 7 8 0 10 11\n");
  EXPECT_THAT(t.Reader()->IOCounters(kNoDeadline).error().Text(), HasSubstr("unexpected line"));
}

constexpr std::string_view kUUID = "1b2c3d4e-0000-4a5b-8c9d-0123456789ab";

// Lists the links of one folder below dev/disk with the device each leads to. Links are followed
// inside the tree, but names are reported as the host knows them, with /dev in front.
TEST(LinuxReaderFixture, DiskLinksLeadToTheHostsDeviceNames) {
  Tree t;
  // Plain empty files play the devices, so the lookup must not insist on a block device.
  t.Write("dev/dm-0", "");
  t.Write("dev/sda1", "");
  t.Write("dev/sdb", "");
  t.Link("dev/disk/by-uuid/" + std::string(kUUID), "../../dm-0");
  // A link to nothing and an entry that is no link are both left out without an error, so one link
  // remains in this folder.
  t.Link("dev/disk/by-uuid/dead-link", "../../gone");
  t.Mkdir("dev/disk/by-uuid/folder");
  // A chain of links, and an absolute link that names the host's /dev.
  t.Link("dev/disk/by-label/root", "../by-uuid/" + std::string(kUUID));
  t.Link("dev/disk/by-label/usb", "/dev/sdb");
  t.Link("dev/disk/by-label/boot", "../../sda1");
  // Following these two would never end unless the lookup gives up on circles.
  t.Link("dev/disk/by-id/loop-a", "loop-b");
  t.Link("dev/disk/by-id/loop-b", "loop-a");
  auto r = t.Reader();

  auto uuid = r->DiskLinks("by-uuid");
  ASSERT_TRUE(uuid) << uuid.error().Text();
  ASSERT_EQ(uuid->size(), 1u);
  EXPECT_EQ((*uuid)[0].name, kUUID);
  // The path starts with the host's /dev and not with the temporary folder that was really read.
  EXPECT_EQ((*uuid)[0].path, "/dev/disk/by-uuid/" + std::string(kUUID));
  EXPECT_EQ((*uuid)[0].device, "/dev/dm-0");

  auto label = r->DiskLinks("by-label");
  ASSERT_TRUE(label) << label.error().Text();
  std::vector<std::string> got;
  for (const auto& l : *label) got.push_back(l.name + " " + l.device);
  // Sorted by name, not by creation, which was root, usb, boot. "root" went through two links, and
  // "/dev/sdb" was looked up in the tree instead of on the machine that runs the test.
  EXPECT_THAT(got, ElementsAre("boot /dev/sda1", "root /dev/dm-0", "usb /dev/sdb"));

  // Links that go round in a circle lead nowhere.
  auto id = r->DiskLinks("by-id");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(id->empty());

  // A kind the host does not have is NotFound, which a caller can tell from a kind that was never
  // valid. Unlike the device names above, this text holds the real path in the tree.
  auto missing = r->DiskLinks("by-partlabel");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(NotFound()));
  EXPECT_EQ(missing.error().Text(),
            "stat " + t.Path("dev/disk/by-partlabel") + ": no such file or directory");

  // A kind has to be a single folder name: an empty one, a dot name or one with a slash is refused
  // before it is looked up, and the error is deliberately distinct from NotFound.
  for (std::string_view kind : {"", ".", "..", "../by-uuid", "by-uuid/x"}) {
    auto refused = r->DiskLinks(kind);
    ASSERT_FALSE(refused) << kind;
    EXPECT_FALSE(refused.error().Is(NotFound())) << kind;
    EXPECT_THAT(refused.error().Text(), HasSubstr("invalid disk identifier kind")) << kind;
  }
}

// The files are in place and readable, so a failure can only come from the passed deadline.
TEST(LinuxReaderFixture, EveryTimedReadRefusesToStartAfterItsDeadline) {
  Tree t;
  t.Write("proc/stat", kStat);
  t.Write("proc/loadavg", "0.50 1.25 12.00 3/812 11206\n");
  t.Write("proc/meminfo", "MemTotal: 1 kB\nMemFree: 1 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  t.Write("proc/vmstat", "pgfault 1\n");
  t.Write("proc/net/dev", "");
  t.Write("proc/1/mountinfo", kMountinfo);
  t.Write("proc/filesystems", kFilesystems);
  t.Write("proc/diskstats", "");
  t.Write("proc/cpuinfo", "processor : 0\nphysical id : 0\ncore id : 0\n");
  auto r = t.Reader();
  // A span of zero has run out by the time the first operation looks at it.
  const Deadline passed = DeadlineAfter(0s);
  // Both forms of CPUTimes and of Partitions are listed, as the flag sends them to different lines
  // or files and each has to check the deadline.
  std::vector<std::pair<std::string, std::optional<Error>>> results = {
      {"CPUTimes", Err(r->CPUTimes(false, passed))},
      {"PerCPUTimes", Err(r->CPUTimes(true, passed))},
      {"LoadAverage", Err(r->LoadAverage(passed))},
      {"ProcessCounts", Err(r->ProcessCounts(passed))},
      {"PhysicalCores", Err(r->PhysicalCores(passed))},
      {"VirtualMemory", Err(r->VirtualMemory(passed))},
      {"SwapMemory", Err(r->SwapMemory(passed))},
      {"NetIOCounters", Err(r->NetIOCounters(true, passed))},
      {"Partitions", Err(r->Partitions(false, passed))},
      {"AllPartitions", Err(r->Partitions(true, passed))},
      {"Usage", Err(r->Usage(t.Path(""), passed))},
      {"IOCounters", Err(r->IOCounters(passed))},
      {"HostInfo", Err(r->HostInfo(passed))},
      {"CPUInfo", Err(r->CPUInfo(passed))},
  };
  for (const auto& [op, err] : results) {
    ASSERT_TRUE(err) << op;
    // Callers test for the error kind, while logs show the text; both have to survive whatever
    // context the operation puts around the error.
    EXPECT_TRUE(err->Is(sync::DeadlineExceeded())) << op << ": " << err->Text();
    EXPECT_THAT(err->Text(), HasSubstr("context deadline exceeded")) << op;
  }
  // The same reads succeed with time to spare.
  EXPECT_TRUE(r->Partitions(false, DeadlineAfter(10s)));
  EXPECT_TRUE(r->PhysicalCores(DeadlineAfter(10s)));
}

// An instant reads each file that several operations share once, at the first need, and the
// later operations parse those bytes; the reader itself, and a new instant, see the file as it is
// now. A failed first read is not kept, and a passed deadline still fails at once.
TEST(LinuxReaderFixture, AnInstantReadsEachSharedFileOnce) {
  Tree t;
  t.Write("proc/stat", kStat);
  t.Write("proc/meminfo",
          "MemTotal: 1000 kB\nMemFree: 10 kB\nSwapTotal: 4000 kB\nSwapFree: 3000 kB\n");
  t.Write("proc/vmstat", "pswpin 1\npswpout 2\npgfault 3\n");
  // Two heading lines, shortened, because the parser skips two lines before the first interface.
  constexpr std::string_view kNetHead =
      "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n";
  t.Write("proc/net/dev",
          std::string(kNetHead) + "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n");
  auto r = t.Reader();
  auto instant = InstantOf(r);
  ASSERT_NE(instant, nullptr);
  // The instant has to be an object of its own; if it were the reader, later reads through the
  // reader would be frozen too.
  ASSERT_NE(instant.get(), r.get());

  // The first operation of each file reads it ...
  auto running = instant->ProcessCounts(kNoDeadline);
  ASSERT_TRUE(running) << running.error().Text();
  // This reads meminfo, which SwapMemory shares further down; vmstat has not been needed yet.
  auto mem = instant->VirtualMemory(kNoDeadline);
  ASSERT_TRUE(mem) << mem.error().Text();
  auto each = instant->NetIOCounters(true, kNoDeadline);
  ASSERT_TRUE(each) << each.error().Text();

  // ... and the host moves on.
  t.Write("proc/stat",
          "cpu  2000 20 300 5000 50 10 11 5 30 7\ncpu0 1600 20 200 2400 40 10 11 5 30 7\n"
          "procs_running 9\nprocs_blocked 8\n");
  t.Write("proc/meminfo",
          "MemTotal: 1000 kB\nMemFree: 10 kB\nSwapTotal: 8000 kB\nSwapFree: 1000 kB\n");
  t.Write("proc/net/dev", std::string(kNetHead) +
                              "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
                              "  eth0: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n");

  auto all = instant->CPUTimes(false, kNoDeadline);
  ASSERT_TRUE(all) << all.error().Text();
  // ProcessCounts already read stat for the instant, so the old 1000 ticks are seen and not the
  // 2000 now in the file.
  EXPECT_DOUBLE_EQ((*all)[0].user, 1000 / kTick);
  auto per = instant->CPUTimes(true, kNoDeadline);
  ASSERT_TRUE(per) << per.error().Text();
  // The new file has one numbered CPU, so a count of two also proves that the old bytes were
  // parsed.
  EXPECT_EQ(per->size(), 2u);
  auto swap = instant->SwapMemory(kNoDeadline);
  ASSERT_TRUE(swap) << swap.error().Text();
  EXPECT_EQ(swap->total, 4000u * 1024);
  // SwapMemory mixes the kept meminfo with vmstat, which is read here for the first time.
  EXPECT_EQ(swap->pgfault, 3u);
  auto sum = instant->NetIOCounters(false, kNoDeadline);
  ASSERT_TRUE(sum) << sum.error().Text();
  // The file now also has eth0 with 5 bytes, so a fresh read would give 1005.
  EXPECT_EQ((*sum)[0].bytes_recv, 1000u);

  // The reader and a fresh instant read the files as they are now.
  for (const auto& now : {std::shared_ptr<const Reader>(r), InstantOf(r)}) {
    auto counts = now->ProcessCounts(kNoDeadline);
    ASSERT_TRUE(counts) << counts.error().Text();
    EXPECT_EQ(counts->procs_running, 9);
    auto swap_now = now->SwapMemory(kNoDeadline);
    ASSERT_TRUE(swap_now) << swap_now.error().Text();
    EXPECT_EQ(swap_now->total, 8000u * 1024);
    auto net_now = now->NetIOCounters(true, kNoDeadline);
    ASSERT_TRUE(net_now) << net_now.error().Text();
    EXPECT_EQ(net_now->size(), 2u);
  }

  // A passed deadline fails even for a file the instant holds.
  auto late = instant->CPUTimes(false, DeadlineAfter(0s));
  // The deadline is looked at before the kept bytes, so an instant behaves like the reader even
  // when it has no file to read.
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(sync::DeadlineExceeded())) << late.error().Text();

  // A first read that failed is tried again by the next operation.
  auto fresh = InstantOf(r);
  // Moved aside instead of deleted, so the same content can return. This instant has read nothing
  // yet, which makes the failure its first read.
  std::filesystem::rename(t.Path("proc/stat"), t.Path("proc/stat.away"));
  auto missing = fresh->CPUTimes(false, kNoDeadline);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such file or directory"));
  std::filesystem::rename(t.Path("proc/stat.away"), t.Path("proc/stat"));
  auto back = fresh->ProcessCounts(kNoDeadline);
  ASSERT_TRUE(back) << back.error().Text();
  // 9 is the content after the change: the failed try left nothing behind that blocks the second.
  EXPECT_EQ(back->procs_running, 9);
}

// The instant's operations may run on several threads at once, and all of them see one reading.
TEST(LinuxReaderFixture, AnInstantServesConcurrentOperations) {
  Tree t;
  t.Write("proc/stat", kStat);
  // The reader's own handle is dropped at the end of this statement, so the instant has to keep
  // alive what it needs for later reads.
  auto instant = InstantOf(t.Reader());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Even numbers ask for the sum and odd ones for the single CPUs, so different operations race
  // for the first read of stat and then parse the same bytes together.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = instant->CPUTimes(i % 2 == 0, kNoDeadline);
      auto n = instant->ProcessCounts(kNoDeadline);
      // The threads just count successes, and the assertion is made on the test's thread once they
      // are done.
      if (c && !c->empty() && n && n->procs_running == 3) ++good;
    });
  }
  // Joined before the file is rewritten, so no thread can have made its first read on the new
  // content.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8);
  t.Write("proc/stat", "cpu  1 1 1 1\ncpu0 1 1 1 1\nprocs_running 7\nprocs_blocked 0\n");
  auto n = instant->ProcessCounts(kNoDeadline);
  ASSERT_TRUE(n) << n.error().Text();
  // The file says 7 by now; 3 shows that the reading shared by the threads is still the one in
  // use.
  EXPECT_EQ(n->procs_running, 3);
}

// The keyword is needed in front of the type because a function of the same name hides it. The two
// block sizes differ so that using the wrong one shows.
struct statvfs FixedStatvfs() {
  struct statvfs st {};
  st.f_bsize = 4096;
  // The block counts are in units of f_frsize: 1000 blocks are 1000 * 1024 bytes. Multiplying by
  // f_bsize would give four times as much.
  st.f_frsize = 1024;
  st.f_blocks = 1000;
  st.f_bfree = 300;
  st.f_bavail = 200;  // 100 blocks are kept for the superuser
  st.f_files = 50;
  st.f_ffree = 40;
  st.f_favail = 40;
  return st;
}

// Checks the arithmetic on known numbers, with the system call replaced by a function, so no real
// file system is involved.
TEST(LinuxReaderFixture, UsageFiguresFromStatvfs) {
  auto r = NewLinuxReader(
      LinuxOptions{.roots = {}, .statvfs = [](const std::string& path, struct statvfs* out) {
                     // Follows the C library's contract of -1 with the reason in errno. The reader
                     // has to pick errno up on the thread that made the call.
                     if (path == "/gone") {
                       errno = ENOENT;
                       return -1;
                     }
                     *out = FixedStatvfs();
                     if (path == "/empty") *out = {};
                     return 0;
                   }});
  auto u = r->Usage("/data", DeadlineAfter(10s));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->path, "/data");
  EXPECT_EQ(u->total, 1000u * 1024);
  // Free is what ordinary users can still take (f_bavail, 200), while used is total minus f_bfree,
  // 1000 - 300 = 700. The two do not add up to the total because of the reserved 100 blocks.
  EXPECT_EQ(u->free, 200u * 1024);
  EXPECT_EQ(u->used, 700u * 1024);
  // The share is of what ordinary users can reach, used + free = 900 blocks, giving about 77.8 %.
  // Dividing by the total would give 70 %.
  EXPECT_DOUBLE_EQ(u->used_percent, 700.0 / 900 * 100);
  EXPECT_EQ(u->inodes_total, 50u);
  EXPECT_EQ(u->inodes_used, 10u);
  EXPECT_EQ(u->inodes_free, 40u);
  // Ten of 50 inodes are in use, 50 - 40.
  EXPECT_DOUBLE_EQ(u->inodes_used_percent, 20);

  // A file system without blocks or fixed inodes (such as a pseudo file system) is 0 % used.
  auto empty = r->Usage("/empty", kNoDeadline);
  ASSERT_TRUE(empty) << empty.error().Text();
  // Both divisors are 0 here, so the percentages need a case of their own to avoid a division by
  // zero.
  EXPECT_EQ(empty->used_percent, 0);
  EXPECT_EQ(empty->inodes_used_percent, 0);

  auto gone = r->Usage("/gone", DeadlineAfter(10s));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "statvfs /gone: no such file or directory");
}

// A statvfs that hangs for the paths it is told to, like one on a dead network mount, until the
// test lets it go.
struct HangingStatvfs {
  // Guards the two containers below: the reader's helper threads call in while the test's thread
  // releases paths and reads counts.
  std::mutex mu;
  std::condition_variable cv;
  // Tests fill this without the lock, which is fine as they do so before a reader exists that
  // could call in.
  std::set<std::string> hung;
  // Counted by the path exactly as passed, so "/slow" and "/slow/" have separate counts.
  std::map<std::string, int> calls;

  int operator()(const std::string& path, struct statvfs* out) {
    std::unique_lock lock(mu);
    // Counted before the wait, so a call that hangs is already visible; tests use this to know
    // that one is under way.
    ++calls[path];
    if (hung.contains(path)) {
      // Waiting gives the mutex up, so other paths can be answered and Calls and Release can run
      // meanwhile. The condition is tested again after each wakeup, so releasing one path does not
      // free another.
      cv.wait(lock, [&] { return !hung.contains(path); });
    }
    *out = FixedStatvfs();
    return 0;
  }
  void Release(const std::string& path) {
    // The path is removed under the lock, so a call cannot test the set, miss the change and then
    // sleep through the notice. Several calls may wait, hence waking them all.
    std::lock_guard lock(mu);
    hung.erase(path);
    cv.notify_all();
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(mu);
    // A path that was never asked for counts as 0; the lookup adds such an entry.
    return calls[path];
  }
};

TEST(LinuxReaderFixture, AHungStatvfsIsAbandonedAtTheDeadlineAndNotStartedAgain) {
  // Shared ownership, because a helper thread may still be inside the call when the reader or the
  // test is done with it. A lambda holding the pointer is passed since std::function needs
  // something copyable, and the mutex makes this struct uncopyable.
  auto hang = std::make_shared<HangingStatvfs>();
  hang->hung.insert("/dead");
  auto r = NewLinuxReader(LinuxOptions{
      .roots = {},
      .statvfs = [hang](const std::string& p, struct statvfs* out) { return (*hang)(p, out); }});

  // Taken before the call to show below that it really waited for its 200 ms and did not fail
  // early.
  const auto start = Clock::now();
  auto first = r->Usage("/dead", DeadlineAfter(200ms));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(sync::DeadlineExceeded())) << first.error().Text();
  EXPECT_EQ(first.error().Text(), "statvfs /dead: context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 200ms);

  // While the first read still waits, a second one for the same mount fails at once, whatever
  // its deadline, and starts no second thread.
  auto second = r->Usage("/dead", kNoDeadline);
  ASSERT_FALSE(second);
  // The kind is DeadlineExceeded even though this caller set no deadline: the read it would have
  // to join has already overrun one. The text tells the two situations apart.
  EXPECT_TRUE(second.error().Is(sync::DeadlineExceeded()));
  EXPECT_EQ(second.error().Text(),
            "statvfs /dead: an earlier read of it is still waiting: context deadline exceeded");
  // Still the first call; a hung mount costs one stuck thread however often it is asked for.
  EXPECT_EQ(hang->Calls("/dead"), 1);

  // Other mounts are read as usual meanwhile.
  auto other = r->Usage("/data", DeadlineAfter(10s));
  ASSERT_TRUE(other) << other.error().Text();
  // What is stuck is remembered for each mount, so one dead mount does not block the others.
  EXPECT_EQ(other->total, 1000u * 1024);

  // Once the mount answers, it is read again.
  hang->Release("/dead");
  // Polled, because the released helper needs a moment to finish and until then tries are refused
  // without a new statvfs.
  EXPECT_TRUE(testing::support::Eventually(
      [&] { return r->Usage("/dead", DeadlineAfter(10s)).has_value(); }));
  // One call was the abandoned one and one is the successful read; the tries refused in between
  // added none.
  EXPECT_EQ(hang->Calls("/dead"), 2);
}

// Concurrent callers for one mount wait for a single statvfs, each up to its own deadline, so one
// caller giving up does not take the answer from another.
TEST(LinuxReaderFixture, CallsForOneMountShareTheStatvfsUnderWay) {
  auto hang = std::make_shared<HangingStatvfs>();
  hang->hung.insert("/slow");
  auto r = NewLinuxReader(LinuxOptions{
      .roots = {},
      .statvfs = [hang](const std::string& p, struct statvfs* out) { return (*hang)(p, out); }});
  // A result has to hold something from the start, so it begins as a failure. The other thread
  // writes it, and it may be read only after the join.
  Result<UsageStat> first = Fail("not read");
  std::thread caller([&] { first = r->Usage("/slow", DeadlineAfter(60s)); });
  // Makes sure that the first caller's statvfs has begun; otherwise the call below might be the
  // one that starts it.
  ASSERT_TRUE(testing::support::Eventually([&] { return hang->Calls("/slow") == 1; }));

  // A second caller ("/slow/" names the same mount) waits for the same statvfs, and gives up on
  // it at its own deadline without starting another.
  auto second = r->Usage("/slow/", DeadlineAfter(100ms));
  ASSERT_FALSE(second);
  // The text repeats the path as this caller wrote it, although the slash at the end is ignored
  // for the sharing.
  EXPECT_EQ(second.error().Text(), "statvfs /slow/: context deadline exceeded");
  // Counts are kept by spelling, so both are added: a second statvfs under either one would make
  // this 2.
  EXPECT_EQ(hang->Calls("/slow") + hang->Calls("/slow/"), 1);

  // The first caller is still waiting with time to spare and gets the answer once it comes.
  hang->Release("/slow");
  // The join comes before the result is looked at, which both waits for the answer and makes the
  // other thread's write visible.
  caller.join();
  ASSERT_TRUE(first) << first.error().Text();
  // The answer carries this caller's own spelling of the path.
  EXPECT_EQ(first->path, "/slow");
  EXPECT_EQ(first->total, 1000u * 1024);
  EXPECT_EQ(hang->Calls("/slow"), 1);
}

// A thread stuck in statvfs cannot be stopped, so destroying the reader must neither wait for it
// nor free what it still uses.
TEST(LinuxReaderFixture, AnAbandonedStatvfsOutlivesTheReaderSafely) {
  auto hang = std::make_shared<HangingStatvfs>();
  hang->hung.insert("/dead");
  {
    auto r = NewLinuxReader(LinuxOptions{
        .roots = {},
        .statvfs = [hang](const std::string& p, struct statvfs* out) { return (*hang)(p, out); }});
    // Leaves the helper hanging, and the reader is destroyed at the end of this block while it
    // does.
    EXPECT_FALSE(r->Usage("/dead", DeadlineAfter(50ms)));
  }
  // The helper finishes after the reader is gone; it owns what it touches.
  ASSERT_GE(hang.use_count(), 2);
  hang->Release("/dead");
  // When the count falls to 1, the test's own pointer is the last one: the helper has ended and
  // let go of its copy of the callable.
  EXPECT_TRUE(testing::support::Eventually([&] { return hang.use_count() == 1; }));
}

// An empty name, one that no interface has and one beyond the kernel's length limit all get the
// same NotFound. The long one must not be cut to size, as the shortened name could belong to
// another interface.
TEST(LinuxReaderFixture, InterfaceLookupOfNamesThatCannotExist) {
  auto r = NewLinuxReader(Roots{});
  for (std::string_view name : {std::string_view(""), std::string_view("zelk-no-such0"),
                                std::string_view("a-name-longer-than-ifnamsiz")}) {
    auto got = r->InterfaceByName(name);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Is(NotFound())) << name;
    EXPECT_EQ(got.error().Text(), fmt::format("interface {}: no such network interface", name));
  }
}

// uname(2) answering for a made-up host, or failing.
std::function<int(struct utsname*)> FakeUname(std::string node, int fail_errno = 0) {
  // The values are captured by copy, since the function is called after this one has returned. An
  // error number of 0 means success, any other is put in errno together with -1, as the C library
  // does.
  return [node, fail_errno](struct utsname* u) {
    if (fail_errno != 0) {
      errno = fail_errno;
      return -1;
    }
    *u = {};
    // The fields are fixed arrays; the size bounds the copy and leaves room for the closing zero.
    // The node name goes through "%s" so that a percent sign in it is plain text.
    std::snprintf(u->sysname, sizeof u->sysname, "Linux");
    std::snprintf(u->nodename, sizeof u->nodename, "%s", node.c_str());
    std::snprintf(u->release, sizeof u->release, "6.1.0-18-amd64");
    return 0;
  };
}

// The host and kernel names come from uname, the platform and its version from os-release, which a
// host may lack.
TEST(LinuxReaderFixture, HostIdentityFromUnameAndOsRelease) {
  struct Case {
    std::string name;
    std::optional<std::string> os_release;  // nullopt: no file
    std::string platform, version;
  };
  // ID must match as a whole key, since VERSION_ID ends the same way. In the second case quotes
  // are stripped and \" becomes a plain quote, giving 15."5", while the blank line and the one
  // without "=" are passed over.
  const std::vector<Case> cases = {
      {"quoted values, comments and other keys",
       "# written by the distribution\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
       "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "debian", "12"},
      {"single quotes and escapes",
       "ID='opensuse-leap'\nVERSION_ID=\"15.\\\"5\\\"\"\n  \nbroken line\n", "opensuse-leap",
       "15.\"5\""},
      {"a rolling release without a version", "ID=arch\nBUILD_ID=rolling\r\n", "arch", ""},
      {"a later assignment wins", "ID=a\nID=b\n", "b", ""},
      {"no os-release at all", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    Tree t;
    // Nullopt leaves the file out, and the loop then expects a success with an empty platform and
    // version.
    if (c.os_release) t.Write("etc/os-release", *c.os_release);
    auto r = NewLinuxReader(
        LinuxOptions{.roots = t.roots(), .statvfs = {}, .uname = FakeUname("web-1")});
    auto h = r->HostInfo(DeadlineAfter(10s));
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    EXPECT_EQ(h->hostname, "web-1") << c.name;
    // A fixed lower-case name, not the "Linux" that uname reports.
    EXPECT_EQ(h->os, "linux") << c.name;
    EXPECT_EQ(h->kernel_version, "6.1.0-18-amd64") << c.name;
    EXPECT_EQ(h->platform, c.platform) << c.name;
    EXPECT_EQ(h->platform_version, c.version) << c.name;
  }
}

TEST(LinuxReaderFixture, HostIdentityFailsWhenUnameOrOsReleaseCannotBeRead) {
  Tree t;
  t.Write("etc/os-release", "ID=debian\n");
  auto r = NewLinuxReader(
      LinuxOptions{.roots = t.roots(), .statvfs = {}, .uname = FakeUname("", EFAULT)});
  // os-release is readable here, but a half-filled answer is not given: a failing uname fails the
  // whole operation.
  auto h = r->HostInfo(DeadlineAfter(10s));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "uname: bad address");

  // A folder where the file should be is no missing file: the platform cannot be told.
  Tree d;
  // Reading a folder fails with a reason other than "no such file", and only that reason may pass
  // as a host without a platform.
  d.Mkdir("etc/os-release");
  auto unreadable =
      NewLinuxReader(LinuxOptions{.roots = d.roots(), .statvfs = {}, .uname = FakeUname("web-1")})
          ->HostInfo(DeadlineAfter(10s));
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Text(), HasSubstr(d.Path("etc/os-release")));
}

// "model" and "model name" both occur, so keys must match whole. The clocks differ, which shows
// values that end up at the wrong processor.
constexpr std::string_view kCpuinfoX86 =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 79\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2686 v4 @ 2.30GHz\nstepping\t: 1\n"
    "cpu MHz\t\t: 2300.062\nphysical id\t: 0\ncore id\t\t: 0\ncpu cores\t: 2\n"
    "flags\t\t: fpu vme de\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 79\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2686 v4 @ 2.30GHz\ncpu MHz\t\t: 1200.5\n"
    "cpu cores\t: 2\n\n";

// An ARM kernel: a header before the first processor, no model name, cores or clock.
constexpr std::string_view kCpuinfoArm =
    "Processor\t: AArch64 Processor rev 0 (aarch64)\n"
    "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n\n"
    "processor\t: 1\nBogoMIPS\t: 50.00\n\n";

// A missing line gives a default here: an empty name, 1 core, and a clock taken from sysfs, or 0
// if that has none.
TEST(LinuxReaderFixture, CPUListFromCpuinfoWithTheClockOfCpufreqWhereItHasNone) {
  Tree t;
  t.Write("proc/cpuinfo", kCpuinfoX86);
  auto x86 = t.Reader()->CPUInfo(DeadlineAfter(10s));
  ASSERT_TRUE(x86) << x86.error().Text();
  ASSERT_EQ(x86->size(), 2u);
  EXPECT_EQ((*x86)[0].cpu, 0);
  EXPECT_EQ((*x86)[0].model_name, "Intel(R) Xeon(R) CPU E5-2686 v4 @ 2.30GHz");
  EXPECT_EQ((*x86)[0].family, "6");
  EXPECT_EQ((*x86)[0].model, "79");
  EXPECT_EQ((*x86)[0].cores, 2);
  EXPECT_DOUBLE_EQ((*x86)[0].mhz, 2300.062);
  EXPECT_EQ((*x86)[1].cpu, 1);
  EXPECT_DOUBLE_EQ((*x86)[1].mhz, 1200.5);

  Tree a;
  a.Write("proc/cpuinfo", kCpuinfoArm);
  // The file holds kilohertz, so 2400000 becomes 2400 MHz. It exists for the first CPU only, which
  // leaves the second to show the case without a clock.
  a.Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2400000\n");
  auto arm = a.Reader()->CPUInfo(DeadlineAfter(10s));
  ASSERT_TRUE(arm) << arm.error().Text();
  // The heading "Processor" with a capital letter must not open a record, or there would be three.
  ASSERT_EQ(arm->size(), 2u);
  EXPECT_EQ((*arm)[0].model_name, "");
  EXPECT_EQ((*arm)[0].cores, 1);
  EXPECT_DOUBLE_EQ((*arm)[0].mhz, 2400);
  EXPECT_DOUBLE_EQ((*arm)[1].mhz, 0);
}

// An absent value may be replaced by a default, but one that is present and unreadable is an error
// quoting its line, and a list without processors is an error too.
TEST(LinuxReaderFixture, CPUListFailsOnMissingOrBrokenCpuinfo) {
  struct Case {
    std::optional<std::string> cpuinfo;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {std::nullopt, "no such file or directory"},
      {"", "no \"processor\" line"},
      {"vendor_id : x\n", "no \"processor\" line"},
      {"processor : zero\n", "unexpected line \"processor : zero\""},
      {"processor : 0\ncpu MHz : fast\n", "unexpected line \"cpu MHz : fast\""},
      {"processor : 0\ncpu cores : many\n", "unexpected line \"cpu cores : many\""},
  };
  for (const auto& c : cases) {
    Tree t;
    if (c.cpuinfo) t.Write("proc/cpuinfo", *c.cpuinfo);
    auto got = t.Reader()->CPUInfo(DeadlineAfter(10s));
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace zelk::pkg::hoststat

namespace zelk::pkg::hoststat {
namespace {

// Walks through the reads of one process and what they derive. The tree has no uptime file, so
// creation times are counted from the whole second of btime.
TEST(LinuxReaderFixture, ProcessTableFromPerProcessFiles) {
  Tree t;
  t.Write("proc/stat", kStat);
  t.Write("proc/meminfo", "MemTotal: 1000 kB\n");
  // A name with a blank and a parenthesis: the fields start after the last ")".
  t.Write("proc/42/stat",
          "42 (my (odd) app) S 7 42 42 0 -1 4194560 100 0 0 0 250 50 10 20 20 0 1 0 " +
              std::to_string(static_cast<int>(kTick) * 30) +
              " 1000000 25 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 " +
              std::to_string(static_cast<int>(kTick)) + " 0 0\n");
  // The four user numbers are the real, effective, saved and file system ones. Just the first is
  // not 0, so a changed order would show.
  t.Write("proc/42/status",
          "Name:\tmy (odd) app\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t7\n"
          "Uid:\t1001\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
  t.Write("proc/42/comm", "my (odd) app\n");
  // The length is given because the text holds zero bytes and would otherwise end at the first
  // one: 13 + 7 + 1 + 5 = 26 bytes with the closing zeros.
  t.Write("proc/42/cmdline", std::string("/usr/bin/app\0--flag\0\0last\0", 26));
  // A kernel thread has an empty command line. This file also makes the folder of process 2, which
  // holds nothing else, so listing processes cannot depend on their stat files.
  t.Write("proc/2/cmdline", "");
  // Entries whose names are not numbers are no processes and must not show up among the pids.
  t.Mkdir("proc/self");
  t.Mkdir("proc/sys");
  t.Write("etc/passwd", "# comment\nroot:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001::/:/bin/sh\n");
  auto r = t.Reader();

  auto pids = r->Pids(kNoDeadline);
  ASSERT_TRUE(pids) << pids.error().Text();
  EXPECT_THAT(*pids, ElementsAre(2, 42));

  auto st = r->ProcStat(42, kNoDeadline);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->pid, 42);
  // The name runs from the first "(" to the last ")". Splitting the line at blanks, or stopping at
  // the first ")", would shift the fields that follow.
  EXPECT_EQ(st->comm, "my (odd) app");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 7);
  EXPECT_DOUBLE_EQ(st->user, 250 / kTick);
  EXPECT_DOUBLE_EQ(st->system, 50 / kTick);
  EXPECT_DOUBLE_EQ(st->children_user, 10 / kTick);
  EXPECT_DOUBLE_EQ(st->children_system, 20 / kTick);
  // The block I/O delay near the end of the line was written as one second's worth of ticks, hence
  // exactly 1.
  EXPECT_DOUBLE_EQ(st->iowait, 1);
  EXPECT_EQ(st->start_ticks, static_cast<uint64_t>(kTick) * 30);
  // The process started 30 s of ticks after the boot, so this is (1700000000 + 30) * 1000.
  EXPECT_EQ(st->create_time_ms, 1700000030000);
  // The kernel gives 25 pages; the reader turns them into bytes, 102400 with pages of 4096.
  EXPECT_EQ(st->rss, 25 * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));

  auto status = r->ProcStatus(42, kNoDeadline);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->name, "my (odd) app");
  EXPECT_EQ(status->ppid, 7);
  EXPECT_THAT(status->uids, ElementsAre(1001, 0, 0, 0));

  auto comm = r->ProcComm(42, kNoDeadline);
  ASSERT_TRUE(comm);
  EXPECT_EQ(*comm, "my (odd) app");
  auto cmd = r->ProcCmdline(42, kNoDeadline);
  ASSERT_TRUE(cmd);
  // Two zero bytes in a row are an empty argument, which is kept. The closing zero ends "last" and
  // does not add a fifth.
  EXPECT_THAT(*cmd, ElementsAre("/usr/bin/app", "--flag", "", "last"));
  auto kernel = r->ProcCmdline(2, kNoDeadline);
  // An empty command line is a success with an empty list, which sets a kernel thread apart from a
  // process that is gone.
  ASSERT_TRUE(kernel);
  EXPECT_TRUE(kernel->empty());

  // The passwd file of the mounted <etc>, not the reader's own user database.
  auto alice = r->UserName(1001, kNoDeadline);
  ASSERT_TRUE(alice) << alice.error().Text();
  EXPECT_EQ(*alice, "alice");
  // An unknown number is NotFound, as for a process that is gone, so callers can fall back to
  // showing the number.
  auto nobody = r->UserName(4242, kNoDeadline);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(NotFound()));
  EXPECT_EQ(nobody.error().Text(), "user: unknown userid 4242");

  // A process that is gone: every read says so with NotFound.
  auto gone = r->ProcStat(77, kNoDeadline);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(NotFound()));
  EXPECT_THAT(gone.error().Text(), HasSubstr("/77/stat"));
  EXPECT_TRUE(r->ProcStatus(77, kNoDeadline).error().Is(NotFound()));
  EXPECT_TRUE(r->ProcCmdline(77, kNoDeadline).error().Is(NotFound()));

  // Deadlines as the other reads: a passed one refuses to start.
  const Deadline past = Clock::now() - 1s;
  // Process 42 and user 0 both exist in the tree, so given time these reads would succeed.
  EXPECT_TRUE(r->Pids(past).error().Is(sync::DeadlineExceeded()));
  EXPECT_TRUE(r->ProcStat(42, past).error().Is(sync::DeadlineExceeded()));
  EXPECT_TRUE(r->ProcCmdline(42, past).error().Is(sync::DeadlineExceeded()));
  EXPECT_TRUE(r->UserName(0, past).error().Is(sync::DeadlineExceeded()));
}

// btime has whole seconds, while now minus uptime gives the boot to a hundredth. The finer value
// is used if the two agree closely and dropped if they do not.
TEST(LinuxReaderFixture, CreationTimeToTheMillisecondWhereUptimeAgreesWithBtime) {
  const int64_t btime = 1700000000;
  // Writes the uptime a host booted at that moment would show. It depends on the current time, so
  // the text is made right before the read.
  auto uptime_for = [](int64_t boot_ms) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return fmt::format("{:.2f} 1.00\n", static_cast<double>(now - boot_ms) / 1000);
  };
  struct Case {
    int64_t boot_ms;  // the boot the uptime file tells
    int64_t want;     // the boot the creation time is counted from
  };
  // 300 ms apart counts as agreement, so the fraction is kept. 5 s apart does not, and the boot is
  // btime itself.
  for (const Case& c : {Case{btime * 1000 + 300, btime * 1000 + 300},
                        // An uptime that contradicts btime (not this host's) is not used.
                        Case{btime * 1000 + 5000, btime * 1000}}) {
    Tree t;
    t.Write("proc/stat", kStat);
    t.Write("proc/uptime", uptime_for(c.boot_ms));
    // The start time is two seconds of ticks after the boot, which is the 2000 added to the
    // expected value below.
    t.Write("proc/9/stat", "9 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 1 1 20 0 1 0 " +
                               std::to_string(static_cast<int>(kTick) * 2) + " 1 1 0\n");
    auto st = t.Reader()->ProcStat(9, kNoDeadline);
    ASSERT_TRUE(st) << st.error().Text();
    // The 30 ms allow for the uptime's two decimals, up to 5 ms of rounding, and for the time that
    // passes between writing the file and reading it.
    EXPECT_NEAR(static_cast<double>(st->create_time_ms), static_cast<double>(c.want + 2000), 30);
  }
}

TEST(LinuxReaderFixture, BrokenProcessFilesFailClearly) {
  Tree t;
  t.Write("proc/stat", kStat);
  // The name is well formed but the fields stop long before the start time. The next file has no
  // parentheses at all, so its fields have no starting point.
  t.Write("proc/5/stat", "5 (x) S 1 2\n");
  t.Write("proc/6/stat", "6 x S 1\n");
  auto r = t.Reader();
  auto short_stat = r->ProcStat(5, kNoDeadline);
  ASSERT_FALSE(short_stat);
  EXPECT_THAT(short_stat.error().Text(), HasSubstr("too few fields"));
  auto no_name = r->ProcStat(6, kNoDeadline);
  ASSERT_FALSE(no_name);
  EXPECT_THAT(no_name.error().Text(), HasSubstr("no command name"));

  // The process file is complete this time. What is missing is the boot time, without which the
  // start ticks cannot become a date, so the read fails instead of dating the process from 1970.
  Tree no_boot;
  no_boot.Write("proc/stat", "cpu 1 2 3 4\n");
  no_boot.Write("proc/6/stat", "6 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 1 1 20 0 1 0 5 1 1 0\n");
  auto no_btime = no_boot.Reader()->ProcStat(6, kNoDeadline);
  ASSERT_FALSE(no_btime);
  EXPECT_THAT(no_btime.error().Text(), HasSubstr("no \"btime\" line"));
}

// The hooks see allocations of the whole process; a switch and a counter for each thread limit the
// count to the code being measured.
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;

// The allocations `read` makes on this thread.
size_t AllocationsOf(const std::function<void()>& read) {
  // A static, so the hooks go in once, at the first measurement, and stay. Outside a measurement
  // the switch keeps them from counting, and they only raise a counter, as allocating inside would
  // call them again.
  static const bool installed = support::InstallAllocationHooks(
      [](const volatile void*, size_t) {
        if (t_counting) ++t_allocations;
      },
      [](const volatile void*) {});
  EXPECT_TRUE(installed);
  // The counter is reset before the switch goes on. The function object was built by then, so its
  // own storage is not counted.
  t_allocations = 0;
  t_counting = true;
  read();
  t_counting = false;
  return t_allocations;
}

// The kernel files of a host of `cpus` CPUs, `interfaces` network interfaces and `disks` block
// devices, each with a file system mounted. Every name fits a string's own room, so that a
// record's name costs no allocation of its own.
void WriteHost(Tree& t, int cpus, int interfaces, int disks) {
  // The sizes vary the number of lines per file while the lines stay alike, so that a difference
  // between two hosts' counts comes from the file's length.
  std::string stat = "cpu  1000 20 300 5000 50 10 11 5 30 7\n";
  for (int c = 0; c < cpus; ++c) {
    stat += fmt::format("cpu{} 600 20 200 2400 40 10 11 5 30 7\n", c);
    const std::string topo = fmt::format("sys/devices/system/cpu/cpu{}/topology/", c);
    // Two CPUs share a core, so the 4 CPUs of a small host are 2 cores.
    t.Write(topo + "core_id", fmt::format("{}\n", c / 2));
    t.Write(topo + "physical_package_id", "0\n");
    t.Write(topo + "die_id", "0\n");
  }
  t.Write("sys/devices/system/cpu/online", fmt::format("0-{}\n", cpus - 1));
  // The padded line makes the file longer in a part that no figure is taken from.
  stat += "intr 12345" + std::string(512, ' ') + "0\nctxt 999\nbtime 1700000000\n";
  stat += "processes 4242\nprocs_running 3\nprocs_blocked 2\n";
  t.Write("proc/stat", stat);
  t.Write("proc/loadavg", "0.50 1.25 12.00 3/812 11206\n");
  std::string meminfo;
  for (const char* key : {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapCached",
                          "Active", "Inactive", "SReclaimable", "SwapTotal", "SwapFree", "Dirty",
                          "Writeback", "AnonPages", "Mapped", "Shmem"}) {
    // The same number for each key: the measurement needs a file that parses, not figures that
    // make sense.
    meminfo += fmt::format("{}:{:>16} kB\n", key, 123456);
  }
  t.Write("proc/meminfo", meminfo);
  t.Write("proc/vmstat", "nr_free_pages 1\npgfault 20\npswpin 3\npswpout 4\npgmajfault 2\n");
  std::string dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
      "errs drop fifo colls carrier compressed\n";
  for (int i = 0; i < interfaces; ++i) {
    dev += fmt::format("  eth{}: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n", i);
  }
  t.Write("proc/net/dev", dev);
  std::string diskstats, mountinfo;
  for (int d = 0; d < disks; ++d) {
    diskstats += fmt::format("   8 {} sd{} 1 2 3 4 5 6 7 8 0 10 11 0 0 0 0 0 0\n", d, d);
    // The mounts are ext4, which proc/filesystems lists without "nodev", so the physical listing
    // and the full one both return them all.
    mountinfo += fmt::format("{} 1 8:{} / /m/{} rw,relatime shared:1 - ext4 /dev/sd{} rw\n", 30 + d,
                             d, d, d);
  }
  t.Write("proc/diskstats", diskstats);
  t.Write("proc/1/mountinfo", mountinfo);
  t.Write("proc/filesystems", kFilesystems);
}

// Once its buffer has grown, a reader should parse in place: a read may allocate for its result,
// but not for each line or field of the file.
TEST(LinuxReaderFixture, AWarmReadAllocatesNoMoreForALongerFile) {
  // Without the hooks the counter would stay at 0 and the bounds would hold without proving
  // anything, so the test is skipped.
  if (!support::kAllocatorStatistics)
    GTEST_SKIP() << "allocations are counted through the sanitizers";
  struct Read {
    std::string op;
    std::function<bool(const Reader&)> read;
    // What the result holds a record: the records of a map, or a record's own list.
    size_t per_record;
    // How many records the small and the large host give.
    size_t small_records, large_records;
  };
  // The last three have 1 per record: a map node for each device, or the option list of each
  // mount. For the others the whole list is one block, so 200 interfaces may cost no more than 2.
  const std::vector<Read> reads = {
      {"CPUTimes", [](const Reader& r) { return r.CPUTimes(false, kNoDeadline).has_value(); }, 0, 1,
       1},
      {"PerCPUTimes", [](const Reader& r) { return r.CPUTimes(true, kNoDeadline).has_value(); }, 0,
       4, 64},
      {"LoadAverage", [](const Reader& r) { return r.LoadAverage(kNoDeadline).has_value(); }, 0, 0,
       0},
      {"ProcessCounts", [](const Reader& r) { return r.ProcessCounts(kNoDeadline).has_value(); }, 0,
       0, 0},
      {"PhysicalCores", [](const Reader& r) { return r.PhysicalCores(kNoDeadline).has_value(); }, 0,
       4, 64},
      {"VirtualMemory", [](const Reader& r) { return r.VirtualMemory(kNoDeadline).has_value(); }, 0,
       0, 0},
      {"SwapMemory", [](const Reader& r) { return r.SwapMemory(kNoDeadline).has_value(); }, 0, 0,
       0},
      {"NetIOCounters",
       [](const Reader& r) { return r.NetIOCounters(false, kNoDeadline).has_value(); }, 0, 2, 200},
      {"PerInterface",
       [](const Reader& r) { return r.NetIOCounters(true, kNoDeadline).has_value(); }, 0, 2, 200},
      {"IOCounters", [](const Reader& r) { return r.IOCounters(kNoDeadline).has_value(); }, 1, 2,
       100},
      {"Partitions", [](const Reader& r) { return r.Partitions(false, kNoDeadline).has_value(); },
       1, 2, 100},
      {"AllPartitions", [](const Reader& r) { return r.Partitions(true, kNoDeadline).has_value(); },
       1, 2, 100},
  };
  Tree small, large;
  WriteHost(small, 4, 2, 2);
  WriteHost(large, 64, 200, 100);
  // Kept for the whole loop, as a new reader for each read would start without a buffer and never
  // be warm.
  auto small_reader = small.Reader();
  auto large_reader = large.Reader();
  // The few allocations of a read whatever its file's length: the result's own list.
  constexpr size_t kFew = 2;
  for (const Read& r : reads) {
    size_t got[2] = {};
    int i = 0;
    for (const Reader* reader : {small_reader.get(), large_reader.get()}) {
      // The first read makes the reader's buffer and grows it to the file.
      ASSERT_TRUE(r.read(*reader)) << r.op;
      // The second run of the same operation is the one measured.
      got[i++] = AllocationsOf([&] { EXPECT_TRUE(r.read(*reader)) << r.op; });
    }
    // An upper bound and not an exact count: IOCounters may make 2 + 1 * 2 = 4 allocations here
    // and 2 + 1 * 100 = 102 on the large host, PerCPUTimes 2 on both.
    EXPECT_LE(got[0], kFew + r.per_record * r.small_records) << r.op;
    EXPECT_LE(got[1], kFew + r.per_record * r.large_records)
        << r.op << ": " << got[0] << " allocations for the small host, " << got[1]
        << " for the large one";
  }
}

}  // namespace
}  // namespace zelk::pkg::hoststat
