// The process readers, the cache and the cleaning, on fixture process tables (a HOST_PROC-style
// tree read by the Linux reader) and on the scripted reader where a read must hang.
#include "plugins/zelk-plugin-collector-processes/ps/ps.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/hoststat/linux.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-processes/ps/linux_fetcher.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/support/allocations.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::processes::ps {
namespace {

namespace hs = pkg::hoststat;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::hoststat::FakeReader;
using testing::hoststat::Op;

const int64_t kTick = ::sysconf(_SC_CLK_TCK);
const int64_t kPage = ::sysconf(_SC_PAGESIZE);
constexpr int64_t kBoot = 1700000000;

// A process table below a temporary folder: <tmp>/proc and <tmp>/etc/passwd.
class Table {
 public:
  Table() {
    dir_.Mkdir("proc");
    dir_.Mkdir("etc");
    dir_.Write("proc/stat", "cpu 1 2 3 4 5 6 7 8 0 0\nbtime " + std::to_string(kBoot) + "\n");
    // 1000 pages of memory in all.
    dir_.Write("proc/meminfo", "MemTotal: " + std::to_string(kPage * 1000 / 1024) +
                                   " kB\nMemFree: 0 kB\nBuffers: 0 kB\nCached: 0 kB\n");
    dir_.Write("etc/passwd", "root:x:0:0::/:/bin/sh\nalice:x:1001:1001::/:/bin/sh\n");
  }
  struct Proc {
    int pid;
    int ppid = 1;
    std::string name = "app";
    int uid = 0;
    std::vector<std::string> cmdline = {"/bin/app"};
    int64_t start_ticks = 100;
    int64_t cpu_ticks = 0;
    int64_t rss_pages = 10;
  };
  void Put(const Proc& p) {
    const std::string d = "proc/" + std::to_string(p.pid);
    dir_.Mkdir(d);
    dir_.Write(d + "/stat",
               fmt::format("{} ({}) S {} 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 {} 1000 "
                           "{} 0 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                           p.pid, p.name, p.ppid, p.cpu_ticks, p.start_ticks, p.rss_pages));
    dir_.Write(d + "/status", fmt::format("Name:\t{}\nPPid:\t{}\nUid:\t{}\t{}\t{}\t{}\n", p.name,
                                          p.ppid, p.uid, p.uid, p.uid, p.uid));
    dir_.Write(d + "/comm", p.name + "\n");
    std::string cmd;
    for (const auto& a : p.cmdline) cmd += a + std::string(1, '\0');
    dir_.Write(d + "/cmdline", cmd);
  }
  void Remove(int pid) { std::filesystem::remove_all(dir_.File("proc/" + std::to_string(pid))); }
  void MkdirOnly(int pid) { dir_.Mkdir("proc/" + std::to_string(pid)); }
  std::string Proc() const { return dir_.File("proc"); }
  std::shared_ptr<hs::Reader> Reader() const {
    return hs::NewLinuxReader(hs::Roots{.proc = dir_.File("proc"),
                                        .sys = dir_.File("sys"),
                                        .etc = dir_.File("etc"),
                                        .dev = dir_.File("dev")});
  }

 private:
  testing::support::TempDir dir_;
};

std::map<int32_t, Process> ByPid(const ProcessesList& list) {
  std::map<int32_t, Process> out;
  for (const auto& p : list) out[p.PID] = p;
  return out;
}

TEST(FetchProcesses, ReadsEveryProcessOfTheTableWithItsAttributes) {
  Table t;
  t.Put({.pid = 1, .ppid = 0, .name = "init", .cmdline = {"/sbin/init", "", "splash"}});
  t.Put({.pid = 2, .ppid = 0, .name = "kthreadd", .cmdline = {}});
  t.Put({.pid = 300,
         .name = "a-very-long-nam",  // cut by the kernel at 15
         .uid = 1001,
         .cmdline = {"/opt/bin/a-very-long-name-indeed", "--password=hunter2"},
         .start_ticks = kTick * 5,
         .rss_pages = 250});
  t.Put({.pid = 301, .name = "orphan-user", .uid = 4242});  // no user entry: skipped
  t.MkdirOnly(302);                                         // gone between listing and reading
  auto log = pkg::log::CaptureForTest();
  auto cache = ProcCache::New(t.Reader());

  Fetched got = FetchProcesses(cache, {}, DefaultCommandRegex(), 10);
  ASSERT_FALSE(got.error) << got.error->Text();
  auto procs = ByPid(got.processes);
  ASSERT_EQ(procs.size(), 3u);

  EXPECT_EQ(procs[1].Name, "init");
  EXPECT_EQ(procs[1].Command, "/sbin/init splash");
  EXPECT_EQ(procs[1].User, "root");
  EXPECT_EQ(procs[1].PPID, 0);
  EXPECT_EQ(procs[1].Count, 1);
  EXPECT_EQ(procs[2].Command, "kthreadd");  // a kernel thread is its name

  const Process& p = procs[300];
  EXPECT_EQ(p.Name, "a-very-long-name-indeed");
  EXPECT_EQ(p.NameLower, "a-very-long-name-indeed");
  EXPECT_EQ(p.User, "alice");
  EXPECT_EQ(p.PPID, 1);
  EXPECT_EQ(p.Command, "/opt/bin/a-very-long-name-indeed --password=*****");
  EXPECT_DOUBLE_EQ(p.Memory, 25.0);
  EXPECT_EQ(p.CPU, 0);  // the first reading only records its starting point
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_NEAR(static_cast<double>(p.Uptime), static_cast<double>(now_ms - (kBoot + 5) * 1000),
              2000);

  auto skipped = log->WithMessage("Cannot read process, skipping...");
  std::set<int64_t> pids;
  for (const auto& r : skipped) {
    pids.insert(r.fields.at("pid").AsInt());
    EXPECT_EQ(r.level, pkg::log::Level::kInfo);
  }
  EXPECT_EQ(pids, (std::set<int64_t>{301, 302}));
  EXPECT_EQ(cache->CurrentSize(), 3u);
}

// The same process read twice, and a pid that names a new process the second time.
void CachedAttributesStay(Table& t, const std::shared_ptr<ProcCache>& cache) {
  auto first = ByPid(FetchProcesses(cache, {}, nullptr, 2).processes);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[10].Command, "/bin/app --first");

  // The same process changes its command line and grows; pid 11 now belongs to a new process.
  t.Put({.pid = 10,
         .ppid = 77,
         .name = "renamed",
         .uid = 1001,
         .cmdline = {"/bin/app", "--second"},
         .cpu_ticks = kTick * 1000,
         .rss_pages = 500});
  t.Put({.pid = 11, .name = "new", .cmdline = {"/bin/new"}, .start_ticks = 900});
  auto second = ByPid(FetchProcesses(cache, {}, nullptr, 2).processes);
  ASSERT_EQ(second.size(), 2u);
  const Process& p = second[10];
  EXPECT_EQ(p.Command, "/bin/app --first");
  EXPECT_EQ(p.Name, "app");
  EXPECT_EQ(p.User, "root");
  EXPECT_EQ(p.PPID, 1);
  EXPECT_EQ(p.Uptime - first[10].Uptime < 60000, true);
  EXPECT_DOUBLE_EQ(p.Memory, 50.0);
  EXPECT_GT(p.CPU, 0);  // 1000 s of CPU since the first reading

  EXPECT_EQ(second[11].Name, "new");
  EXPECT_EQ(second[11].Command, "/bin/new");
  EXPECT_EQ(second[11].CPU, 0);

  // A pid that a collection did not see drops out of the cache.
  t.Remove(11);
  EXPECT_EQ(FetchProcesses(cache, {}, nullptr, 2).processes.size(), 1u);
  EXPECT_EQ(cache->CurrentSize(), 1u);
}

// Through the reader alone, and with the stat files kept open from one collection to the next
// (rewritten in place, as the kernel's are, so a kept descriptor sees the new text).
TEST(FetchProcesses, CachedAttributesStayWhileMemoryAndCPUAreReadAgain) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "stat files kept open" : "stat files opened for each reading");
    Table t;
    t.Put({.pid = 10, .cmdline = {"/bin/app", "--first"}, .cpu_ticks = 0, .rss_pages = 10});
    t.Put({.pid = 11, .name = "old", .cmdline = {"/bin/old"}, .start_ticks = 500});
    auto cache = ProcCache::New(
        t.Reader(), kept ? KeptStatFiles{.proc = t.Proc(), .limit = 100} : KeptStatFiles{});
    CachedAttributesStay(t, cache);
    EXPECT_EQ(cache->KeptFiles(), kept ? 1u : 0u);
  }
}

// A process read in an earlier collection costs one read of its stat file: creation time (to
// tell a reused pid), memory and CPU all come from it.
TEST(FetchProcesses, AWarmHitReadsOneFile) {
  auto fake = std::make_shared<FakeReader>();
  fake->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1 << 20});
  fake->pids.Set(std::vector<int32_t>{5, 6});
  for (int32_t pid : {5, 6}) {
    fake->AddProcess(hs::ProcessStat{.pid = pid, .comm = "p", .ppid = 1, .start_ticks = 7}, {"p"},
                     0, "root");
  }
  auto cache = ProcCache::New(fake);
  ASSERT_EQ(FetchProcesses(cache, {}, nullptr, 1).processes.size(), 2u);
  const size_t before = fake->TotalCalls();
  const size_t stats = fake->Calls(testing::hoststat::Op::kProcStat);
  ASSERT_EQ(FetchProcesses(cache, {}, nullptr, 1).processes.size(), 2u);
  EXPECT_EQ(fake->Calls(testing::hoststat::Op::kProcStat) - stats, 2u);
  EXPECT_EQ(fake->TotalCalls() - before, 3u);  // the listing, then one stat read per process
}

using testing::support::AllocatedBytes;
using testing::support::InstallAllocationHooks;
using testing::support::kAllocatorStatistics;

// Allocations made outside the scripted reader's own calls (its call log and answers are the
// test's, not the cache's), on every thread.
std::atomic<size_t> g_allocations{0};
thread_local int t_in_reader = 0;
void CountAllocation(const volatile void* /*p*/, size_t /*size*/) {
  if (t_in_reader == 0) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void IgnoreFree(const volatile void* /*p*/) {}

class UncountedReader final : public FakeReader {
 public:
  Result<std::vector<int32_t>> Pids(hs::Deadline d) const override {
    Scope s;
    return FakeReader::Pids(d);
  }
  Result<hs::ProcessStat> ProcStat(int32_t pid, hs::Deadline d) const override {
    Scope s;
    return FakeReader::ProcStat(pid, d);
  }

 private:
  struct Scope {
    Scope() { ++t_in_reader; }
    ~Scope() { --t_in_reader; }
  };
};

// A warm collection of n scripted processes with long command lines of their own (none fits a
// string's inline buffer): the stat reads it makes through the reader, the stat files it opens
// and the allocations it needs, the fewest of a few runs (the readers' threads are started once
// and parked afterwards). With `kept`, the cache keeps the processes' stat files open: files of
// a temporary table that say what the scripted reader says, their CPU times rewritten before
// each run, so each process's CPU figure shows its file was read again.
struct WarmCost {
  size_t stat_reads;
  size_t opens;
  size_t allocations;
};
WarmCost WarmCollection(int n, bool kept) {
  auto fake = std::make_shared<UncountedReader>();
  fake->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1 << 30});
  testing::support::TempDir dir;
  auto stat_line = [](int pid, int64_t cpu_ticks) {
    return fmt::format("{} (worker) S 1 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 0 1000 {} 0\n", pid,
                       cpu_ticks, 4096 / kPage);
  };
  std::vector<int32_t> pids;
  for (int pid = 100; pid < 100 + n; ++pid) {
    pids.push_back(pid);
    fake->AddProcess(hs::ProcessStat{.pid = pid, .comm = "worker", .ppid = 1, .rss = 4096},
                     {"/usr/lib/service/bin/worker", "--instance=" + std::to_string(pid),
                      "--config=/etc/service/worker.conf"},
                     1001, "service-account");
    dir.Mkdir("proc/" + std::to_string(pid));
    dir.Write(fmt::format("proc/{}/stat", pid), stat_line(pid, 0));
  }
  fake->pids.Set(pids);
  std::atomic<size_t> opens{0};
  KeptStatFiles files;
  if (kept) {
    files = KeptStatFiles{
        .proc = dir.File("proc"), .limit = 100000, .open = [&opens](const std::string& path) {
          opens.fetch_add(1, std::memory_order_relaxed);
          return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }};
  }
  auto cache = ProcCache::New(fake, std::move(files));
  EXPECT_EQ(FetchProcesses(cache, {}, DefaultCommandRegex(), 4).processes.size(),
            static_cast<size_t>(n));
  EXPECT_EQ(cache->KeptFiles(), kept ? static_cast<size_t>(n) : 0u);
  WarmCost cost{.stat_reads = SIZE_MAX, .opens = SIZE_MAX, .allocations = SIZE_MAX};
  for (int run = 1; run <= 3; ++run) {
    for (int pid = 100; pid < 100 + n; ++pid) {
      dir.Write(fmt::format("proc/{}/stat", pid), stat_line(pid, kTick * 10 * run));
    }
    const size_t stats = fake->Calls(Op::kProcStat);
    const size_t total = fake->TotalCalls();
    const size_t opened = opens.load();
    g_allocations = 0;
    Fetched got = FetchProcesses(cache, {}, DefaultCommandRegex(), 4);
    const size_t allocations = g_allocations.load();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.processes.size(), static_cast<size_t>(n));
    EXPECT_EQ(fake->TotalCalls() - total, fake->Calls(Op::kProcStat) - stats + 1)
        << "a warm collection reads only the listing and stat files";
    if (kept) {
      for (const Process& p : got.processes) EXPECT_GT(p.CPU, 0) << "pid " << p.PID;
    }
    cost.stat_reads = std::min(cost.stat_reads, fake->Calls(Op::kProcStat) - stats);
    cost.opens = std::min(cost.opens, opens.load() - opened);
    cost.allocations = std::min(cost.allocations, allocations);
  }
  return cost;
}

TEST(FetchProcesses, AWarmCollectionReadsEachStatFileOnceAndAllocatesNothingPerProcess) {
  if (!kAllocatorStatistics) GTEST_SKIP() << "allocations are counted through the sanitizers";
  ASSERT_TRUE(InstallAllocationHooks(CountAllocation, IgnoreFree));
  // At the daemon's level: a test before this one that captured the log left it at trace, where
  // every process read writes its own entry.
  pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "stat files kept open" : "stat files opened for each reading");
    const WarmCost few = WarmCollection(40, kept);
    const WarmCost many = WarmCollection(640, kept);
    // Through the reader, one stat read a process; kept open, none through the reader and no
    // open: each kept file is read again in place.
    EXPECT_EQ(few.stat_reads, kept ? 0u : 40u);
    EXPECT_EQ(many.stat_reads, kept ? 0u : 640u);
    EXPECT_EQ(many.opens, 0u);
    // What a collection allocates is its own (the slots, the readers' jobs), the same for 40
    // processes as for 640.
    EXPECT_LE(many.allocations, few.allocations + 8)
        << few.allocations << " allocations for 40 processes, " << many.allocations << " for 640";
  }
}

// The bytes the cache holds for n processes of the fixture table, each with a command line of
// its own and one user shared by all.
size_t CacheBytes(int n) {
  Table t;
  for (int pid = 100; pid < 100 + n; ++pid) {
    t.Put({.pid = pid,
           .name = "worker",
           .uid = 1001,
           .cmdline = {"/usr/lib/service/bin/worker", "--instance=" + std::to_string(pid),
                       "--config=/etc/service/worker.conf"}});
  }
  auto reader = t.Reader();
  auto cache = ProcCache::New(reader);
  // The reader's own state (the boot time, read once) before the measure.
  (void)reader->ProcStat(100, hs::kNoDeadline);
  const size_t before = AllocatedBytes();
  EXPECT_EQ(FetchProcesses(cache, {}, nullptr, 4).processes.size(), static_cast<size_t>(n));
  EXPECT_EQ(cache->CurrentSize(), static_cast<size_t>(n));
  const size_t after = AllocatedBytes();
  return after > before ? after - before : 0;
}

TEST(ProcCache, APerProcessRecordTakesAFewHundredBytes) {
  if (!kAllocatorStatistics) GTEST_SKIP() << "bytes are counted through the sanitizers";
  const size_t few = CacheBytes(50);
  const size_t many = CacheBytes(1050);
  const double per_process = static_cast<double>(many - std::min(many, few)) / 1000;
  EXPECT_GT(per_process, 0);
  // A record, its map entry and its own command line; the user name and the name are shared.
  EXPECT_LT(per_process, 400) << few << " bytes for 50 processes, " << many << " for 1050";
}

TEST(ProcCache, ProcessesShareTheirTextsAndTextsNoProcessHoldsAreForgotten) {
  auto fake = std::make_shared<FakeReader>();
  fake->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1 << 20});
  std::vector<int32_t> pids;
  for (int32_t pid = 1; pid <= 30; ++pid) {
    pids.push_back(pid);
    fake->AddProcess(hs::ProcessStat{.pid = pid, .comm = "sleep", .ppid = 1}, {"sleep", "86400"},
                     pid <= 20 ? 0 : 1001, pid <= 20 ? "root" : "alice");
  }
  fake->pids.Set(pids);
  auto cache = ProcCache::New(fake);
  Fetched got = FetchProcesses(cache, {}, nullptr, 3);
  ASSERT_EQ(got.processes.size(), 30u);
  // "sleep" (name and lower-case name), "sleep 86400", "root", "alice".
  EXPECT_EQ(cache->TextsSize(), 4u);
  auto procs = ByPid(got.processes);
  EXPECT_EQ(procs[1].Command, "sleep 86400");
  EXPECT_EQ(procs[21].User, "alice");
  EXPECT_EQ(&procs[1].Command.str(), &procs[2].Command.str());

  // alice's processes end; her name goes once no record holds it.
  fake->pids.Set(std::vector<int32_t>(pids.begin(), pids.begin() + 20));
  got = {};
  procs.clear();
  ASSERT_EQ(FetchProcesses(cache, {}, nullptr, 3).processes.size(), 20u);
  EXPECT_EQ(cache->CurrentSize(), 20u);
  EXPECT_EQ(cache->TextsSize(), 3u);
}

TEST(FetchProcesses, ListingFailureGivesNoProcessesAndTheError) {
  auto fake = std::make_shared<FakeReader>();
  fake->pids.Set(Fail("open /proc: permission denied"));
  Fetched got = FetchProcesses(ProcCache::New(fake), {}, nullptr, 10);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "open /proc: permission denied");
  EXPECT_TRUE(got.processes.empty());
}

std::shared_ptr<FakeReader> FakeTable(int n) {
  auto fake = std::make_shared<FakeReader>();
  std::vector<int32_t> pids;
  for (int pid = 1; pid <= n; ++pid) {
    pids.push_back(pid);
    fake->AddProcess(hs::ProcessStat{.pid = pid, .comm = "p" + std::to_string(pid), .ppid = 1},
                     {"p"}, 0, "root");
  }
  fake->pids.Set(pids);
  return fake;
}

TEST(FetchProcesses, SpreadsTheIdentifiersOverAtMostWorkersReaders) {
  struct Case {
    int n;
    int workers;
    std::set<std::string> first_pids;  // where each reader starts
  };
  for (const Case& c :
       {Case{25, 10, {"1", "4", "7", "10", "13", "16", "19", "22", "25"}},
        Case{5, 10, {"1", "2", "3", "4", "5"}}, Case{25, 0, {"1"}}, Case{25, -1, {"1"}}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " pids, workers " << c.workers);
    auto fake = FakeTable(c.n);
    fake->Stall(Op::kProcStat);
    auto cache = ProcCache::New(fake);
    Fetched got;
    std::jthread run([&] { got = FetchProcesses(cache, {}, nullptr, c.workers); });
    // Every reader hangs on its first process: the calls so far are one per reader.
    ASSERT_TRUE(fake->WaitStalled(Op::kProcStat, c.first_pids.size(), 10s));
    std::set<std::string> seen;
    for (const auto& call : fake->CallsOf(Op::kProcStat)) seen.insert(call.key);
    EXPECT_EQ(seen, c.first_pids);
    fake->ReleaseAll();
    run.join();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.processes.size(), static_cast<size_t>(c.n));
  }
  EXPECT_EQ(ChunkSizes(25, 10), (std::vector<size_t>{3, 3, 3, 3, 3, 3, 3, 3, 1}));
  EXPECT_EQ(ChunkSizes(0, 10), std::vector<size_t>{});
}

TEST(FetchProcesses, DeadlineGivesAPartialListAndAStuckReadIsNotStartedAgain) {
  auto fake = FakeTable(5);
  // A command line read that hangs, as one on a process whose memory map is locked.
  fake->Stall(Op::kProcCmdline, "3");
  auto log = pkg::log::CaptureForTest();
  auto cache = ProcCache::New(fake);
  {
    auto [ctx, cancel] = pkg::sync::WithTimeout({}, 300ms);
    Fetched got = FetchProcesses(cache, ctx, DefaultCommandRegex(), 5);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Text(), "timeout collecting processes details");
    EXPECT_EQ(got.processes.size(), 4u);
    cancel();
  }
  ASSERT_EQ(fake->Stalled(Op::kProcCmdline), 1u);

  // The next collection skips pid 3 while its read still hangs, and finishes.
  auto [ctx, cancel] = pkg::sync::WithTimeout({}, 10s);
  Fetched again = FetchProcesses(cache, ctx, DefaultCommandRegex(), 5);
  EXPECT_FALSE(again.error) << again.error->Text();
  EXPECT_EQ(again.processes.size(), 4u);
  EXPECT_EQ(fake->Stalled(Op::kProcCmdline), 1u);         // no second reader hangs on it
  EXPECT_EQ(fake->CallsOf(Op::kProcCmdline).size(), 5u);  // 5 first reads, none again
  bool told = false;
  for (const auto& r : log->WithMessage("Cannot read process, skipping...")) {
    if (r.fields.at("pid").AsInt() == 3) told = true;
  }
  EXPECT_TRUE(told);

  fake->ReleaseAll();
  // Once the hung read came back the process is read again.
  ASSERT_TRUE(testing::support::Eventually(
      [&] { return FetchProcesses(cache, {}, nullptr, 5).processes.size() == 5; }, 10s));
}

// A reader whose collection gave up on it reads no further: the rest of its chunk would only
// fail on the ended context, a line each.
TEST(FetchProcesses, AReaderPastItsCollectionLeavesTheRestOfItsChunk) {
  auto fake = FakeTable(4);
  fake->Stall(Op::kProcCmdline, "2");
  auto log = pkg::log::CaptureForTest();
  pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
  auto cache = ProcCache::New(fake);
  {
    auto [ctx, cancel] = pkg::sync::WithTimeout({}, 300ms);
    Fetched got = FetchProcesses(cache, ctx, nullptr, 1);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.processes.size(), 1u);
    cancel();
  }
  ASSERT_EQ(fake->Stalled(Op::kProcCmdline), 1u);
  fake->ReleaseAll();
  const bool left = log->WaitForMessage(
      "The collection is over: the rest of the chunk is left unread", std::chrono::seconds(10));
  pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
  ASSERT_TRUE(left);
  for (const auto& r : log->WithMessage("Cannot read process, skipping...")) {
    EXPECT_LE(r.fields.at("pid").AsInt(), 2) << "pid " << r.fields.at("pid").AsInt();
  }
  EXPECT_EQ(log->WithMessage("The collection is over: the rest of the chunk is left unread")
                .at(0)
                .fields.at("unread")
                .AsInt(),
            2);
}

TEST(SanitizeCommand, MasksTheValuesAfterKeywords) {
  struct Case {
    std::string in;
    std::string out;
  };
  auto re = DefaultCommandRegex();
  for (const Case& c : std::vector<Case>{
           {"app --password=abc123", "app --password=*****"},
           {"app --password=\"abc123\"", "app --password=\"*****\""},
           {"app --PassWord='abc123'", "app --PassWord='*****'"},
           // The whole value, not the first run of word characters.
           {"app --password=abc-def", "app --password=*****"},
           {"app --token 's3cr3t' --api.key=x.y 600", "app --token '*****' --api.key=***** 600"},
           {"the monkey business", "the monkey *****"},
           {"db --credentials: a/b/c next", "db --credentials: ***** next"},
           {"app --verbose", "app --verbose"},
       }) {
    EXPECT_EQ(SanitizeCommand(*re, c.in), c.out) << c.in;
  }
  // A configured expression is used as given; the groups it lacks expand to nothing.
  RE2 two("(secret)(=)\\w+");
  EXPECT_EQ(SanitizeCommand(two, "x secret=abc y"), "x secret=***** y");
  RE2 none("[0-9]+");
  EXPECT_EQ(SanitizeCommand(none, "a 123 b 45"), "a ***** b *****");
}

TEST(LinuxFetcher, NameRulesForCutAndEmptyNames) {
  struct Case {
    std::string comm;
    std::string status;
    std::vector<std::string> cmdline;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"bash", "bash", {"-bash"}, "bash"},
           {"", "kworker/0:1", {}, "kworker/0:1"},
           {"abcdefghijklmno",
            "abcdefghijklmno",
            {"/x/abcdefghijklmnopqrst", "-v"},
            "abcdefghijklmnopqrst"},
           {"abcdefghijklmno", "abcdefghijklmno", {"python3", "/x/abcdefghijklmnop.py"}, "python3"},
           {"abcdefghijklmno", "abcdefghijklmno", {}, "abcdefghijklmno"},
       }) {
    auto fake = std::make_shared<FakeReader>();
    fake->proc_stat.Set("7", hs::ProcessStat{.pid = 7});
    fake->proc_comm.Set("7", c.comm);
    fake->proc_status.Set("7", hs::ProcessStatus{.name = c.status});
    fake->proc_cmdline.Set("7", c.cmdline);
    auto p = NewLinuxFetcher(fake, 7);
    ASSERT_TRUE(p);
    auto name = (*p)->NameWithContext({});
    ASSERT_TRUE(name) << name.error().Text();
    EXPECT_EQ(*name, c.want) << c.comm;
    // Read once and kept.
    fake->proc_comm.Set("7", "other");
    fake->proc_status.Set("7", hs::ProcessStatus{.name = "other"});
    EXPECT_EQ(*(*p)->NameWithContext({}), c.want);
  }
  auto fake = std::make_shared<FakeReader>();
  EXPECT_FALSE(NewLinuxFetcher(fake, 8));  // no such process
  fake->proc_stat.Set("8", hs::ProcessStat{.pid = 8});
  fake->virtual_memory.Set(Fail("open /proc/meminfo: permission denied"));
  EXPECT_FALSE(NewLinuxFetcher(fake, 8));
}

}  // namespace
}  // namespace zelk::plugins::processes::ps
