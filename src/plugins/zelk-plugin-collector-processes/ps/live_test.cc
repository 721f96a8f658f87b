// The readers on this machine, against what `ps` reports of the same processes. The test starts
// and ends its own processes by their pids.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/hoststat/linux.h"
#include "plugins/zelk-plugin-collector-processes/ps/ps.h"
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

  auto cache = ProcCache::New(hoststat::NewLinuxReader(hoststat::Roots::FromEnvironment()));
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
