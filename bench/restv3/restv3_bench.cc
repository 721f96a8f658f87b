// REST API v3 through the real REST server: requests per second of GET /v3/plugins (one loaded
// plugin of a plugin manager double) and of the task list (GET /v3/tasks?all=true, `--tasks` + 1
// started tasks of the real scheduler) on a Unix socket and on loopback TCP, against a bare
// Boost.Beast server (synchronous, a thread per connection, the model the REST server follows)
// answering the very same bytes on the same socket kind, in the same run, rounds alternating; and
// the lines per second of a watch stream fed as fast as the stream takes batches, with the CPU time
// they cost.
//
//   zelk_bench_restv3 [--seconds 2] [--rounds 3] [--connections 1,8] [--batch 100] [--tasks 10]
//                     [--paths plugins,tasks] [--sockets unix,tcp] [--only ours|bare]
//                     [--watch 1|0]
//
// `--only` loads one side alone (for a profiler); the other side's figure is then 0.
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/support/bare_http.h"
#include "core/metric/metric.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/api_v3.h"
#include "mgmt/rest/server/server.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/schedule/streaming.h"
#include "scheduler/scheduler.h"
#include "scheduler/workflow/metric.h"
#include "testing/restplugins/recording_plugins.h"
#include "testing/scheduler/fake_controller.h"
#include "testing/scheduler/recording_task_creator.h"
#include "testing/scheduler/scripted_schedule.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace api = zelk::mgmt::rest::api;
using namespace std::chrono_literals;
using zelk::bench::BareSyncServer;
using zelk::bench::Connect;
using zelk::bench::CpuSeconds;
using zelk::bench::Exchange;
using zelk::bench::LoadGet;
using zelk::bench::ParseList;

// The answers measured: the plugin listing and the task list of every task.
struct Path {
  std::string name;
  std::string target;
};
const std::vector<Path>& AllPaths() {
  static const std::vector<Path> paths = {{"plugins", "/v3/plugins"},
                                          {"tasks", "/v3/tasks?all=true"}};
  return paths;
}

// A metric of a typical size: a float value, a four-element namespace, two tags.
class BenchMetric final : public zelk::core::metric::Metric {
 public:
  BenchMetric()
      : ns_(zelk::scheduler::workflow::NamespaceFromText("/zelk/mock/host1/value")),
        tags_{{"plugin_running_on", "bench-host"}, {"region", "local"}} {}
  zelk::core::metric::Namespace Namespace() const override { return ns_; }
  zelk::pkg::semverutil::Version Version() const override { return {}; }
  std::shared_ptr<zelk::core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  zelk::pkg::value::Value Data() const override { return zelk::pkg::value::Value(3.25); }
  std::string Description() const override { return {}; }
  zelk::pkg::timefmt::TimePoint LastAdvertisedTime() const override { return {}; }
  zelk::core::metric::Tags Tags() const override { return tags_; }
  zelk::pkg::timefmt::TimePoint Timestamp() const override {
    return zelk::pkg::timefmt::TimePoint(std::chrono::seconds(1700000000));
  }
  std::string Unit() const override { return {}; }

 private:
  zelk::core::metric::Namespace ns_;
  zelk::core::metric::Tags tags_;
};

// The watched task, and `listed` + 1 started tasks (a deadline of 5 s) of a real scheduler for
// the task list, so that the list reads the scheduler's own task views and table. The listed
// tasks wait on a schedule that never fires. The watched task's watchers are fed batches of
// `batch` metrics by a producer thread, as fast as the stream takes them: the producer stays at
// most kAhead batches ahead of what the client has read (the stream's queue, made large enough
// here, would otherwise overflow and end the stream).
constexpr int64_t kAhead = 4096;

class FeedingTasks final : public api::Tasks {
 public:
  FeedingTasks(size_t batch, size_t listed)
      : scheduler_(zelk::scheduler::New(zelk::scheduler::GetDefaultConfig())) {
    auto t = std::make_shared<zelk::testing::scheduler::FakeTask>(
        std::make_shared<zelk::pkg::schedule::StreamingSchedule>(),
        zelk::scheduler::workflow::SchedulerWorkflow{}, true);
    t->SetID("bench-task");
    task_ = t;
    scheduler_->AddPluginsController(
        std::make_shared<zelk::testing::scheduler::FakeController>("bench"), 1);
    if (!scheduler_->Start()) {
      std::fprintf(stderr, "cannot start the scheduler\n");
      std::exit(1);
    }
    auto never = std::make_shared<zelk::testing::scheduler::ScriptedSchedule>();
    for (size_t i = 0; i <= listed; ++i) {
      zelk::scheduler::workflow::SchedulerWorkflow wf;
      wf.Version = zelk::scheduler::workflow::TaskVersion::kPluginsV1;
      wf.Metrics = {std::make_shared<zelk::scheduler::workflow::metric>(
          zelk::scheduler::workflow::NamespaceFromText("/zelk/mock/foo"),
          zelk::pkg::semverutil::Version{})};
      auto made = scheduler_->CreateTask(never, std::move(wf), true, {});
      if (!made.task) {
        std::fprintf(stderr, "cannot create a listed task\n");
        std::exit(1);
      }
      made.task->SetDeadlineDuration(5s);
    }
    for (size_t i = 0; i < batch; ++i) metrics_.push_back(std::make_shared<BenchMetric>());
  }
  ~FeedingTasks() override {
    stop_ = true;
    scheduler_->Stop();
  }

  zelk::core::task::CreatedTask CreateTask(
      std::shared_ptr<zelk::pkg::schedule::Schedule>, zelk::scheduler::workflow::SchedulerWorkflow,
      bool, const std::vector<zelk::core::task::TaskOption>&) override {
    return {};
  }
  zelk::Result<void> RemoveTask(const std::string&, bool) override { return {}; }
  zelk::Result<std::shared_ptr<zelk::core::task::Task>> EnableTask(const std::string&) override {
    return zelk::Fail("not used");
  }
  zelk::Result<std::shared_ptr<zelk::core::task::Task>> GetTask(const std::string&) const override {
    return task_;
  }
  // The scheduler's tasks, and the watched task (which the scheduler does not hold) when a filter
  // names it, as the watch asks for it by its id.
  api::TaskMap GetTasks(const std::vector<std::string>& filters = {}) const override {
    api::TaskMap out = scheduler_->GetTasks(filters);
    for (const auto& f : filters) {
      if (task_->ID().find(f) != std::string::npos) out.emplace(task_->ID(), task_);
    }
    return out;
  }
  void VisitTasks(const api::TaskVisitor& fn) const override { scheduler_->VisitTasks(fn); }
  zelk::core::serror::ZelkErrors StartTask(const std::string&) override { return {}; }
  zelk::core::serror::ZelkErrors StopTask(const std::string&) override { return {}; }
  zelk::Result<std::shared_ptr<const zelk::core::TaskDetails>> TaskDetails(
      const std::string&) const override {
    return std::make_shared<const zelk::core::TaskDetail>();
  }
  zelk::Result<std::shared_ptr<zelk::scheduler::TaskWatcherCloser>> WatchTask(
      const std::string& id, std::shared_ptr<zelk::scheduler::TaskWatcherHandler> h) override {
    auto closer = std::make_shared<Closer>();
    std::thread([this, h, id, closer] {
      int64_t sent = 0;
      const auto per_batch = static_cast<int64_t>(metrics_.size());
      while (!stop_ && !closer->closed) {
        // Keep at most a few batches ahead of what the client has read, sleeping meanwhile.
        std::unique_lock lock(mu_);
        if (sent - read_lines / per_batch > kAhead) {
          progress_.wait_for(lock, 1ms);
          continue;
        }
        lock.unlock();
        h->CatchCollection(id, metrics_);
        ++sent;
      }
    }).detach();
    return closer;
  }

  // The lines the client has read so far in the current stream.
  void Read(int64_t lines) {
    std::lock_guard lock(mu_);
    read_lines = lines;
    progress_.notify_all();
  }
  int64_t read_lines = 0;

 private:
  std::mutex mu_;
  std::condition_variable progress_;
  struct Closer final : zelk::scheduler::TaskWatcherCloser {
    zelk::Result<void> Close() override {
      closed = true;
      return {};
    }
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<zelk::scheduler::scheduler> scheduler_;
  std::shared_ptr<zelk::core::task::Task> task_;
  zelk::scheduler::plugin::Metrics metrics_;
  std::atomic<bool> stop_{false};
};

// Lines per second of one watch stream of `seconds`, and the process's CPU seconds per second.
std::pair<double, double> WatchLines(const std::string& sock, FeedingTasks& tasks, int seconds) {
  const int fd = Connect(sock, 0);
  if (fd < 0) return {0, 0};
  const std::string req = fmt::format(
      "GET /v3/tasks/bench-task/watch?timeout={}s HTTP/1.1\r\nHost: localhost\r\n\r\n", seconds);
  tasks.Read(0);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  char chunk[1 << 16];
  int64_t lines = 0;
  std::string tail;
  for (;;) {
    const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    lines += std::count(chunk, chunk + r, '\n');
    tasks.Read(lines);
    // The last chunk may arrive split over two reads.
    tail.append(chunk + std::max<ssize_t>(0, r - 5), chunk + r);
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "0\r\n\r\n") break;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  ::close(fd);
  return {static_cast<double>(lines) / elapsed, cpu / elapsed};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> SplitList(const char* s) {
  std::vector<std::string> out;
  std::string_view rest(s);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  int seconds = 2;
  int rounds = 3;
  size_t batch = 100;
  size_t listed = 10;
  bool watch = true;
  std::string only;
  std::vector<int> conn_counts = {1, 8};
  std::vector<std::string> paths = {"plugins", "tasks"};
  std::vector<std::string> sockets = {"unix", "tcp"};
  const auto usage = [&](std::FILE* out) {
    std::fprintf(out,
                 "usage: %s [--seconds N] [--rounds N] [--connections 1,8] [--batch N] "
                 "[--tasks N] [--paths plugins,tasks] [--sockets unix,tcp] [--only ours|bare] "
                 "[--watch 1|0]\n"
                 "Requests per second of GET /v3/plugins and GET /v3/tasks?all=true through the "
                 "REST server beside a bare server\nanswering the same bytes on the same socket, "
                 "then the lines per second of a watch stream.\n",
                 argv[0]);
  };
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      usage(stdout);
      return 0;
    }
  }
  if (argc % 2 == 0) {
    usage(stderr);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--connections") {
      conn_counts = ParseList(argv[i + 1]);
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--batch") {
      batch = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    } else if (flag == "--tasks") {
      listed = static_cast<size_t>(std::max(0, std::atoi(argv[i + 1])));
    } else if (flag == "--paths") {
      paths = SplitList(argv[i + 1]);
    } else if (flag == "--sockets") {
      sockets = SplitList(argv[i + 1]);
    } else if (flag == "--only" && (std::string_view(argv[i + 1]) == "ours" ||
                                    std::string_view(argv[i + 1]) == "bare")) {
      only = argv[i + 1];
    } else if (flag == "--watch") {
      watch = std::atoi(argv[i + 1]) != 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);

  char tmpl[] = "/tmp/zelk-bench-restv3-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string ours_sock = dir + "/ours.sock";

  auto plugins = std::make_shared<zelk::testing::restplugins::RecordingPlugins>();
  zelk::core::RequestedPlugin rp;
  rp.SetPath("/opt/plugins/mock");
  (void)plugins->SaveAndLoad("mock", zelk::core::plugin::PluginType::kCollector,
                             zelk::pkg::semverutil::FromString("1.0.0").value(), std::move(rp));
  auto tasks = std::make_shared<FeedingTasks>(batch, listed);

  auto make = [&](const std::string& addr) {
    zelk::mgmt::rest::server::Config cfg = zelk::mgmt::rest::server::GetDefaultConfig();
    cfg.Addr = addr;
    auto s = zelk::mgmt::rest::server::Server::New(
        cfg, [](const zelk::mgmt::rest::server::APIContext& ctx) {
          return std::vector<std::shared_ptr<api::API>>{zelk::mgmt::rest::server::NewAPIv3(
              ctx, {.watchQueueBatches = static_cast<size_t>(2 * kAhead)})};
        });
    if (!s) {
      std::fprintf(stderr, "cannot make the REST server: %s\n", s.error().Text().c_str());
      std::exit(1);
    }
    (*s)->BindPluginManager(zelk::scheduler::workflow::TaskVersion::kPluginsV2, plugins);
    (*s)->BindTaskManager(tasks);
    if (!(*s)->Start()) {
      std::fprintf(stderr, "cannot start the REST server\n");
      std::exit(1);
    }
    return *s;
  };
  auto ours_unix = make("unix://" + ours_sock);
  auto ours_tcp = make("tcp://127.0.0.1:0");
  const int ours_port = ours_tcp->Port();

  for (const Path& path : AllPaths()) {
    if (!Listed(paths, path.name)) continue;
    // The bare servers answer the very bytes ours gives.
    std::string body;
    {
      const int fd = Connect(ours_sock, 0);
      std::string buf;
      const std::string req =
          fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path.target);
      auto got = fd >= 0 ? Exchange(fd, req, buf) : std::nullopt;
      if (!got) {
        std::fprintf(stderr, "no answer from the REST server\n");
        return 1;
      }
      body = *got;
      ::close(fd);
    }
    const std::string bare_sock = dir + "/bare-" + path.name + ".sock";
    // Left running until the program ends: their threads are detached.
    auto* bare_unix = new BareSyncServer<net::local::stream_protocol>(
        net::local::stream_protocol::endpoint(bare_sock), body);
    auto* bare_tcp = new BareSyncServer<net::ip::tcp>(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), body);
    (void)bare_unix;
    const int bare_port = bare_tcp->Endpoint().port();

    std::printf(
        "GET %s, %zu-byte body, requests per second and CPU µs per request, median of %d rounds "
        "of %d s\n\n",
        path.target.c_str(), body.size(), rounds, seconds);
    std::printf("%-6s %-6s %11s %11s %7s %9s %9s\n", "socket", "conns", "ours", "bare", "ratio",
                "ours-cpu", "bare-cpu");
    for (int conns : conn_counts) {
      for (int tcp = 0; tcp < 2; ++tcp) {
        if (!Listed(sockets, tcp ? "tcp" : "unix")) continue;
        // Requests per second, and the process's CPU microseconds per request (the clients'
        // share included, the same on both sides).
        std::vector<double> o, b, ocpu, bcpu;
        auto load = [&](const std::string& unix_path, int port, std::vector<double>& rps,
                        std::vector<double>& cpu) {
          const double cpu0 = CpuSeconds();
          const double r = LoadGet(unix_path, port, path.target, conns, seconds);
          rps.push_back(r);
          cpu.push_back(r > 0 ? (CpuSeconds() - cpu0) * 1e6 / (r * seconds) : 0);
        };
        for (int r = 0; r < rounds; ++r) {
          if (only != "bare") load(tcp ? "" : ours_sock, tcp ? ours_port : 0, o, ocpu);
          if (only != "ours") load(tcp ? "" : bare_sock, tcp ? bare_port : 0, b, bcpu);
        }
        auto median = [](const std::vector<double>& v) { return v.empty() ? 0 : Median(v); };
        const double om = median(o), bm = median(b);
        std::printf("%-6s %-6d %11.0f %11.0f %7.2f %9.1f %9.1f\n", tcp ? "tcp" : "unix", conns, om,
                    bm, bm > 0 ? om / bm : 0, median(ocpu), median(bcpu));
        std::fflush(stdout);
      }
    }
    std::printf("\n");
  }

  if (watch) {
    std::printf("watch stream, batches of %zu metrics, median of %d streams of %d s\n", batch,
                rounds, seconds);
    std::vector<double> lps, cores;
    for (int r = 0; r < rounds; ++r) {
      auto [l, c] = WatchLines(ours_sock, *tasks, seconds);
      lps.push_back(l);
      cores.push_back(c);
    }
    const double l = Median(lps), c = Median(cores);
    std::printf("lines/s %.0f, CPU cores busy %.2f, lines/s per core %.0f\n", l, c,
                c > 0 ? l / c : 0);
    std::fflush(stdout);
  }
  ours_unix->Stop();
  ours_tcp->Stop();
  std::filesystem::remove_all(dir);
  std::_Exit(0);
}
