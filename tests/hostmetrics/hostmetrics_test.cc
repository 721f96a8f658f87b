// The examples' host metrics task through the built daemon and client: no plugin file, the
// default trust level, the compiled-in collector and file publisher.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"
#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::hostmetrics {
namespace {

using namespace std::chrono_literals;
namespace daemon = ::zelk::testing::daemon;
namespace process = ::zelk::testing::process;
using ::zelk::testing::support::TempDir;
using WallClock = std::chrono::system_clock;

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The examples' host metrics task, writing into `out` every `interval` instead.
Result<std::string> ExampleTask(const std::string& out, std::string_view interval) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/host-metrics-file.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string manifest = text.str();
  const std::string example_out = "/var/log/Quorvel/Zelk/host-metrics.json";
  if (manifest.find(example_out) == std::string::npos) {
    return Failf("the example's output file is not {}", example_out);
  }
  // The search goes on after each replacement: a folder whose path holds the example's would
  // otherwise be replaced again and again.
  for (size_t at = 0; (at = manifest.find(example_out, at)) != std::string::npos;
       at += out.size()) {
    manifest.replace(at, example_out.size(), out);
  }
  const std::string example_interval = "  interval: 10s\n";
  const size_t at = manifest.find(example_interval);
  if (at == std::string::npos) return Fail("the example does not fire every 10 s");
  manifest.replace(at, example_interval.size(), fmt::format("  interval: {}\n", interval));
  return manifest;
}

TEST(HostMetricsTest, TheExampleTaskRunsOnTheCompiledInPluginsAndGrowsItsFile) {
  TempDir dir;
  // The default trust level needs a keyring; an empty one trusts no plugin file, and none is
  // needed.
  const std::string keyring = dir.Write("tolzelk.gpg", "");
  std::vector<std::string> args = daemon::Args(ZELK_TOLZELKD_PATH, dir.path());
  daemon::SetFlag(args, "--plugin-trust", "1");
  daemon::SetFlag(args, "--keyring-paths", keyring);
  daemon::Daemon d(args, dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();

  const std::string out = dir.File("host-metrics.json");
  auto manifest = ExampleTask(out, "10s");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  const std::string task_file = dir.Write("task.yaml", *manifest);

  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  EXPECT_NE(created->out.find("Task created"), std::string::npos) << created->out;
  EXPECT_NE(created->out.find("State: Running"), std::string::npos) << created->out;

  auto plugins = nlohmann::json::parse(d.Do("GET", "/v3/plugins").body, nullptr, false);
  ASSERT_TRUE(plugins.is_array()) << plugins;
  std::set<std::string> listed;
  for (const auto& p : plugins) {
    if (p.value("runtime", "") == "embedded") {
      listed.insert(p.value("name", "") + " " + p.value("version", ""));
    }
  }
  EXPECT_TRUE(listed.contains("nvsystem 59.3.3")) << plugins;
  EXPECT_TRUE(listed.contains("file 16.1.8")) << plugins;

  // One line per firing, every 10 s: two lines show that it goes on.
  ASSERT_TRUE(testing::support::Eventually([&] { return FileLines(out).size() >= 2; },
                                           std::chrono::seconds(90)))
      << FileLines(out).size() << " lines\n"
      << d.Log();
  for (const std::string& line : FileLines(out)) {
    auto batch = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(batch.is_array() && !batch.empty()) << line;
    std::set<std::string> families;
    for (const auto& m : batch) {
      const std::string ns = m.dump();
      for (const char* family :
           {"/system/cpu/", "/system/load/", "/system/mem/", "/system/swap/", "/system/net/"}) {
        if (ns.find(family) != std::string::npos) families.insert(family);
      }
    }
    EXPECT_EQ(families.size(), 5u) << line;
  }
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

// One reading of /proc/stat by the test, with the time it was taken at.
struct Stat {
  WallClock::time_point at;
  int64_t procs_running = -1;
  // The "cpu" line: user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice.
  std::array<double, 10> cpu{};
};

Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "cpu") {
      for (double& v : s.cpu) words >> v;
    } else if (key == "procs_running") {
      words >> s.procs_running;
    }
  }
  s.at = WallClock::now();
  return s;
}

// Reads /proc/stat every 2 ms into `readings` and calls `step` every 50 ms, until `step` says
// the test has seen enough (true) or `timeout` passed (false). Everything runs on the calling
// thread: while the daemon collects, the test has at most this one thread that may be running,
// and counted in the host's run queue.
bool Observe(std::vector<Stat>& readings, const std::function<bool()>& step,
             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto next_step = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    readings.push_back(ReadStat());
    if (std::chrono::steady_clock::now() >= next_step) {
      if (step()) return true;
      next_step = std::chrono::steady_clock::now() + 50ms;
    }
    std::this_thread::sleep_for(2ms);  // the pace of the readings, not a wait for anything
  }
  return false;
}

// The last reading taken at or before `t`, the first one at or after it, and the nearest one.
const Stat* LastBefore(const std::vector<Stat>& readings, WallClock::time_point t) {
  const Stat* out = nullptr;
  for (const Stat& r : readings) {
    if (r.at <= t) out = &r;
  }
  return out;
}

const Stat* FirstAfter(const std::vector<Stat>& readings, WallClock::time_point t) {
  for (const Stat& r : readings) {
    if (r.at >= t) return &r;
  }
  return nullptr;
}

const Stat* Nearest(const std::vector<Stat>& readings, WallClock::time_point t) {
  const Stat* out = nullptr;
  for (const Stat& r : readings) {
    if (out == nullptr || std::chrono::abs(r.at - t) < std::chrono::abs(out->at - t)) out = &r;
  }
  return out;
}

// One firing as the file publisher wrote it: each metric's value and time by namespace, and the
// first and the last time of any of them.
struct Firing {
  std::map<std::string, std::pair<double, WallClock::time_point>> metrics;
  WallClock::time_point first = WallClock::time_point::max();
  WallClock::time_point last = WallClock::time_point::min();
};

Result<std::vector<Firing>> Firings(const std::string& path) {
  std::vector<Firing> out;
  for (const std::string& line : FileLines(path)) {
    auto batch = nlohmann::json::parse(line, nullptr, false);
    if (!batch.is_array()) return Failf("not a JSON array: {}", line);
    Firing f;
    for (const auto& m : batch) {
      if (!m.contains("data") || !m["data"].is_number()) continue;
      auto at = pkg::timefmt::ParseRFC3339Nano(m.value("timestamp", ""));
      if (!at) return Unexpected(at.error());
      const auto t = std::chrono::time_point_cast<WallClock::duration>(*at);
      f.metrics[m.value("namespace", "")] = {m["data"].get<double>(), t};
      f.first = std::min(f.first, t);
      f.last = std::max(f.last, t);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// A daemon as the README starts it, with tasks made by the client from manifests.
class HostFiguresTest : public ::testing::Test {
 protected:
  void StartDaemon(std::vector<std::string> more = {}) {
    daemon_.emplace(daemon::Args(ZELK_TOLZELKD_PATH, dir_.path(), std::move(more)),
                    dir_.File("z.sock"));
    ASSERT_TRUE(daemon_->Started()) << daemon_->Log();
  }

  void CreateTask(const std::string& name, const std::string& manifest) {
    auto created = daemon_->Client(ZELK_TOLZELK_PATH,
                                   {"task", "create", "-t", dir_.Write(name + ".yaml", manifest)});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << created->out << daemon_->Log();
  }

  // A task of nvsystem's `metrics` every `interval`, into the file `out`.
  static std::string Task(std::string_view interval, const std::vector<std::string>& metrics,
                          const std::string& out) {
    std::string text = fmt::format(
        "---\nversion: 2\nschedule:\n  type: simple\n  interval: {}\nplugins:\n"
        "  - plugin_name: nvsystem\n    config: {{}}\n    metrics:\n",
        interval);
    for (const std::string& m : metrics) text += "      - " + m + "\n";
    text += fmt::format(
        "    publish:\n      - plugin_name: file\n        config:\n          file: {}\n", out);
    return text;
  }

  TempDir dir_;
  std::optional<daemon::Daemon> daemon_;
};

// The run queue the daemon reports holds what runs on the host, and none of the threads the
// collection itself starts for its families and their readers (some twenty, started together).
//
// Each firing's figure is set against the test's own readings just before its first metric and
// just after its last. On a busy machine the host's own run queue moves by tens between such
// readings, so a firing across which it moved by more than one tells nothing and is left out;
// the test goes on until it has nine steady firings, or forty firings in all (a host too busy for
// nine skips the test with its table). Over the steady ones, the median of the figure's excess
// over the larger reading may be 3 at most: one for the test's own thread, which may be running
// when the daemon reads, and two for the daemon's threads that hand it the request, which on a
// busy machine may still be runnable on their way back to sleep (the median was -1 to 2 here
// under a load of 20). A collection that counted its own threads gave medians of 7 to 10.
TEST_F(HostFiguresTest, TheRunQueueLeavesOutTheCollectorsOwnThreads) {
  StartDaemon();
  const std::string out = dir_.File("host-metrics.json");
  auto manifest = ExampleTask(out, "1s");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  CreateTask("all", *manifest);

  constexpr size_t kSteady = 9;
  constexpr size_t kMostFirings = 40;
  struct Bracket {
    int64_t value, before, after;
    bool steady() const { return std::abs(before - after) <= 1; }
  };
  std::vector<Stat> readings;
  std::vector<Bracket> brackets;
  std::string problem;
  size_t seen = 0;
  // The first firing follows the task's creation, while the daemon is still busy with it; a
  // firing's readings after it are complete once the next line is written.
  ASSERT_TRUE(Observe(
      readings,
      [&] {
        const size_t lines = FileLines(out).size();
        if (lines == seen) return false;
        seen = lines;
        auto firings = Firings(out);
        if (!firings) {
          problem = firings.error().Text();
          return true;
        }
        brackets.clear();
        for (size_t i = 1; i + 1 < firings->size(); ++i) {
          const Firing& f = (*firings)[i];
          auto running = f.metrics.find("/system/load/procs_running");
          if (running == f.metrics.end()) {
            problem = "no procs_running in " + FileLines(out)[i];
            return true;
          }
          // The collection starts a little before its first metric.
          const Stat* before = LastBefore(readings, f.first - 100ms);
          const Stat* after = FirstAfter(readings, f.last + 100ms);
          if (before == nullptr || after == nullptr) continue;
          brackets.push_back({static_cast<int64_t>(running->second.first), before->procs_running,
                              after->procs_running});
        }
        const auto steady = std::count_if(brackets.begin(), brackets.end(),
                                          [](const Bracket& b) { return b.steady(); });
        return static_cast<size_t>(steady) >= kSteady || brackets.size() >= kMostFirings;
      },
      180s))
      << FileLines(out).size() << " lines\n"
      << daemon_->Log();
  ASSERT_EQ(problem, "");

  std::vector<int64_t> excess;
  std::string table;
  for (const Bracket& b : brackets) {
    if (b.steady()) excess.push_back(b.value - std::max(b.before, b.after));
    table += fmt::format("  {} where the test read {} before and {} after{}\n", b.value, b.before,
                         b.after, b.steady() ? "" : " (left out)");
  }
  if (excess.size() < kSteady) {
    GTEST_SKIP() << "the host's run queue moved across all but " << excess.size() << " of "
                 << brackets.size() << " firings, too busy to tell:\n"
                 << table;
  }
  std::sort(excess.begin(), excess.end());
  EXPECT_LE(excess[excess.size() / 2], 3) << "procs_running of each firing:\n" << table;
  EXPECT_EQ(daemon_->Stop(), std::optional<int>(0));
}

// The CPU shares of the collector's calculation between two readings of the "cpu" line.
std::map<std::string, double> Shares(const Stat& previous, const Stat& current) {
  auto sum = [](const Stat& s) {
    double t = 0;
    for (double v : s.cpu) t += v;
    return t;
  };
  const double total = sum(current) - sum(previous);
  auto share = [&](double d) { return d / total * 100; };
  return {
      {"/system/cpu/user", share(current.cpu[0] - previous.cpu[0])},
      {"/system/cpu/system", share(current.cpu[2] - previous.cpu[2])},
      {"/system/cpu/idle", share(current.cpu[3] - previous.cpu[3])},
      {"/system/cpu/utilization", share(total - (current.cpu[3] - previous.cpu[3]))},
  };
}

// Two tasks of CPU shares, one every second and one every three seconds, each compared with the
// test's own readings of the "cpu" line at the times of that task's previous firing and this one.
// A stress-ng load runs for the first 1.9 s after each firing of the three-second task and stops
// until its next one: a task that measured since the other task's last reading would report the
// quiet end of its interval only. The load is mostly kernel time, so that it shows also on a
// machine whose CPUs are already busy with other work.
TEST_F(HostFiguresTest, EachTasksCPUSharesCoverItsOwnInterval) {
  const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
  const unsigned workers = cpus / 2;
  auto stress = process::Process::Spawn(
      {"stress-ng", "--null", std::to_string(workers), "--timeout", "180s", "--quiet"});
  if (!stress) {
    GTEST_SKIP() << "stress-ng did not start (Debian: stress-ng): " << stress.error().Text();
  }
  std::vector<pid_t> pids;
  ASSERT_TRUE(testing::support::Eventually(
      [&] {
        std::ifstream in(fmt::format("/proc/{0}/task/{0}/children", stress->pid()));
        pids.clear();
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids.size() == workers;
      },
      30s))
      << pids.size() << " of " << workers << " stress-ng workers";
  auto load = [&](bool on) {
    for (pid_t pid : pids) ::kill(pid, on ? SIGCONT : SIGSTOP);
  };
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    load(true);
    stress->Signal(SIGTERM);
    (void)stress->Wait(20s);
  }};

  StartDaemon();
  const std::vector<std::string> metrics = {"/system/cpu/user", "/system/cpu/system",
                                            "/system/cpu/idle", "/system/cpu/utilization"};
  const std::string short_out = dir_.File("short.json");
  const std::string long_out = dir_.File("long.json");
  CreateTask("short", Task("1s", metrics, short_out));
  CreateTask("long", Task("3s", metrics, long_out));

  // Each task's first firing has no firing of its own before it, and its second comes at the next
  // whole interval, while the daemon may still be busy with the other task: the spans compared
  // begin at the second firing. The last line of the long task only ends the readings.
  constexpr size_t kLongFirings = 6;
  std::vector<Stat> readings;
  size_t long_lines = 0;
  bool on = true;
  auto off_at = std::chrono::steady_clock::time_point::max();
  ASSERT_TRUE(Observe(
      readings,
      [&] {
        const size_t lines = FileLines(long_out).size();
        const auto now = std::chrono::steady_clock::now();
        if (lines != long_lines) {
          long_lines = lines;
          on = true;
          load(true);
          off_at = now + 1900ms;
        } else if (on && now >= off_at) {
          on = false;
          load(false);
        }
        return lines >= kLongFirings;
      },
      120s))
      << FileLines(long_out).size() << " lines\n"
      << daemon_->Log();

  for (const std::string& out : {short_out, long_out}) {
    auto firings = Firings(out);
    ASSERT_TRUE(firings) << firings.error().Text();
    ASSERT_GE(firings->size(), 4u) << out;
    for (size_t i = 2; i + 1 < firings->size(); ++i) {
      const Firing& previous = (*firings)[i - 1];
      const Firing& current = (*firings)[i];
      ASSERT_TRUE(previous.metrics.contains("/system/cpu/utilization")) << out;
      ASSERT_TRUE(current.metrics.contains("/system/cpu/utilization")) << out;
      const Stat* from = Nearest(readings, previous.metrics.at("/system/cpu/utilization").second);
      const Stat* to = Nearest(readings, current.metrics.at("/system/cpu/utilization").second);
      ASSERT_TRUE(from != nullptr && to != nullptr && from != to) << out;
      for (const auto& [ns, want] : Shares(*from, *to)) {
        ASSERT_TRUE(current.metrics.contains(ns)) << out << " " << ns;
        EXPECT_NEAR(current.metrics.at(ns).first, want, 5)
            << out << " firing " << i << " " << ns << " over "
            << std::chrono::duration<double>(to->at - from->at).count() << " s";
      }
    }
  }
  EXPECT_EQ(daemon_->Stop(), std::optional<int>(0));
}

// A block device without a mount point among the selected ones (a loop or zram device) is no
// fault: the line saying so is for debugging, never at the info level of an ordinary start.
TEST_F(HostFiguresTest, ABlockDeviceWithoutMountPointIsLoggedAtDebugLevelOnly) {
  StartDaemon({"--log-level", "debug"});
  const std::string out = dir_.File("io.json");
  CreateTask("io", Task("1s", {"/system/io/[mount_point]/bytes/read"}, out));
  ASSERT_TRUE(testing::support::Eventually([&] { return FileLines(out).size() >= 1; }, 60s))
      << daemon_->Log();
  ASSERT_TRUE(daemon_->WaitForLog("CollectMetrics took")) << daemon_->Log();
  std::vector<std::string> unmatched;
  for (const std::string& line : daemon_->Lines()) {
    if (line.find("Unable to match device and disk") != std::string::npos) {
      unmatched.push_back(line);
    }
  }
  if (unmatched.empty()) {
    GTEST_SKIP() << "every block device of this host has a selected mount point";
  }
  for (const std::string& line : unmatched) {
    EXPECT_NE(line.find("level=debug"), std::string::npos) << line;
  }
  EXPECT_EQ(daemon_->Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk::tests::hostmetrics
