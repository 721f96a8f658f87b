// The readers on this machine, against what `ps` reports of the same processes. The test starts
// and ends its own processes by their pids.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/hoststat/linux.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-processes/ps/ps.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/process/children.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::processes::ps {
namespace {

using namespace std::chrono_literals;
namespace tp = testing::process;
namespace hoststat = pkg::hoststat;

struct PsRow {
  std::string comm;
  std::string user;
  int32_t ppid = 0;
  double pmem = 0;
  int64_t rss_kb = 0;
  int64_t etimes = 0;
};

// comm last: it may hold blanks.
std::map<int32_t, PsRow> PsRows() {
  std::map<int32_t, PsRow> out;
  auto r = tp::Run({"ps", "-e", "-o", "pid=,user:64=,ppid=,pmem=,rss=,etimes=,comm="});
  if (!r || r->status != 0) return out;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    int32_t pid = 0;
    PsRow row;
    if (!(f >> pid >> row.user >> row.ppid >> row.pmem >> row.rss_kb >> row.etimes)) continue;
    std::getline(f >> std::ws, row.comm);
    out[pid] = row;
  }
  return out;
}

std::string Cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FetchProcessesLive, AgreesWithPs) {
  testing::support::TempDir dir;
  // A program name longer than the kernel keeps.
  const std::string long_name = "abcdefghijklmnopqrst";
  std::filesystem::copy_file("/bin/sleep", dir.File(long_name));
  std::filesystem::permissions(dir.File(long_name), std::filesystem::perms::owner_all);
  auto longp = tp::Process::Spawn({dir.File(long_name), "600"}, {.search_path = false});
  ASSERT_TRUE(longp) << longp.error().Text();
  ASSERT_TRUE(testing::support::Eventually(
      [&] {
        return !Cmdline(longp->pid()).empty() &&
               Cmdline(longp->pid()).find(long_name) != std::string::npos;
      },
      10s));

  auto cache = ProcCache::New(hoststat::NewLinuxReader(hoststat::Roots::FromEnvironment()));
  const std::map<int32_t, PsRow> before = PsRows();
  Fetched got = FetchProcesses(cache, {}, DefaultCommandRegex(), 10);
  const std::map<int32_t, PsRow> after = PsRows();
  ASSERT_FALSE(got.error) << got.error->Text();
  std::map<int32_t, Process> mine;
  for (const auto& p : got.processes) mine[p.PID] = p;

  // Other programs run on this machine: a figure is compared where ps saw it the same before
  // and after the reading (a compiler grows by megabytes in a moment; a parent may end).
  size_t compared = 0;
  for (const auto& [pid, b] : before) {
    auto a = after.find(pid);
    if (a == after.end()) continue;
    SCOPED_TRACE(::testing::Message() << "pid " << pid << " " << a->second.comm);
    auto it = mine.find(pid);
    ASSERT_NE(it, mine.end());
    const Process& p = it->second;
    const PsRow& row = a->second;
    if (pid == longp->pid()) {
      EXPECT_EQ(p.Name, long_name);
    } else if (row.comm.size() < 15 && b.comm == row.comm) {
      EXPECT_EQ(p.Name, row.comm);
    }
    if (b.user == row.user) {
      EXPECT_EQ(p.User, row.user);
    }
    if (b.ppid == row.ppid) {
      EXPECT_EQ(p.PPID, row.ppid);
    }
    // ps shows one decimal: its resident size to the kilobyte tells a process whose memory
    // held still over the reading.
    if (b.rss_kb == row.rss_kb) {
      EXPECT_NEAR(p.Memory, row.pmem, 0.1);
    }
    // The reading lies between the two runs of ps, whose whole seconds are cut down. A process
    // started within ps's own run can get an elapsed time below zero, which ps prints wrapped
    // around (4123168607 s): such a row is not compared.
    constexpr int64_t kWrapped = int64_t{1} << 31;
    if (b.etimes <= row.etimes && row.etimes < kWrapped) {
      EXPECT_GE(p.Uptime, b.etimes * 1000 - 500);
      EXPECT_LE(p.Uptime, (row.etimes + 1) * 1000 + 500);
    }
    EXPECT_EQ(p.CPU, 0);
    ++compared;
  }
  EXPECT_GT(compared, 2u);
}

// User plus system clock ticks of `pid` so far, from its stat file; -1 when it cannot be read.
long long CPUTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return utime + stime;
}

// The reading's CPU figure of a busy worker agrees with the worker's own CPU time over the same
// wall time, whatever share of a CPU the machine leaves it.
TEST(FetchProcessesLive, CPUOfABusyWorker) {
  auto stress = tp::Process::Spawn({"stress-ng", "--cpu", "1", "--timeout", "120s", "--quiet"});
  ASSERT_TRUE(stress) << stress.error().Text();
  pid_t worker = -1;
  ASSERT_TRUE(testing::support::Eventually(
      [&] {
        auto kids = tp::ChildrenOf(stress->pid());
        if (kids.empty()) return false;
        worker = kids.front();
        return true;
      },
      20s));

  // As the daemon reads, with the stat files kept open: the second figure comes from a kept one.
  const auto roots = hoststat::Roots::FromEnvironment();
  auto cache = ProcCache::New(hoststat::NewLinuxReader(roots),
                              KeptStatFiles{.proc = roots.proc, .limit = DefaultKeptStatFiles()});
  auto cpu_of = [&](const Fetched& got) {
    for (const auto& p : got.processes) {
      if (p.PID == worker) return p.CPU;
    }
    return -1.0;
  };
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const long long ticks0 = CPUTicks(worker);
  const auto wall0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cpu_of(FetchProcesses(cache, {}, nullptr, 10)), 0);
  // A rate needs time to measure over: at least a second of the worker's own CPU time.
  ASSERT_TRUE(testing::support::Eventually(
      [&] { return CPUTicks(worker) - ticks0 >= static_cast<long long>(hz); }, 60s));
  const double got = cpu_of(FetchProcesses(cache, {}, nullptr, 10));
  const long long ticks1 = CPUTicks(worker);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double want = static_cast<double>(ticks1 - ticks0) / hz / wall * 100;
  EXPECT_NEAR(got, want, 15) << "the worker's own ticks: " << (ticks1 - ticks0) << " over " << wall
                             << " s";
  stress->Signal(SIGTERM);
  stress->Wait(20s);
}

// The pids whose <proc>/<pid>/stat this process holds open.
std::multiset<int> HeldStatFiles() {
  std::multiset<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    int pid = 0;
    int end = 0;
    if (!ec && std::sscanf(target.c_str(), "/proc/%d/stat%n", &pid, &end) == 1 &&
        static_cast<size_t>(end) == target.size()) {
      out.insert(pid);
    }
  }
  return out;
}

// Field 22 of the process's stat file: its start in clock ticks after boot.
uint64_t StartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22 && fields >> f; ++i) {
  }
  return std::stoull(f);
}

// Real processes listed and first read by the scripted reader, their stat files kept open from
// /proc: a process that ends is read through its path as without a kept file (and skipped, as it
// is gone), its descriptor closed; beyond the bound, processes are read through the reader; and
// a cache that goes closes what it kept.
TEST(FetchProcessesLive, KeptStatFilesFollowTheirProcessesUpToTheBound) {
  auto a = tp::Process::Spawn({"sleep", "600"});
  auto b = tp::Process::Spawn({"sleep", "600"});
  ASSERT_TRUE(a && b);
  const int32_t pa = a->pid(), pb = b->pid();
  // A child's stat file tells its start once it has run; the listing's pids are ascending.
  auto fake = std::make_shared<testing::hoststat::FakeReader>();
  fake->virtual_memory.Set(hoststat::VirtualMemoryStat{.total = 1 << 30});
  fake->pids.Set(std::vector<int32_t>{std::min(pa, pb), std::max(pa, pb)});
  for (int32_t pid : {pa, pb}) {
    fake->AddProcess(hoststat::ProcessStat{.pid = pid,
                                           .comm = "sleep",
                                           .ppid = static_cast<int32_t>(::getpid()),
                                           .start_ticks = StartTicks(pid)},
                     {"sleep", "600"}, 0, "root");
  }
  ASSERT_TRUE(HeldStatFiles().empty());
  {
    auto cache = ProcCache::New(fake, KeptStatFiles{.proc = "/proc", .limit = 10});
    ASSERT_EQ(FetchProcesses(cache, {}, nullptr, 2).processes.size(), 2u);
    EXPECT_EQ(HeldStatFiles(), (std::multiset<int>{pa, pb}));
    EXPECT_EQ(cache->KeptFiles(), 2u);

    // a ends while it is still listed: its kept file fails, and its path (the scripted reader
    // now has no such process) tells it is gone.
    a->Signal(SIGKILL);
    ASSERT_TRUE(a->Wait(20s));
    fake->proc_stat.Remove(std::to_string(pa));
    auto log = pkg::log::CaptureForTest();
    const size_t stats = fake->Calls(testing::hoststat::Op::kProcStat);
    Fetched got = FetchProcesses(cache, {}, nullptr, 2);
    ASSERT_EQ(got.processes.size(), 1u);
    EXPECT_EQ(got.processes[0].PID, pb);
    EXPECT_EQ(fake->Calls(testing::hoststat::Op::kProcStat) - stats, 1u) << "a's path only";
    auto skipped = log->WithMessage("Cannot read process, skipping...");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields.at("pid").AsInt(), pa);
    EXPECT_EQ(HeldStatFiles(), (std::multiset<int>{pb}));
    EXPECT_EQ(cache->KeptFiles(), 1u);
  }
  // The last reader to let go of the cache may be a collection's reader thread, a moment after
  // the collection returned.
  EXPECT_TRUE(testing::support::Eventually([] { return HeldStatFiles().empty(); }, 10s))
      << "the cache closes its files when it goes";

  // Room for one kept file: the other process is read through the reader every time.
  auto c = tp::Process::Spawn({"sleep", "600"});
  ASSERT_TRUE(c);
  const int32_t pc = c->pid();
  fake->AddProcess(hoststat::ProcessStat{.pid = pc, .comm = "sleep", .start_ticks = StartTicks(pc)},
                   {"sleep", "600"}, 0, "root");
  fake->pids.Set(std::vector<int32_t>{std::min(pb, pc), std::max(pb, pc)});
  auto cache = ProcCache::New(fake, KeptStatFiles{.proc = "/proc", .limit = 1});
  ASSERT_EQ(FetchProcesses(cache, {}, nullptr, 1).processes.size(), 2u);
  EXPECT_EQ(HeldStatFiles().size(), 1u);
  const size_t stats = fake->Calls(testing::hoststat::Op::kProcStat);
  ASSERT_EQ(FetchProcesses(cache, {}, nullptr, 1).processes.size(), 2u);
  EXPECT_EQ(fake->Calls(testing::hoststat::Op::kProcStat) - stats, 1u);
  EXPECT_EQ(cache->KeptFiles(), 1u);
  EXPECT_EQ(HeldStatFiles().size(), 1u);
  b->Signal(SIGKILL);
  c->Signal(SIGKILL);
  b->Wait(20s);
  c->Wait(20s);
}

TEST(FetchProcessesLive, SecretsOfACommandLineAreMasked) {
  auto p = tp::Process::Spawn(
      {"bash", "-c",
       "exec -a \"app --password=abc-def --token 's3cr3t' --api.key=x.y\" sleep 600"});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(
      testing::support::Eventually([&] { return Cmdline(p->pid()).starts_with("app "); }, 10s));
  auto reader = hoststat::NewLinuxReader(hoststat::Roots::FromEnvironment());
  auto find = [&](const Fetched& got) {
    for (const auto& q : got.processes) {
      if (q.PID == p->pid()) return q.Command.str();
    }
    return std::string("<missing>");
  };
  auto command = [&](std::shared_ptr<const RE2> re) {
    return find(FetchProcesses(ProcCache::New(reader), {}, re, 4));
  };
  // The daemon's own cache over the host's reader.
  EXPECT_EQ(find(FetchProcesses({}, DefaultCommandRegex(), 10)),
            "app --password=***** --token '*****' --api.key=***** 600");
  EXPECT_EQ(command(DefaultCommandRegex()),
            "app --password=***** --token '*****' --api.key=***** 600");
  EXPECT_EQ(command(nullptr), "app --password=abc-def --token 's3cr3t' --api.key=x.y 600");
}

}  // namespace
}  // namespace zelk::plugins::processes::ps
