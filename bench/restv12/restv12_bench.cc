// REST API v1 and v2 over the Unix socket: requests per second of GET /v2/plugins (10 loaded
// plugins) and GET /v1/tasks (100 tasks) through the REST server with the real v1 and v2 route
// handlers, against a bare Boost.Beast server answering the very same bytes, in the same run; and
// one task event stream fed 1,000-metric collections by a producer thread, as the scheduler feeds
// it: metrics per second, per CPU second, and the hand-over latency (how long each collection's
// delivery holds the producer, which holds the scheduler's watcher lock meanwhile).
//
//   zelk_bench_restv12 [--seconds 2] [--rounds 3] [--connections 1,8] [--beast-threads 4]
#include <utility>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/support/bare_http.h"
#include "core/metric/metric.h"
#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/server.h"
#include "mgmt/rest/server/v1/api.h"
#include "mgmt/rest/server/v2/api.h"
#include "mgmt/rest/server/v2/shared.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/schedule/windowed.h"
#include "testing/resthttp/resthttp.h"
#include "testing/scheduler/recording_task_creator.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace api = zelk::mgmt::rest::api;
using namespace std::chrono_literals;
using zelk::bench::CpuSeconds;
using zelk::bench::ParseList;
using zelk::testing::scheduler::FakeTask;

// A loaded plugin with fixed answers, so that the listing has the same content on each request and
// in each run. The two-digit padding keeps the names of plugins 0 to 9 equally long.
class BenchPlugin final : public zelk::core::CatalogedPlugin {
 public:
  explicit BenchPlugin(int i) : name_(fmt::format("plugin-{:02}", i)) {}
  std::string Name() const override { return name_; }
  std::string TypeName() const override { return "collector"; }
  zelk::pkg::semverutil::Version Version() const override {
    // Parsed on each call, so a handler that asks for the version pays for the parsing within the
    // figures.
    return zelk::pkg::semverutil::FromString("1.2.3").value();
  }
  bool IsSigned() const override { return false; }
  std::optional<zelk::pkg::timefmt::TimePoint> LoadedTimestamp() const override {
    return zelk::pkg::timefmt::TimePoint(std::chrono::seconds(1766000000));
  }
  std::string PluginPath() const override { return "/opt/Quorvel/Zelk/bin/" + name_; }
  std::shared_ptr<const zelk::core::cpolicy::ConfigPolicy> Policy() const override {
    return nullptr;
  }
  std::string Status() const override { return "loaded"; }

 private:
  std::string name_;
};

// The plugin manager behind the listing. Reads give the catalog built once in the constructor;
// calls that would change it go to Refuse and fail, so a request outside the benchmark's paths
// cannot appear to work.
class BenchPlugins final : public api::Plugins {
 public:
  BenchPlugins() {
    for (int i = 0; i < 10; ++i) catalog_.push_back(std::make_shared<BenchPlugin>(i));
  }
  std::vector<std::shared_ptr<zelk::core::AvailablePlugin>> AvailablePlugins() const override {
    return {};
  }
  std::string GetTempDir() const override { return "/tmp"; }
  bool GetTempDirEnable() const override { return false; }
  std::vector<std::string> KeyringFiles() const override { return {}; }
  api::PluginResult Load(zelk::core::RequestedPlugin) override { return Refuse(); }
  // Returned by value: each listing request pays for a copy of the catalog, though the plugins
  // themselves are shared.
  zelk::core::PluginCatalog PluginCatalog() const override { return catalog_; }
  int64_t PluginTrustLevel() const override { return 0; }
  api::PluginResult SaveAndLoad(std::string_view, zelk::core::plugin::PluginType,
                                const zelk::pkg::semverutil::Version&,
                                zelk::core::RequestedPlugin) override {
    return Refuse();
  }
  api::PluginResult Unload(std::string_view, zelk::core::plugin::PluginType,
                           const zelk::pkg::semverutil::Version&) override {
    return Refuse();
  }

 private:
  // The one error path for Load, SaveAndLoad and Unload.
  static api::PluginResult Refuse() {
    return std::unexpected(zelk::core::serror::New(zelk::Error("not in this benchmark")));
  }
  zelk::core::PluginCatalog catalog_;
};

// 100 tasks, or the one task whose stream is fed.
class BenchTasks final : public api::Tasks {
 public:
  // The tasks are only there to be listed; nothing here starts them. Each has a 10 s schedule
  // without a start or stop time and an empty workflow.
  BenchTasks() {
    for (int i = 0; i < 100; ++i) {
      auto t = std::make_shared<FakeTask>(std::make_shared<zelk::pkg::schedule::WindowedSchedule>(
                                              10s, std::nullopt, std::nullopt, 0),
                                          zelk::scheduler::workflow::SchedulerWorkflow{}, false);
      t->SetName(fmt::format("task-{:03}", i));
      // Keyed by the task's own ID, not by the padded name set above.
      tasks_[t->ID()] = t;
    }
  }
  zelk::core::task::CreatedTask CreateTask(
      std::shared_ptr<zelk::pkg::schedule::Schedule>, zelk::scheduler::workflow::SchedulerWorkflow,
      bool, const std::vector<zelk::core::task::TaskOption>&) override {
    return {};
  }
  zelk::Result<void> RemoveTask(const std::string&, bool) override { return {}; }
  zelk::Result<std::shared_ptr<zelk::core::task::Task>> EnableTask(const std::string&) override {
    return std::unexpected(zelk::Error("Task not found"));
  }
  zelk::Result<std::shared_ptr<zelk::core::task::Task>> GetTask(const std::string&) const override {
    return std::unexpected(zelk::Error("Task not found"));
  }
  // The names passed in are ignored and the whole map is returned by value, so each GET /v1/tasks
  // includes copying 100 entries.
  api::TaskMap GetTasks(const std::vector<std::string>& = {}) const override { return tasks_; }
  zelk::core::serror::ZelkErrors StartTask(const std::string&) override { return {}; }
  zelk::core::serror::ZelkErrors StopTask(const std::string&) override { return {}; }
  zelk::Result<std::shared_ptr<const zelk::core::TaskDetails>> TaskDetails(
      const std::string&) const override {
    return std::unexpected(zelk::Error("Task not found"));
  }
  zelk::Result<std::shared_ptr<zelk::scheduler::TaskWatcherCloser>> WatchTask(
      const std::string&, std::shared_ptr<zelk::scheduler::TaskWatcherHandler> handler) override {
    // The handler is stored before registered is set. StreamFigures waits for the flag on another
    // thread and then uses watcher without a lock, so the order of these two lines is what makes
    // the pointer visible there. There is one slot: a second watch would replace the first.
    watcher = std::move(handler);
    registered.store(true);
    return std::make_shared<Closer>();
  }

  // Null until WatchTask has run; read it only after registered is true.
  std::shared_ptr<zelk::scheduler::TaskWatcherHandler> watcher;
  std::atomic<bool> registered{false};

 private:
  // Closing does nothing: the handler stays in watcher until it is replaced or the BenchTasks
  // object goes.
  struct Closer final : zelk::scheduler::TaskWatcherCloser {
    zelk::Result<void> Close() override { return {}; }
  };
  api::TaskMap tasks_;
};

// The baseline: Beast's asynchronous server answering each path with fixed bytes.
using Answers = std::map<std::string, std::pair<std::string, std::string>>;  // body, type

// One connection of the baseline. Read and Answer start each other from their completion handlers,
// and each handler holds a shared_ptr to the session, so it lives exactly as long as an operation
// is pending and must be created through make_shared.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  BareSession(net::local::stream_protocol::socket s, const Answers& a)
      : socket_(std::move(s)), answers_(a) {}
  void Read() {
    // Beast must be given an empty message to read into, while buffer_ is kept, as it may already
    // hold the start of the next request.
    req_ = {};
    http::async_read(socket_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->Answer();
                     });
  }

 private:
  void Answer() {
    res_ = {};
    res_.result(http::status::ok);
    res_.version(req_.version());
    // The whole request target is the key, query included, so "/v1/tasks?a=b" would not match
    // "/v1/tasks". A target that is not in the map gets status 200 with an empty body and no
    // content type.
    auto it = answers_.find(std::string(req_.target()));
    if (it != answers_.end()) {
      res_.set(http::field::content_type, it->second.second);
      // string_body owns its text, so the baseline copies the full body for each answer.
      res_.body() = it->second.first;
    }
    // Needs the version set above, which decides how keep-alive is written.
    res_.keep_alive(req_.keep_alive());
    // Works out Content-Length from the body, hence after it; an empty body gets a length of 0, so
    // the client does not wait for more.
    res_.prepare_payload();
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // After an error or a request to close, no read follows and the session is released together
      // with its socket.
      if (!ec && self->req_.keep_alive()) self->Read();
    });
  }

  net::local::stream_protocol::socket socket_;
  // Read by sessions on several threads without a lock: the map must outlive the server and must
  // not change while it runs.
  const Answers& answers_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// The listener of the baseline, with `threads` threads sharing one io_context. Handlers of a
// session may run on different threads but never at once, as each session has one operation
// pending, so no strand is used.
class BareServer {
 public:
  BareServer(const std::string& path, int threads, const Answers& a)
      : answers_(a), acceptor_(io_, net::local::stream_protocol::endpoint(path)) {
    // Gives the context work before the threads enter run(), which would otherwise return
    // immediately.
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareServer() {
    // An accept is always pending, so the threads leave run() only because of this stop; joining
    // first would block for good.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, net::local::stream_protocol::socket s) {
      // Nobody else keeps the session: the handler that Read registers holds the reference from
      // here on.
      if (!ec) std::make_shared<BareSession>(std::move(s), answers_)->Read();
      Accept();
    });
  }

  const Answers& answers_;
  // Must come before acceptor_, which is constructed from it and destroyed before it.
  net::io_context io_;
  net::local::stream_protocol::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// A metric as a collector hands it over: a float, a three-element namespace, three tags.
class BenchMetric final : public zelk::core::metric::Metric {
 public:
  // The namespace is built once: i = 7 gives the elements zelk, bench, m0007. The padding gives
  // all metrics of a batch equally long names.
  explicit BenchMetric(int i)
      : ns_(zelk::core::metric::Namespace().AddStaticElements(
            {"zelk", "bench", fmt::format("m{:04}", i)})) {}
  std::shared_ptr<zelk::core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  zelk::pkg::value::Value Data() const override { return 42.125; }
  std::string Description() const override { return {}; }
  zelk::pkg::timefmt::TimePoint LastAdvertisedTime() const override { return {}; }
  zelk::core::metric::Namespace Namespace() const override { return ns_; }
  // Built on each call, so the stream pays for making the three tags every time it asks for them.
  zelk::core::metric::Tags Tags() const override {
    return {{"host", "bench-host"}, {"plugin_running_on", "bench-host"}, {"unit", "ms"}};
  }
  zelk::pkg::timefmt::TimePoint Timestamp() const override {
    return zelk::pkg::timefmt::TimePoint(std::chrono::nanoseconds(1766000000123456789));
  }
  std::string Unit() const override { return {}; }
  zelk::pkg::semverutil::Version Version() const override { return {}; }

 private:
  // Written with its full name because the method Namespace hides the type's short name inside
  // this class.
  zelk::core::metric::Namespace ns_;
};

// An answer writer that drops what it is given, counting the bytes.
class CountingWriter final : public api::ResponseWriter {
 public:
  api::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status stays; later calls change nothing.
    if (status_ == 0) status_ = status;
  }
  // Reports everything as taken, so the stream sees a client that is never slow and the figures
  // leave out the network.
  zelk::Result<size_t> Write(std::string_view data) override {
    bytes += data.size();
    return data.size();
  }
  zelk::Result<void> Flush() override { return {}; }
  int Status() const override { return status_; }
  void LiftWriteLimit() override {}

  // Atomic because the stream's thread adds to it while the object is shared with the measuring
  // thread.
  std::atomic<int64_t> bytes{0};

 private:
  api::Header headers_;
  int status_ = 0;
};

// Plays the scheduler on this thread while ServeTaskWatch runs on a second one, and hands it
// collections through the watcher that BenchTasks captured. Two phases share the one stream: first
// without pause for throughput, then spaced out for the wait of a single hand-over.
void StreamFigures(int seconds) {
  constexpr int kBatch = 1000;
  zelk::scheduler::plugin::Metrics batch;
  // Made once and sent again each time, so creating the metrics is not part of the figures.
  for (int i = 0; i < kBatch; ++i) batch.push_back(std::make_shared<BenchMetric>(i));
  BenchTasks tasks;
  CountingWriter w;
  zelk::testing::resthttp::FakeRequest r("GET", "/v2/tasks/t/watch");
  zelk::mgmt::rest::server::v2::StreamOptions o;
  o.api = "v2";
  o.module = "_mgmt-rest-v2";
  o.wg = std::make_shared<zelk::pkg::sync::WaitGroup>();
  o.fail = [](int, const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  // The thread refers to locals of this function, so it has to be joined before they go.
  std::thread stream([&] { zelk::mgmt::rest::server::v2::ServeTaskWatch(tasks, "t", w, r, o); });
  while (!tasks.registered.load()) std::this_thread::sleep_for(1ms);

  // Saturation: collections one after another, as fast as the stream takes them.
  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  int64_t collections = 0;
  while (std::chrono::steady_clock::now() < until) {
    // How long this call takes sets the pace of the loop: the next collection follows as soon as
    // it returns.
    tasks.watcher->CatchCollection("t", batch);
    ++collections;
  }
  // Measured and not taken from `seconds`, because the last hand-over begins before `until` and
  // may end after it.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;

  // Paced: one collection every 20 ms, the stream idle in between; each hand-over's wait.
  std::vector<double> waits;
  // 200 samples at 20 ms take at least 4 s, whatever `seconds` is.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    // Taken after the sleep, so that only the hand-over itself is timed.
    const auto t0 = std::chrono::steady_clock::now();
    tasks.watcher->CatchCollection("t", batch);
    waits.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Closing kill makes ServeTaskWatch return; without it the join would wait forever. The byte
  // count is read after the join, when no more can be added.
  o.kill.Close();
  stream.join();
  std::sort(waits.begin(), waits.end());
  // Needs sorted input. The index is cut to a whole number: of 200 waits, p50 is at 0.5 * 199 =
  // 99.5, so index 99, and p99 at 197.01, so index 197, the third largest.
  auto pct = [&](double p) { return waits[static_cast<size_t>(p * (waits.size() - 1))]; };
  const double metrics = static_cast<double>(collections) * kBatch;
  // Rates use the first phase only, but w.bytes covers both, so the 200 paced collections are
  // added to the divisor: 500 collections back to back give 500,000 + 200,000 metrics.
  std::printf(
      "\nOne event stream, %d-metric collections back to back for %d s: %.0f metrics/s, %.0f "
      "metrics per CPU second (%.2f cores busy), %.0f bytes per metric\n",
      kBatch, seconds, metrics / elapsed, metrics / cpu, cpu / elapsed,
      static_cast<double>(w.bytes.load()) / (metrics + 200.0 * kBatch));
  std::printf(
      "Hand-over of one collection to an idle stream (the scheduler's wait), one every 20 ms: "
      "p50 %.1f µs, p99 %.1f µs, max %.1f µs\n",
      pct(0.5), pct(0.99), waits.back());
}

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  int seconds = 2;
  int beast_threads = 4;
  int rounds = 3;
  std::vector<int> conn_counts = {1, 8};
  // Each flag takes a value, hence steps of two. The loop also visits a last argument that stands
  // alone, and the i + 1 check in each branch sends it to the usage text.
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 < argc && flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (i + 1 < argc && flag == "--connections") {
      conn_counts = ParseList(argv[i + 1]);
    } else if (i + 1 < argc && flag == "--rounds") {
      // At least 1, since the medians below index into the list of rounds.
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (i + 1 < argc && flag == "--beast-threads") {
      beast_threads = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds N] [--rounds N] [--connections 1,8] [--beast-threads N]\n"
                   "REST API v1 and v2 on a Unix socket against a bare Beast server, and one task "
                   "event stream.\n",
                   argv[0]);
      // Asking for help is a success; an unknown flag or a missing value is not.
      return flag == "--help" || flag == "-h" ? 0 : 2;
    }
  }
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);

  // An array because mkdtemp fills in the X's in place; the directory is new for each run, so runs
  // side by side do not share sockets.
  char tmpl[] = "/tmp/zelk-bench-restv12-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string ours_sock = dir + "/ours.sock";
  const std::string bare_sock = dir + "/bare.sock";

  auto cfg = zelk::mgmt::rest::server::GetDefaultConfig();
  cfg.Addr = "unix://" + ours_sock;
  // The route handlers are made in a callback because their settings come from the context the
  // server passes in: v1 and v2 get the same wait group and kill signal.
  auto made = zelk::mgmt::rest::server::Server::New(
      cfg, [](const zelk::mgmt::rest::server::APIContext& ctx) {
        zelk::mgmt::rest::server::v2::Settings s{
            .wg = ctx.wg,
            .kill = ctx.kill,
            .protocol = ctx.protocol,
            .max_uploaded_file_size = ctx.config.MaxUploadedFileSize,
            .local_whitelist = ctx.config.PluginLoadLocalWhitelist};
        return std::vector<std::shared_ptr<api::API>>{zelk::mgmt::rest::server::v1::New(s),
                                                      zelk::mgmt::rest::server::v2::New(s)};
      });
  if (!made) {
    std::fprintf(stderr, "cannot build the REST server: %s\n", made.error().Text().c_str());
    return 1;
  }
  auto ours = *made;
  // Both managers are bound before Start, so the first request already finds them.
  ours->BindPluginManager(zelk::scheduler::workflow::TaskVersion::kPluginsV1,
                          std::make_shared<BenchPlugins>());
  ours->BindTaskManager(std::make_shared<BenchTasks>());
  if (!ours->Start()) {
    std::fprintf(stderr, "cannot start the REST server\n");
    return 1;
  }

  // The bare server answers our very bytes.
  const std::vector<std::string> paths = {"/v2/plugins", "/v1/tasks"};
  Answers answers;
  for (const auto& p : paths) {
    auto res =
        zelk::testing::resthttp::Fetch({.url = "http://localhost" + p, .unix_socket = ours_sock});
    // Anything but 200 ends the run: the baseline would otherwise repeat an error answer and the
    // comparison would mean nothing.
    if (!res || res->status != 200) {
      std::fprintf(stderr, "GET %s failed\n", p.c_str());
      return 1;
    }
    // The content type is kept with the body, so that the baseline can send both.
    answers[p] = {res->body, std::string(res->headers.Get("Content-Type"))};
  }
  // Built only after the map is filled, because its threads read the map without a lock, and
  // declared after it, so that it stops before the map is destroyed.
  BareServer bare(bare_sock, beast_threads, answers);

  // The handlers alone, in this thread, without HTTP: where a request's time goes.
  {
    // Separate instances with default settings and managers of their own; the running server is
    // not involved.
    zelk::mgmt::rest::server::v2::Settings s;
    std::vector<std::shared_ptr<api::API>> apis = {zelk::mgmt::rest::server::v1::New(s),
                                                   zelk::mgmt::rest::server::v2::New(s)};
    for (auto& a : apis) {
      a->BindPluginManager(zelk::scheduler::workflow::TaskVersion::kPluginsV1,
                           std::make_shared<BenchPlugins>());
      a->BindTaskManager(std::make_shared<BenchTasks>());
    }
    for (const auto& p : paths) {
      for (auto& a : apis) {
        for (auto& route : a->GetRoutes()) {
          // Each path is looked up in the routes of both versions, by method and by the exact
          // path.
          if (route.Method != "GET" || route.Path != p) continue;
          constexpr int kCalls = 2000;
          const auto t0 = std::chrono::steady_clock::now();
          for (int i = 0; i < kCalls; ++i) {
            // A new request and recorder for each call keep bodies from piling up; making them is
            // included in the time per request.
            zelk::testing::resthttp::FakeRequest req("GET", p);
            zelk::testing::resthttp::ResponseRecorder rec;
            // Neither path has a variable part, so the parameters are empty.
            route.Handle(rec, req, api::Params());
          }
          // A mean over the 2000 calls, unlike the medians in the table below.
          const double us =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count() /
              kCalls;
          std::printf("handler of %s alone: %.1f µs per request\n", p.c_str(), us);
        }
      }
    }
  }

  std::printf(
      "Unix socket, requests per second, %d s per figure, median of %d rounds; bare async Beast "
      "server on %d threads answering the same bytes\n\n",
      seconds, rounds, beast_threads);
  std::printf("%-13s %8s %6s %11s %11s %7s\n", "path", "bytes", "conns", "ours", "bare", "ratio");
  for (const auto& p : paths) {
    for (int conns : conn_counts) {
      std::vector<double> o, b;
      for (int i = 0; i < rounds; ++i) {
        // The two servers take turns within each round, so a change in the machine's load falls on
        // both.
        o.push_back(zelk::bench::LoadGet(ours_sock, 0, p, conns, seconds));
        b.push_back(zelk::bench::LoadGet(bare_sock, 0, p, conns, seconds));
      }
      std::sort(o.begin(), o.end());
      std::sort(b.begin(), b.end());
      // The middle of the sorted rounds; with an even number it is the upper of the two middle
      // ones.
      const double om = o[o.size() / 2], bm = b[b.size() / 2];
      // The size is that of the body without headers. The key is already in the map, so operator[]
      // inserts nothing while the baseline's threads may read it.
      std::printf("%-13s %8zu %6d %11.0f %11.0f %7.2f\n", p.c_str(), answers[p].first.size(), conns,
                  om, bm, om / bm);
      std::fflush(stdout);
    }
  }
  // Stopped before the stream is measured, so that the server takes no part in those figures.
  ours->Stop();
  // The unbroken phase runs twice as long as one HTTP figure, 4 s by default.
  StreamFigures(seconds * 2);
  std::filesystem::remove_all(dir);
  // Returning destroys `bare`, which stops and joins its threads.
  return 0;
}
