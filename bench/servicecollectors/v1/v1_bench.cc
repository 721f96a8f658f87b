// The v1 service collector programs zelk-plugin-collector-memcache and
// zelk-plugin-collector-haproxy beside Debian's collectd (its memcached plugin alone) and
// prometheus-haproxy-exporter, against the same servers in one run: a memcached and a haproxy of
// testing/ (50 backends of 4 servers, the stats socket) started once. Each program is loaded into
// plugin control v1 (bench/support's StartControlV1) and driven by v1 collect calls of a task:
// memcached's general statistics and settings (/memcached/*/#, /memcached/*/settings/#), every
// proxy, service and column of the haproxy socket (/haproxy/*/*/*/*, all 74 columns). Figures:
// the plugin program's CPU time (user + system, from its own /proc entries) per collection,
// collectd's per read (every 50 ms) and the exporter's per scrape of /metrics, their ratios (goal
// at most 0.5), and the resident memory of each program idle (its instance started, nothing
// collected yet) and after 1,000 collections.
//
//   bench/servicecollectors/v1/run.sh build-rel [collections]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/control_v1.h"
#include "core/cdata/node.h"
#include "core/cdata/tree.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "testing/controlv1/control_fixture.h"
#include "testing/haproxy/haproxy.h"
#include "testing/memcached/memcached.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"

namespace {

namespace fs = std::filesystem;
namespace cv1 = ::zelk::testing::controlv1;
using namespace std::chrono_literals;

constexpr char kBench[] = "servicecollectors v1 bench";

[[noreturn]] void Die(const std::string& what) { zelk::bench::support::Die(kBench, what); }

// A process's CPU time in seconds: from /proc/<pid>/stat (clock ticks, threads that ended
// included) and from the schedstat of each of its threads (nanoseconds, the live threads only).
struct Cpu {
  double ticks = 0;
  double sched = 0;
};

Cpu CpuOf(pid_t pid) {
  Cpu c;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (std::getline(stat, line)) {
    std::istringstream f(line.substr(line.rfind(')') + 2));
    std::vector<std::string> w;
    for (std::string x; w.size() < 13 && f >> x;) w.push_back(x);
    if (w.size() == 13) {
      c.ticks = (std::stod(w[11]) + std::stod(w[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream s(t.path() / "schedstat");
    double ns = 0;
    if (s >> ns) c.sched += ns / 1e9;
  }
  return c;
}

// Schedstat's nanoseconds, unless the ticks say that more went on (threads that ended during the
// window: the ticks then lead by more than their own rounding of two ticks).
double Seconds(const Cpu& from, const Cpu& to) {
  const double ticks = to.ticks - from.ticks;
  const double sched = to.sched - from.sched;
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return ticks > sched + 2 * tick ? ticks : sched;
}

long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The running child of this process whose executable is `program`.
pid_t ChildRunning(const std::string& program) {
  const fs::path want = fs::canonical(program);
  const std::string parent = std::to_string(getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream f(line.substr(line.rfind(')') + 2));
    std::string state, ppid;
    f >> state >> ppid;
    if (ppid != parent) continue;
    if (fs::read_symlink(e.path() / "exe", ec) == want) return std::stoi(name);
  }
  return -1;
}

// memcached's "total_connections", over a connection of its own (which it counts too).
long MemcachedConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  const std::string cmd = "stats\r\n";
  if (::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) < 0) return -1;
  std::string got;
  char buf[4096];
  while (got.find("END\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t at = got.find("STAT total_connections ");
  if (at == std::string::npos) return -1;
  return std::stol(got.substr(at + 23));
}

struct Task {
  std::string id;
  std::string program;
  pid_t pid = -1;
  long rss_idle = 0;
  long rss_end = 0;
  size_t metrics = 0;
  double cpu_per_collect = 0;  // seconds
  double wall_per_collect = 0;
};

void Subscribe(zelk::control::v1::pluginControl& control, Task& t,
               const std::vector<std::string>& requested, const std::vector<std::string>& ns,
               const std::map<std::string, std::string>& config) {
  zelk::core::cdata::ConfigDataTree tree;
  auto node = zelk::core::cdata::ConfigDataNode::New();
  for (const auto& [k, v] : config) node->AddItem(k, zelk::core::ctypes::ConfigValueStr{v});
  (void)tree.Add(ns, node);
  auto errs = control.SubscribeDeps(
      t.id, cv1::Requested(requested), {},
      std::make_shared<const zelk::core::cdata::ConfigDataTree>(std::move(tree)));
  if (!errs.empty()) Die(errs[0]->Error());
  if (!zelk::testing::support::Eventually([&] { return (t.pid = ChildRunning(t.program)) > 0; },
                                          30s)) {
    Die("no running instance of " + t.program);
  }
  // The instance has started and answered its handshake; let it settle before reading its RSS.
  std::this_thread::sleep_for(500ms);
  t.rss_idle = RssKiB(t.pid);
}

void Collect(zelk::control::v1::pluginControl& control, Task& t, int n) {
  for (int i = 0; i < 10; ++i) (void)control.CollectMetrics(t.id, {});  // warm-up
  const Cpu before = CpuOf(t.pid);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto got = control.CollectMetrics(t.id, {});
    if (!got.errors.empty()) Die(t.id + ": " + got.errors[0].Text());
    if (got.metrics.empty()) Die(t.id + ": no metrics");
    t.metrics = got.metrics.size();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu_per_collect = Seconds(before, CpuOf(t.pid)) / n;
  t.wall_per_collect = wall / n;
  t.rss_end = RssKiB(t.pid);
}

}  // namespace

int main(int argc, char** argv) {
  // The haproxy program warns of the newer page's extra columns on every read.
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kError);
  if (argc < 3)
    Die("usage: zelk_bench_servicecollectors_v1 <memcache program> <haproxy program> [n]");
  const std::string memcache_program = argv[1];
  const std::string haproxy_program = argv[2];
  const int n = argc > 3 ? std::atoi(argv[3]) : 1000;

  auto mc = zelk::testing::memcached::Memcached::Start();
  if (!mc) Die(mc.error().Text());
  auto hp = zelk::testing::haproxy::Haproxy::Start({.backends = 50, .servers_per_backend = 4});
  if (!hp) Die(hp.error().Text());

  cv1::TempDir dir;
  auto control = zelk::bench::support::StartControlV1(
      kBench, dir, {{"memcache", memcache_program, ""}, {"haproxy", haproxy_program, ""}});

  Task mct{.id = "memcached", .program = memcache_program};
  Subscribe(*control, mct, {"/memcached/*/#", "/memcached/*/settings/#"}, {"memcached"},
            {{"endpoints", mc->address()}});
  Task hpt{.id = "haproxy", .program = haproxy_program};
  Subscribe(*control, hpt, {"/haproxy/*/*/*/*"}, {"haproxy"},
            {{"endpoint", "unix://" + (*hp)->Socket()}, {"timeout", "5s"}});
  Collect(*control, mct, n);
  Collect(*control, hpt, n);

  // collectd with only its memcached plugin, reading every 50 ms.
  const std::string cd_dir = dir.Mkdir("collectd");
  const std::string conf = dir.Write("collectd.conf", fmt::format(R"(Hostname "bench"
FQDNLookup false
BaseDir "{0}"
PIDFile "{0}/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval 0.05
AutoLoadPlugin false
LoadPlugin memcached
<Plugin memcached>
  <Instance "bench">
    Host "127.0.0.1"
    Port "{1}"
  </Instance>
</Plugin>
)",
                                                                  cd_dir, mc->port()));
  auto collectd = zelk::testing::process::Process::Spawn(
      {"/usr/sbin/collectd", "-f", "-C", conf},
      {.stderr_mode = zelk::testing::process::StderrMode::kCapture, .search_path = false});
  if (!collectd) Die(collectd.error().Text());
  std::this_thread::sleep_for(2s);
  const long cd_rss_idle = RssKiB(collectd->pid());
  const long conns_before = MemcachedConnections(mc->port());
  const Cpu cd_before = CpuOf(collectd->pid());
  const auto cd_start = std::chrono::steady_clock::now();
  const auto window = std::chrono::seconds(std::max(10, n / 20));  // n reads at 20 a second
  std::this_thread::sleep_for(window);
  const Cpu cd_after = CpuOf(collectd->pid());
  const double cd_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cd_start).count();
  const long conns_after = MemcachedConnections(mc->port());
  const long cd_rss_end = RssKiB(collectd->pid());
  const double cd_reads = cd_secs / 0.05;
  const double cd_cpu_per_read = Seconds(cd_before, cd_after) / cd_reads;
  collectd->Signal(SIGTERM);
  (void)collectd->Wait(10s);

  // prometheus-haproxy-exporter on the same socket, scraped n times.
  const int exp_port = zelk::testing::support::FreePort();
  auto exporter = zelk::testing::process::Process::Spawn(
      {"/usr/bin/prometheus-haproxy-exporter",
       fmt::format("--web.listen-address=127.0.0.1:{}", exp_port),
       "--haproxy.scrape-uri=unix:" + (*hp)->Socket()},
      {.stderr_mode = zelk::testing::process::StderrMode::kCapture, .search_path = false});
  if (!exporter) Die(exporter.error().Text());
  auto http = zelk::pkg::httpclient::Client::New({.timeout = 10s, .max_body = 64 << 20});
  if (!http) Die(http.error().Text());
  const std::string url = fmt::format("http://127.0.0.1:{}/metrics", exp_port);
  const auto scrape = [&] {
    auto r = (*http)->Do({.url = url});
    return r && r->status == 200 ? r->body.size() : size_t{0};
  };
  if (!zelk::testing::support::Eventually([&] { return scrape() > 0; }, 30s)) {
    Die("the exporter does not answer: " + exporter->Stderr());
  }
  const long ex_rss_idle = RssKiB(exporter->pid());
  for (int i = 0; i < 10; ++i) scrape();
  size_t ex_bytes = 0;
  size_t ex_lines = 0;
  const Cpu ex_before = CpuOf(exporter->pid());
  for (int i = 0; i < n; ++i) {
    auto r = (*http)->Do({.url = url});
    if (!r || r->status != 200 || r->body.find("haproxy_up 1") == std::string::npos) {
      Die("a scrape failed");
    }
    ex_bytes = r->body.size();
    if (i == 0) {
      for (const char c : r->body) ex_lines += c == '\n';
    }
  }
  const double ex_cpu_per_scrape = Seconds(ex_before, CpuOf(exporter->pid())) / n;
  const long ex_rss_end = RssKiB(exporter->pid());

  const auto us = [](double s) { return s * 1e6; };
  std::cout << fmt::format(
      "memcached: {} metrics a collection\n"
      "  zelk-plugin-collector-memcache  CPU {:.1f} us/collection  (wall {:.1f} us)  "
      "RSS idle {} KiB, after {} collections {} KiB\n"
      "  collectd 5.12, memcached plugin CPU {:.1f} us/read  ({:.0f} reads in {:.1f} s; "
      "memcached saw {} connections)  RSS {} KiB, at the end {} KiB\n"
      "  ratio {:.2f}x (goal <= 0.5x)\n",
      mct.metrics, us(mct.cpu_per_collect), us(mct.wall_per_collect), mct.rss_idle, n, mct.rss_end,
      us(cd_cpu_per_read), cd_reads, cd_secs, conns_after - conns_before - 1, cd_rss_idle,
      cd_rss_end, mct.cpu_per_collect / cd_cpu_per_read);
  std::cout << fmt::format(
      "haproxy: {} metrics a collection ({} rows of the socket's page)\n"
      "  zelk-plugin-collector-haproxy   CPU {:.1f} us/collection  (wall {:.1f} us)  "
      "RSS idle {} KiB, after {} collections {} KiB\n"
      "  prometheus-haproxy-exporter     CPU {:.1f} us/scrape  ({} bytes, {} lines)  RSS idle {} "
      "KiB, after {} scrapes {} KiB\n"
      "  ratio {:.2f}x (goal <= 0.5x)\n",
      hpt.metrics, hpt.metrics / 74, us(hpt.cpu_per_collect), us(hpt.wall_per_collect),
      hpt.rss_idle, n, hpt.rss_end, us(ex_cpu_per_scrape), ex_bytes, ex_lines, ex_rss_idle, n,
      ex_rss_end, hpt.cpu_per_collect / ex_cpu_per_scrape);
  exporter->Signal(SIGTERM);
  (void)exporter->Wait(10s);
  control->Stop();
  return 0;
}
