// zelk-bench-cri: what zelk-plugin-collector-cri costs beside the tools a user would pick.
//
//   zelk-bench-cri <tolzelkd> <tolzelk> <zelk-plugin-collector-cri> [containers] [seconds]
//
// 1. A containerd of the bench's own (testing/containerd) with N idle pod containers (busybox
//    "sleep 3600", 20 unless told otherwise).
// 2. The built daemon loads the program and runs a task collecting every second for S seconds
//    (60 unless told otherwise) into the file publisher: the plugin's CPU (user + system, from
//    /proc) per collection and container, containerd's CPU over the same time, and the resident
//    memory the loaded task added to the plugin and to the daemon.
// 3. `ctr -n k8s.io tasks metrics <id>` of the same containers, round after round for a while:
//    the client's CPU per container, and containerd's.
// 4. A private dockerd (testing/docker) with N containers of the same image and command, and
//    `docker stats --no-stream` of all of them, round after round: the client's CPU per
//    container, and that of dockerd and its containerd.
// 5. One merged statistics document of a container flattened as the collector flattens it,
//    beside nlohmann's parse of the same text (the floor); and the runtime client's calls of a
//    collection alone, in this process, for where the plugin's CPU goes.
//
// Runs as root, where containerd, ctr, runc, dockerd, docker and busybox-static are installed.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "plugins/zelk-plugin-collector-cri/client/client.h"
#include "plugins/zelk-plugin-collector-cri/collector.h"
#include "testing/containerd/containerd.h"
#include "testing/daemon/daemon.h"
#include "testing/docker/engine.h"
#include "testing/process/children.h"
#include "testing/support/eventually.h"
#include "testing/support/memory.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace daemon = zelk::testing::daemon;
using zelk::testing::containerd::Containerd;
using zelk::testing::docker::Engine;
using zelk::testing::support::Eventually;
using zelk::testing::support::ResidentKiB;
using zelk::testing::support::TempDir;
using Clock = std::chrono::steady_clock;

// Ends the run; thrown so that the daemon, containerd and dockerd the run started are stopped.
[[noreturn]] void Die(const std::string& why) { throw std::runtime_error(why); }

// User + system CPU of a process in seconds (/proc/<pid>/stat); -1 when it is gone.
double ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  // Fields 3 and up; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU of the finished children of this process, or of the process itself, in seconds.
double UsageCPU(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
double ChildrenCPU() { return UsageCPU(RUSAGE_CHILDREN); }
double SelfCPU() { return UsageCPU(RUSAGE_SELF); }

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Comm(pid_t pid) {
  std::string name = Read("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The processes whose program's name is `comm` and whose command line holds `needle`.
std::vector<pid_t> Find(const std::string& comm, const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    if (Comm(pid) != comm) continue;
    std::string cmdline = Read("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

double CPUOf(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += std::max(0.0, ProcessCPU(p));
  return sum;
}

std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

size_t Lines(const std::string& path) {
  const std::string text = Read(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : "n/a"; }

// Median of `runs` timings of `iterations` calls of `f`, in microseconds a call.
double TimeEach(const std::function<void()>& f, int iterations, int runs = 5) {
  std::vector<double> per;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) f();
    per.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                  iterations);
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: zelk-bench-cri <tolzelkd> <tolzelk> <zelk-plugin-collector-cri> "
                 "[containers] [seconds]\n";
    return 2;
  }
  const std::string tolzelkd = argv[1], tolzelk = argv[2], plugin = argv[3];
  const int n = argc > 4 ? std::atoi(argv[4]) : 20;
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 60;

  auto* ctd = Containerd::Shared();
  if (!ctd->usable()) Die("containerd: " + ctd->why());
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto id = ctd->Run(fmt::format("zelk-bench-{}", i));
    if (!id) Die("pod: " + id.error().Text());
    ids.push_back(*id);
  }
  const auto ctd_pids = Find("containerd", Dir(ctd->socket()));
  if (ctd_pids.empty()) Die("containerd's process not found");
  std::cerr << "zelk-bench-cri: " << n << " pod containers in containerd " << ctd_pids[0] << "\n";

  // 2. The plugin through the daemon.
  TempDir dir;
  // The task's plugin is started from the plugin folder by its program's name.
  const std::string config =
      dir.Write("config.yaml", "control:\n  plugin_path: " + Dir(plugin) + "\n");
  daemon::Daemon d(daemon::Args(tolzelkd, dir.path(), {"--config", config}), dir.File("z.sock"));
  if (!d.Started()) Die("the daemon did not start:\n" + d.Log());
  auto load = d.Client(tolzelk, {"--timeout", "60s", "plugin", "load", plugin});
  if (!load || load->status != 0) Die("plugin load: " + (load ? load->out : load.error().Text()));
  // The program the task runs is started with the task; the loaded one is the daemon's other
  // child of that name. Both are measured.
  auto plugins = [&] {
    std::vector<pid_t> found;
    for (pid_t p : zelk::testing::process::ChildrenOf(d.pid())) {
      if (Comm(p) == "zelk-plugin-col") found.push_back(p);
    }
    return found;
  };
  auto rss = [](const std::vector<pid_t>& pids) {
    int64_t sum = 0;
    for (pid_t p : pids) sum += std::max<int64_t>(0, ResidentKiB(p));
    return sum;
  };
  Eventually([&] { return !plugins().empty(); }, 30s);
  const int64_t plugin_rss_idle = rss(plugins());
  const int64_t daemon_rss_idle = ResidentKiB(d.pid());

  const std::string out = dir.File("cri.json");
  const std::string manifest = fmt::format(R"(version: 2
schedule:
  type: simple
  interval: 1s
plugins:
  - plugin_name: cri
    config:
      address: {}
    publish:
      - plugin_name: file
        config:
          file: {}
)",
                                           ctd->address(), out);
  const std::string task_file = dir.Write("task.yaml", manifest);
  auto created = d.Client(tolzelk, {"task", "create", "-t", task_file});
  if (!created || created->status != 0) {
    Die("task create: " + (created ? created->out : created.error().Text()));
  }
  // The first collections warm the plugin up (connections, threads): the window starts after.
  if (!Eventually([&] { return Lines(out) >= 3; }, 60s)) Die("no collections:\n" + d.Log());
  const std::vector<pid_t> plugin_pids = plugins();
  for (pid_t p : plugin_pids) std::cerr << "zelk-bench-cri: window starts, plugin " << p << "\n";
  const size_t lines0 = Lines(out);
  const double plugin0 = CPUOf(plugin_pids), ctd0 = CPUOf(ctd_pids);
  const double daemon0 = ProcessCPU(d.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t collections = Lines(out) - lines0;
  const double plugin_cpu = CPUOf(plugin_pids) - plugin0;
  const double ctd_cpu_plugin = CPUOf(ctd_pids) - ctd0;
  const double daemon_cpu = ProcessCPU(d.pid()) - daemon0;
  const int64_t plugin_rss_task = rss(plugin_pids);
  const int64_t daemon_rss_task = ResidentKiB(d.pid());
  std::string last_line;
  {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) last_line = line;
  }
  const size_t metrics = nlohmann::json::parse(last_line, nullptr, false).size();
  (void)d.Stop();

  // 3. ctr of the same containers, for about as long as a tenth of the plugin's window.
  double ctr_cpu = 0, ctd_cpu_ctr = 0;
  int ctr_calls = 0;
  {
    const double c0 = ChildrenCPU(), k0 = CPUOf(ctd_pids);
    const auto end = Clock::now() + std::chrono::seconds(std::max(5, seconds / 10));
    while (Clock::now() < end) {
      for (const auto& id : ids) {
        auto r = ctd->Ctr({"-n", Containerd::kNamespace, "tasks", "metrics", id});
        if (!r) Die("ctr: " + r.error().Text());
        ++ctr_calls;
      }
    }
    ctr_cpu = ChildrenCPU() - c0;
    ctd_cpu_ctr = CPUOf(ctd_pids) - k0;
  }

  // 4. docker stats of as many containers on a private dockerd.
  auto* engine = Engine::Shared();
  if (!engine->usable()) Die("dockerd: " + engine->why());
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(fmt::format("zelk-bench-{}", i));
    auto id = engine->Run(names.back());
    if (!id) Die("container: " + id.error().Text());
  }
  const auto dockerd_pids = Find("dockerd", engine->socket());
  const auto docker_ctd_pids = Find("containerd", Dir(engine->socket()));
  double docker_cpu = 0, dockerd_cpu = 0, docker_ctd_cpu = 0;
  int docker_rounds = 0;
  {
    std::vector<std::string> args = {"stats", "--no-stream"};
    args.insert(args.end(), names.begin(), names.end());
    const double c0 = ChildrenCPU(), k0 = CPUOf(dockerd_pids), m0 = CPUOf(docker_ctd_pids);
    const auto end = Clock::now() + std::chrono::seconds(std::max(5, seconds / 10));
    while (Clock::now() < end) {
      auto r = engine->Docker(args);
      if (!r) Die("docker stats: " + r.error().Text());
      ++docker_rounds;
    }
    docker_cpu = ChildrenCPU() - c0;
    dockerd_cpu = CPUOf(dockerd_pids) - k0;
    docker_ctd_cpu = CPUOf(docker_ctd_pids) - m0;
  }

  // 5. One merged document flattened as the collector does it, beside a DOM parse.
  auto cli = zelk::plugins::cri::client::New(ctd->address(), std::chrono::nanoseconds(15s), true,
                                             zelk::plugins::cri::client::NewConn);
  if (!cli) Die("client: " + cli.error().Text());
  auto doc = (*cli)->ContainerStats(ids[0]);
  if (!doc) Die("statistics: " + doc.error().Text());
  if (std::getenv("ZELK_CRI_BENCH_DOC") != nullptr) std::cerr << "document: " << *doc << "\n";
  // The runtime client's calls of a collection alone, one container after the other in this
  // process: what of the plugin's CPU is the runtime's protocol.
  double client_cpu = 0;
  int client_rounds = 0;
  {
    const double c0 = SelfCPU();
    for (; client_rounds < 20; ++client_rounds) {
      if (!(*cli)->Version() || !(*cli)->Containers()) Die("version or list failed");
      for (const auto& id : ids) {
        if (!(*cli)->ContainerInfo(id) || !(*cli)->ContainerStats(id)) Die("container " + id);
      }
    }
    client_cpu = SelfCPU() - c0;
  }
  auto flattener = zelk::nvutils::maps::DefaultJSONFlattener();
  flattener->SetSliceHandler(zelk::plugins::cri::GroupBlockIO);
  const std::vector<std::string> prefix = {"", "cri", "container"};
  size_t entries = 0;
  const double flatten_us = TimeEach(
      [&] {
        auto t = flattener->FlattenJSON(*doc, prefix);
        entries = t ? t->size() : 0;
      },
      20000);
  const double parse_us = TimeEach(
      [&] {
        auto j = nlohmann::json::parse(*doc);
        if (j.empty()) Die("empty document");
      },
      20000);
  (void)(*cli)->Close();

  const double per_plugin = collections ? plugin_cpu / (collections * n) * 1e6 : 0;
  const double per_ctr = ctr_calls ? ctr_cpu / ctr_calls * 1e6 : 0;
  const double per_docker = docker_rounds ? docker_cpu / (docker_rounds * n) * 1e6 : 0;
  const double lower = std::min(per_ctr, per_docker);
  fmt::print(
      "containers {}, window {:.1f} s, {} collections, {} metrics a collection, {} plugin "
      "processes\n",
      n, wall, collections, metrics, plugin_pids.size());
  fmt::print("CPU per collection and container (user + system):\n");
  fmt::print(
      "  zelk-plugin-collector-cri   {:9.1f} us   containerd meanwhile {:8.1f} us"
      "   daemon {:8.1f} us\n",
      per_plugin, collections ? ctd_cpu_plugin / (collections * n) * 1e6 : 0,
      collections ? daemon_cpu / (collections * n) * 1e6 : 0);
  fmt::print(
      "  ctr tasks metrics           {:9.1f} us   containerd meanwhile {:8.1f} us"
      "   ({} calls)\n",
      per_ctr, ctr_calls ? ctd_cpu_ctr / ctr_calls * 1e6 : 0, ctr_calls);
  fmt::print(
      "  docker stats --no-stream    {:9.1f} us   dockerd {:8.1f} us, its containerd"
      " {:8.1f} us   ({} rounds)\n",
      per_docker, docker_rounds ? dockerd_cpu / (docker_rounds * n) * 1e6 : 0,
      docker_rounds ? docker_ctd_cpu / (docker_rounds * n) * 1e6 : 0, docker_rounds);
  fmt::print(
      "  runtime client alone        {:9.1f} us   (version and list once, status and "
      "statistics of each container, {} rounds in one thread)\n",
      client_cpu / (client_rounds * n) * 1e6, client_rounds);
  fmt::print("  plugin / ctr {}, plugin / docker {}, plugin / lower {} (goal <= 0.50x)\n",
             Ratio(per_plugin, per_ctr), Ratio(per_plugin, per_docker), Ratio(per_plugin, lower));
  fmt::print(
      "flatten one merged document ({} bytes, {} entries): {:.2f} us; nlohmann parse "
      "{:.2f} us; ratio {} (goal <= 2x)\n",
      doc->size(), entries, flatten_us, parse_us, Ratio(flatten_us, parse_us));
  fmt::print("RSS added by the loaded task: plugin {} KiB ({} -> {}), daemon {} KiB ({} -> {})\n",
             plugin_rss_task - plugin_rss_idle, plugin_rss_idle, plugin_rss_task,
             daemon_rss_task - daemon_rss_idle, daemon_rss_idle, daemon_rss_task);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zelk-bench-cri: " << e.what() << "\n";
    return 1;
  }
}
