// holtc's records to running tasks beside the same manifests created over REST API v3, and the
// daemon's resident set with tasks of either kind, in one run against the built daemon:
//
//   rate/holtc  a daemon with holtc's section, certificates on standard input, connected to
//               testing/holt's fake service; one sync offering N "task" records (distinct keys,
//               one manifest), timed from the sync request to the moment GET /v3/tasks lists N
//               "HOLTC-" tasks running.
//   rate/rest   a daemon without holtc; the same manifest created N times over REST API v3 by
//               one client on one kept-alive connection, timed from the first request to the
//               moment GET /v3/tasks lists N tasks running.
//   rss/holtc, rss/rest   the same with M tasks, then VmRSS of the daemon once it settled (at
//               least --settle-s, longer than the allocator's 10 s decay of unused pages).
//   flood/holtc (with --failing-records F) one sync of F records of a type holtc has no handler
//               for: the time until each was reported, the most threads the daemon had on the
//               way, and VmRSS once it settled while the records wait for their retry.
//
// In both rate runs a second client polls GET /v3/tasks from the start, so both daemons answer
// the same listings while they make tasks. Repetitions interleave the sides and alternate which
// goes first; the summary gives medians and ranges, holtc's rate over REST's and the RSS
// difference.
//
//   zelk_bench_holtc_tasks --repetitions 3 --tasks 200 --rss-tasks 100
//   zelk_bench_holtc_tasks --only-rate --repetitions 1 --perf-record /tmp/p   # perf of both sides
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mgmt/rest/client/client.h"
#include "pkg/paths/paths.h"
#include "pkg/yaml/yaml.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"
#include "testing/plugins/v2/paths.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::bench::holtc_tasks {
namespace {

using namespace std::chrono_literals;
namespace fake = ::zelk::testing::holt;
namespace certs = ::zelk::testing::certs;
namespace process = ::zelk::testing::process;
namespace rest = ::zelk::mgmt::rest::client;
using Clock = std::chrono::steady_clock;
using ::zelk::testing::support::TempDir;

struct Flags {
  std::string tolzelkd = ZELK_TOLZELKD_PATH;
  int repetitions = 3;
  int tasks = 200;
  int rss_tasks = 100;
  int failing_records = 0;
  int poll_ms = 10;
  std::string interval = "1s";
  std::string log_level = "warning";
  int timeout_s = 180;
  int settle_s = 12;
  bool only_rate = false;
  bool only_rss = false;
  bool only_flood = false;
  std::string perf_record;
};

constexpr char kHelp[] = R"(Usage: zelk_bench_holtc_tasks [flags]

holtc's "task" records to running tasks beside the same manifests created over REST API v3, and
the daemon's resident set with holtc's tasks beside the same tasks made over REST.

Flags:
  --tolzelkd PATH     the daemon to run (default: the one built with this program)
  --repetitions N     runs of each side, interleaved (default 3)
  --tasks N           records in the one sync, and REST creations, of a rate run (default 200)
  --rss-tasks N       tasks of a resident-set run (default 100)
  --failing-records F also a flood run of F records of an unknown type per repetition (default
                      0: none)
  --only-flood        only the flood runs (default F: 1000)
  --poll-ms N         period of the GET /v3/tasks poll (default 10)
  --interval D        the tasks' schedule interval (default 1s)
  --log-level L       the daemons' log level (default warning)
  --timeout-s N       the longest a run may take to get its tasks running (default 180)
  --settle-s N        the least time VmRSS is sampled before a reading counts (default 12)
  --only-rate         skip the resident-set runs
  --only-rss          skip the rate runs
  --perf-record P     record the daemon with perf over the first rate run of each side, into
                      P-holtc.data and P-rest.data (call graphs from DWARF)
  --help              this text

Goals: holtc's tasks per second at least 0.8x REST's; the resident set with holtc's tasks at most
5 MiB above the one with REST's.
)";

std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const auto next = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      std::cerr << "flag " << arg << " needs a value\n";
      return std::nullopt;
    };
    const auto number = [&](int& out, int least) {
      auto v = next();
      if (!v) return false;
      char* end = nullptr;
      const long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || n < least || n > 1000000) {
        std::cerr << "flag " << arg << ": " << *v << " is no number of at least " << least << "\n";
        return false;
      }
      out = static_cast<int>(n);
      return true;
    };
    const auto text = [&](std::string& out) {
      auto v = next();
      if (!v) return false;
      out = *v;
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (arg == "--tolzelkd") {
      ok = text(f.tolzelkd);
    } else if (arg == "--repetitions") {
      ok = number(f.repetitions, 1);
    } else if (arg == "--tasks") {
      ok = number(f.tasks, 1);
    } else if (arg == "--rss-tasks") {
      ok = number(f.rss_tasks, 0);
    } else if (arg == "--failing-records") {
      ok = number(f.failing_records, 0);
    } else if (arg == "--poll-ms") {
      ok = number(f.poll_ms, 1);
    } else if (arg == "--interval") {
      ok = text(f.interval);
    } else if (arg == "--log-level") {
      ok = text(f.log_level);
    } else if (arg == "--timeout-s") {
      ok = number(f.timeout_s, 1);
    } else if (arg == "--settle-s") {
      ok = number(f.settle_s, 0);
    } else if (arg == "--only-rate") {
      f.only_rate = true;
    } else if (arg == "--perf-record") {
      ok = text(f.perf_record);
    } else if (arg == "--only-rss") {
      f.only_rss = true;
    } else if (arg == "--only-flood") {
      f.only_flood = true;
    } else {
      std::cerr << "unknown flag " << arg << "\n\n" << kHelp;
      return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  if (f.only_rate + f.only_rss + f.only_flood > 1) {
    std::cerr << "--only-rate, --only-rss and --only-flood exclude each other\n";
    return std::nullopt;
  }
  if (f.only_flood && f.failing_records == 0) f.failing_records = 1000;
  return f;
}

// The manifest every task of both sides is made from: the v2 test collector program into the
// compiled-in file publisher writing to /dev/null. It holds no template action, so holtc's render
// hands it on as it is and both sides read the same text.
std::string Manifest(const Flags& flags) {
  return fmt::format(
      "version: 2\n"
      "schedule:\n"
      "  type: simple\n"
      "  interval: {}\n"
      "plugins:\n"
      "  - plugin_name: mock-v2\n"
      "    binary_name: zelk-test-v2-collector-mock\n"
      "    config:\n"
      "      count: 2\n"
      "    publish:\n"
      "      - plugin_name: file\n"
      "        config:\n"
      "          file: /dev/null\n",
      flags.interval);
}

// Fields of /proc/<pid>/status, in KiB for sizes.
std::optional<int64_t> StatusField(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::strtoll(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

// User and system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The daemon's children (the plugin programs it runs), which any of its threads may have started.
int Children(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(t.path() / "children");
    for (std::string id; in >> id;) ++n;
  }
  return n;
}

// One daemon on a temporary folder, its merged output drained by a thread of its own (the last
// lines kept for a failure's report), its REST API reached over its Unix socket.
class Daemon {
 public:
  Daemon(const Flags& flags, const TempDir& dir, const std::string& config,
         std::optional<std::string> stdin_data) {
    socket_ = dir.File("z.sock");
    const std::vector<std::string> argv = {flags.tolzelkd,
                                           "--log-path",
                                           "",
                                           "--log-level",
                                           flags.log_level,
                                           "--log-format",
                                           "logfmt",
                                           "--plugin-trust",
                                           "0",
                                           "--control-listen-port",
                                           "0",
                                           "--api-addr",
                                           "unix://" + socket_,
                                           "--pid-file",
                                           dir.File("z.pid"),
                                           "--auto-discover",
                                           "",
                                           "--temp_dir_path",
                                           dir.path(),
                                           "--config",
                                           config};
    process::Options o{
        .env = {"ZELK_CONFIG_PATH", "ZELK_LOG_PATH", "ZELK_LOG_LEVEL", "ZELK_TRUST_LEVEL",
                "ZELK_ADDR", "ZELK_PORT", "HOLTC_PORT", "ZELK_TASKS_AUTOLOAD_PATH"},
        .stderr_mode = process::StderrMode::kMerge};
    if (stdin_data) {
      o.stdin_mode = process::StdinMode::kData;
      o.stdin_data = std::move(*stdin_data);
    }
    auto p = process::Process::Spawn(argv, o);
    if (!p) {
      error_ = p.error().Text();
      return;
    }
    process_.emplace(std::move(*p));
    pid_ = process_->pid();
    drain_ = std::thread([this] {
      for (std::optional<std::string> line; (line = process_->ReadLine(24h));) {
        std::lock_guard lock(mu_);
        tail_.push_back(std::move(*line));
        if (tail_.size() > 40) tail_.pop_front();
      }
      ended_ = true;
    });
  }
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // A REST client on a connection of its own.
  std::unique_ptr<rest::Client> Client() const {
    auto c = rest::Client::New("http+unix://" + socket_, "v3", {.timeout = 60s});
    if (!c) return nullptr;
    return std::move(*c);
  }

  // Waits until the daemon answers GET /v3/tasks.
  bool WaitReady(std::chrono::seconds timeout) {
    if (!process_) return false;
    auto c = Client();
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && !ended_) {
      if (c) {
        auto r = c->Send("GET", "/tasks", "", "");
        if (r && r->status == 200) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    error_ = "the daemon did not answer on " + socket_;
    return false;
  }

  std::string Tail() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : tail_) out += "  | " + l + "\n";
    return out;
  }

  void Stop() {
    if (!process_ || stopped_) return;
    stopped_ = true;
    process_->Signal(SIGTERM);
    if (!process_->Wait(60s)) {
      std::cerr << "the daemon " << pid_ << " did not end within 60 s of SIGTERM; killed\n";
      process_->Kill();
    }
    drain_.join();
  }

 private:
  std::string socket_;
  std::optional<process::Process> process_;
  pid_t pid_ = -1;
  std::string error_;
  std::thread drain_;
  std::atomic<bool> ended_ = false;
  bool stopped_ = false;
  std::mutex mu_;
  std::deque<std::string> tail_;  // guarded by mu_
};

struct Listing {
  int running = 0;  // listed as running
  int fired = 0;    // of them, those with a hit count
};

// The tasks GET /v3/tasks lists, those named with `prefix` when it is set.
std::optional<Listing> ListTasks(rest::Client& c, std::string_view prefix) {
  auto body = c.doRequest("GET", "/tasks");
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  Listing out;
  if (j.is_null()) return out;  // no task at all
  if (!j.is_array()) return std::nullopt;
  for (const auto& t : j) {
    if (!t.is_object()) continue;
    if (!prefix.empty() && !t.value("name", "").starts_with(prefix)) continue;
    if (t.value("task_state", "") != "Running") continue;
    ++out.running;
    out.fired += t.value("hit_count", 0) > 0;
  }
  return out;
}

struct Run {
  bool ok = false;
  std::string error;
  double seconds = 0;          // from the start to all tasks running
  double daemon_cpu_s = 0;     // the daemon's CPU time over that span
  double first_running_s = 0;  // when the poll first saw a running task
  double sync_asked_s = -1;    // holtc: when the fake served the sync
  double rss_mib = 0;
  double anon_mib = 0;  // of it, anonymous memory (the heap, stacks)
  double file_mib = 0;  // of it, mapped files (the program's and libraries' pages)
  int64_t threads = 0;
  int children = 0;
  int fired = 0;  // tasks that ran at least once by the end of the settle
  bool settled = false;
  int64_t reports = -1;      // holtc: error reports the service received by the end of the settle
  int64_t most_threads = 0;  // flood: the most threads seen until every record was reported
};

// Polls until `want` tasks run; true when they did before `deadline`. `each` runs before every
// poll; its false gives up.
bool PollRunning(rest::Client& c, std::string_view prefix, int want, int poll_ms,
                 Clock::time_point start, Clock::time_point deadline, Run& run,
                 const std::function<bool()>& each = {}) {
  for (;;) {
    if (each && !each()) return false;
    auto listed = ListTasks(c, prefix);
    std::optional<int> n;
    if (listed) n = listed->running;
    const auto now = Clock::now();
    if (n && *n > 0 && run.first_running_s == 0) {
      run.first_running_s = std::chrono::duration<double>(now - start).count();
    }
    if (n && *n >= want) {
      run.seconds = std::chrono::duration<double>(now - start).count();
      return true;
    }
    if (now > deadline) {
      run.error = fmt::format("{} of {} tasks running after {:.0f} s", n.value_or(-1), want,
                              std::chrono::duration<double>(now - start).count());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}

// Samples VmRSS every 250 ms until, after at least `least`, 8 samples in a row lie within 0.5 MiB
// of each other (or `least` + 30 s passed) and keeps the last.
void Settle(pid_t pid, std::chrono::seconds least, rest::Client& c, std::string_view prefix,
            Run& run) {
  std::vector<double> samples;
  const auto began = Clock::now();
  const auto deadline = began + least + 30s;
  while (Clock::now() < deadline) {
    samples.push_back(static_cast<double>(StatusField(pid, "VmRSS").value_or(0)) / 1024.0);
    if (samples.size() >= 8 && Clock::now() - began >= least) {
      const auto last = samples.end() - 8;
      const auto [lo, hi] = std::minmax_element(last, samples.end());
      if (*hi - *lo < 0.5) {
        run.settled = true;
        break;
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  run.rss_mib = samples.empty() ? 0 : samples.back();
  run.anon_mib = static_cast<double>(StatusField(pid, "RssAnon").value_or(0)) / 1024.0;
  run.file_mib = static_cast<double>(StatusField(pid, "RssFile").value_or(0)) / 1024.0;
  run.threads = StatusField(pid, "Threads").value_or(0);
  run.children = Children(pid);
  if (auto listed = ListTasks(c, prefix)) run.fired = listed->fired;
}

std::string DaemonConfig(const TempDir& dir, std::optional<int> holtc_port) {
  std::string text =
      fmt::format("control:\n  plugin_path: {}\n",
                  pkg::paths::Dir(::zelk::testing::plugins::v2::MockCollectorPath()));
  if (holtc_port) {
    text += fmt::format(
        "holtc:\n  port: {}\n  max_sync_interval: 1h\n  apply_record_retry_interval: 10s\n",
        *holtc_port);
  }
  return dir.Write("config.yaml", text);
}

// perf recording one daemon from the constructor's end until Stop(), when `file` is not empty. The
// recording starts disabled and is switched on and off through perf's control FIFOs, each command
// acknowledged, so that the window is exactly the measured one.
class Profile {
 public:
  Profile(const std::string& file, pid_t pid) {
    if (file.empty()) return;
    const std::string ctl = fifos_.File("ctl"), ack = fifos_.File("ack");
    if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) {
      std::cerr << "cannot make perf's control FIFOs: " << std::strerror(errno) << "\n";
      return;
    }
    auto p = process::Process::Spawn(
        {"perf", "record", "-q", "-F", "1999", "--call-graph", "dwarf,16384", "-D", "-1",
         "--control", "fifo:" + ctl + "," + ack, "-p", std::to_string(pid), "-o", file},
        {.stderr_mode = process::StderrMode::kInherit});
    if (!p) {
      std::cerr << "perf did not start: " << p.error().Text() << "\n";
      return;
    }
    perf_.emplace(std::move(*p));
    // Read and write ends both, so that neither open waits for perf.
    ctl_ = ::open(ctl.c_str(), O_RDWR | O_CLOEXEC);
    ack_ = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
    if (!Command("enable")) std::cerr << "perf did not acknowledge \"enable\"\n";
  }
  ~Profile() { Stop(); }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  void Stop() {
    if (!perf_) return;
    Command("disable");
    perf_->Signal(SIGINT);
    if (!perf_->Wait(120s)) perf_->Kill();
    perf_.reset();
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
    ctl_ = ack_ = -1;
  }

 private:
  // Sends a command and waits up to 10 s for its acknowledgement.
  bool Command(std::string_view command) {
    if (ctl_ < 0 || ack_ < 0) return false;
    const std::string line = std::string(command) + "\n";
    if (::write(ctl_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    pollfd fd{.fd = ack_, .events = POLLIN, .revents = 0};
    if (::poll(&fd, 1, 10000) != 1) return false;
    char buf[16];
    return ::read(ack_, buf, sizeof(buf)) > 0;
  }

  TempDir fifos_;
  std::optional<process::Process> perf_;
  int ctl_ = -1;
  int ack_ = -1;
};

// holtc's side: one sync of `n` records, each made into a task; or, `failing`, of a type that no
// handler knows, each reported and then waiting for its retry (10 s).
Run HoltcRun(const Flags& flags, const certs::Certs& c, int n, bool rss,
             const std::string& perf_file = "", bool failing = false) {
  Run run;
  auto started = fake::FakeHolt::Start(c);
  if (!started) {
    run.error = "the fake service did not start: " + started.error().Text();
    return run;
  }
  fake::FakeHolt& holt = **started;
  holt.SetRecording(false);
  fake::plugins::GetKetParamsResponse params;
  params.set_access_token("ket-token-bench");
  params.set_id_token("jwt-token-bench");
  holt.SetKetParams(params);
  holt.SetSync(fake::SyncScript::Partial(0, "", {}));

  TempDir dir;
  Daemon d(flags, dir, DaemonConfig(dir, holt.port()), fake::CertificateDataJSON(c, c.client));
  if (!d.WaitReady(60s)) {
    run.error = d.error() + "\n" + d.Tail();
    return run;
  }
  // Connected, its first sync (from revision 0) answered and the message stream open.
  if (!holt.WaitFor(
          [&] { return holt.OpenStreams().size() == 1 && holt.SyncRevisions().size() >= 1; },
          60s)) {
    run.error = "holtc did not connect to the fake service\n" + d.Tail();
    return run;
  }
  const std::string manifest = Manifest(flags);
  std::vector<fake::Record> records;
  records.reserve(n);
  for (int i = 0; i < n; ++i) {
    records.push_back({fmt::format("{:08x}-0000-4000-8000-{:012x}", 0xb0000000u + i, i),
                       failing ? "bench-unknown" : "task", manifest, i + 1});
  }
  holt.SetSync(fake::SyncScript::Partial(n, "bench", std::move(records)));
  auto poll = d.Client();
  if (!poll) {
    run.error = "no REST client";
    return run;
  }
  const size_t syncs = holt.SyncRevisions().size();
  const double cpu0 = CpuSeconds(d.pid());
  Profile profile(perf_file, d.pid());
  const auto start = Clock::now();
  holt.Deliver(fake::MakeMessage({{"qv-jex-content-type", {"sync-configuration"}}}));
  const auto deadline = start + std::chrono::seconds(flags.timeout_s);
  const auto note_sync = [&] {
    if (run.sync_asked_s < 0 && holt.SyncRevisions().size() > syncs) {
      run.sync_asked_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return true;
  };
  if (failing) {
    // Every record reported once; the thread count sampled on the way.
    for (;;) {
      run.most_threads = std::max(run.most_threads, StatusField(d.pid(), "Threads").value_or(0));
      if (holt.SentCount() >= n) break;
      if (Clock::now() > deadline) {
        run.error = fmt::format("{} of {} records reported\n{}", holt.SentCount(), n, d.Tail());
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(flags.poll_ms));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } else if (!PollRunning(*poll, "HOLTC-", n, flags.poll_ms, start, deadline, run, note_sync)) {
    run.error += "\n" + d.Tail();
    return run;
  }
  run.daemon_cpu_s = CpuSeconds(d.pid()) - cpu0;
  profile.Stop();
  if (rss) {
    Settle(d.pid(), std::chrono::seconds(flags.settle_s), *poll, "HOLTC-", run);
    run.reports = holt.SentCount();
  }
  run.ok = true;
  return run;
}

// REST's side: the same manifest created `n` times by one client, sequentially.
Run RestRun(const Flags& flags, int n, bool rss, const std::string& perf_file = "") {
  Run run;
  auto body = pkg::yaml::ToJSONText(Manifest(flags));
  if (!body) {
    run.error = "the manifest does not convert: " + body.error().Text();
    return run;
  }
  TempDir dir;
  Daemon d(flags, dir, DaemonConfig(dir, std::nullopt), std::nullopt);
  if (!d.WaitReady(60s)) {
    run.error = d.error() + "\n" + d.Tail();
    return run;
  }
  auto poll = d.Client();
  auto client = d.Client();
  if (!poll || !client) {
    run.error = "no REST client";
    return run;
  }
  // The client's connection is open before the clock starts, as holtc's is.
  if (auto r = client->Send("GET", "/tasks", "", ""); !r) {
    run.error = r.error().Text();
    return run;
  }
  std::string failure;
  std::atomic<bool> gave_up = false;
  const double cpu0 = CpuSeconds(d.pid());
  Profile profile(perf_file, d.pid());
  const auto start = Clock::now();
  std::thread creator([&] {
    for (int i = 0; i < n; ++i) {
      auto r = client->doRequest("POST", "/tasks", "application/json", *body);
      if (!r) {
        failure = fmt::format("creation {} failed: {}", i + 1, r.error().Text());
        gave_up = true;
        return;
      }
    }
  });
  const auto deadline = start + std::chrono::seconds(flags.timeout_s);
  const bool all =
      PollRunning(*poll, "", n, flags.poll_ms, start, deadline, run, [&] { return !gave_up; });
  creator.join();
  if (!failure.empty() || !all) {
    run.error = failure + (failure.empty() ? "" : "; ") + run.error + "\n" + d.Tail();
    return run;
  }
  run.daemon_cpu_s = CpuSeconds(d.pid()) - cpu0;
  profile.Stop();
  if (rss) Settle(d.pid(), std::chrono::seconds(flags.settle_s), *poll, "", run);
  run.ok = true;
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string Summary(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "n/a";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format(fmt::runtime(std::string(format) + " ({} to {})"), Median(v),
                     fmt::format(fmt::runtime(format), *lo),
                     fmt::format(fmt::runtime(format), *hi));
}

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = ParseFlags(argc, argv);
  if (!parsed) return 2;
  const Flags flags = *parsed;
  auto made = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
  if (!made) {
    std::cerr << "cannot make certificates: " << made.error().Text() << "\n";
    return 1;
  }
  const certs::Certs& c = *made;
  fmt::print(
      "daemon {}\n{} repetitions; rate runs of {} tasks, resident-set runs of {}; "
      "interval {}, poll every {} ms, log level {}\n",
      flags.tolzelkd, flags.repetitions, flags.tasks, flags.rss_tasks, flags.interval,
      flags.poll_ms, flags.log_level);
  std::fflush(stdout);

  std::vector<double> holtc_rate, rest_rate, ratios;
  std::vector<double> holtc_rss, rest_rss, rss_diff, anon_diff, file_diff;
  std::vector<double> flood_rss, flood_threads;
  bool failed = false;
  const auto report = [&](const char* what, int n, const Run& r) {
    if (!r.ok) {
      fmt::print("  {}: FAILED: {}\n", what, r.error);
      failed = true;
    } else if (r.most_threads > 0) {
      fmt::print(
          "  {}: {} records reported after {:.3f} s, at most {} threads on the way; settled "
          "VmRSS {:.1f} MiB{} (anonymous {:.1f}, files {:.1f}), {} threads, {} error reports\n",
          what, n, r.seconds, r.most_threads, r.rss_mib, r.settled ? "" : " (not settled)",
          r.anon_mib, r.file_mib, r.threads, r.reports);
    } else if (r.rss_mib > 0) {
      fmt::print(
          "  {}: {} tasks running after {:.3f} s, {} fired; VmRSS {:.1f} MiB{} (anonymous "
          "{:.1f}, files {:.1f}), {} threads, {} children{}\n",
          what, n, r.seconds, r.fired, r.rss_mib, r.settled ? "" : " (not settled)", r.anon_mib,
          r.file_mib, r.threads, r.children,
          r.reports >= 0 ? fmt::format(", {} error reports", r.reports) : std::string());
    } else {
      fmt::print(
          "  {}: {} tasks running after {:.3f} s = {:.1f} tasks/s; daemon CPU {:.2f} s; "
          "first running at {:.3f} s{}\n",
          what, n, r.seconds, n / r.seconds, r.daemon_cpu_s, r.first_running_s,
          r.sync_asked_s >= 0 ? fmt::format("; sync served at {:.3f} s", r.sync_asked_s)
                              : std::string());
    }
    std::fflush(stdout);
  };

  const auto perf = [&](int rep, const char* side) {
    return rep == 0 && !flags.perf_record.empty() ? flags.perf_record + "-" + side + ".data"
                                                  : std::string();
  };
  for (int rep = 0; rep < flags.repetitions; ++rep) {
    const bool holtc_first = rep % 2 == 0;
    fmt::print("repetition {} ({} first)\n", rep + 1, holtc_first ? "holtc" : "REST");
    std::fflush(stdout);
    if (!flags.only_rss && !flags.only_flood) {
      Run h, r;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == holtc_first) {
          h = HoltcRun(flags, c, flags.tasks, false, perf(rep, "holtc"));
          report("rate/holtc", flags.tasks, h);
        } else {
          r = RestRun(flags, flags.tasks, false, perf(rep, "rest"));
          report("rate/rest ", flags.tasks, r);
        }
      }
      if (h.ok && r.ok) {
        holtc_rate.push_back(flags.tasks / h.seconds);
        rest_rate.push_back(flags.tasks / r.seconds);
        ratios.push_back(r.seconds / h.seconds);
      }
    }
    if (!flags.only_rate && !flags.only_flood) {
      Run h, r;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == holtc_first) {
          h = HoltcRun(flags, c, flags.rss_tasks, true);
          report("rss/holtc ", flags.rss_tasks, h);
        } else {
          r = RestRun(flags, flags.rss_tasks, true);
          report("rss/rest  ", flags.rss_tasks, r);
        }
      }
      if (h.ok && r.ok) {
        holtc_rss.push_back(h.rss_mib);
        rest_rss.push_back(r.rss_mib);
        rss_diff.push_back(h.rss_mib - r.rss_mib);
        anon_diff.push_back(h.anon_mib - r.anon_mib);
        file_diff.push_back(h.file_mib - r.file_mib);
      }
    }
    if (flags.failing_records > 0) {
      Run f = HoltcRun(flags, c, flags.failing_records, true, "", /*failing=*/true);
      report("flood/holtc", flags.failing_records, f);
      if (f.ok) {
        flood_rss.push_back(f.rss_mib);
        flood_threads.push_back(static_cast<double>(f.most_threads));
      }
    }
  }

  fmt::print("\nmedians (ranges) over {} repetitions\n", flags.repetitions);
  if (!flags.only_rss && !flags.only_flood) {
    fmt::print("  holtc records to running tasks: {} tasks/s\n", Summary(holtc_rate, "{:.1f}"));
    fmt::print("  REST v3 creations to running:   {} tasks/s\n", Summary(rest_rate, "{:.1f}"));
    fmt::print("  holtc / REST:                   {}  (goal >= 0.8) {}\n",
               Summary(ratios, "{:.2f}x"),
               ratios.empty()          ? "n/a"
               : Median(ratios) >= 0.8 ? "met"
                                       : "MISSED");
  }
  if (!flags.only_rate && !flags.only_flood) {
    fmt::print("  VmRSS, {} holtc tasks:          {} MiB\n", flags.rss_tasks,
               Summary(holtc_rss, "{:.1f}"));
    fmt::print("  VmRSS, {} REST tasks:           {} MiB\n", flags.rss_tasks,
               Summary(rest_rss, "{:.1f}"));
    fmt::print("  holtc - REST:                   {} MiB  (goal <= +5 MiB) {}\n",
               Summary(rss_diff, "{:+.1f}"),
               rss_diff.empty()          ? "n/a"
               : Median(rss_diff) <= 5.0 ? "met"
                                         : "MISSED");
    fmt::print("    of it anonymous:              {} MiB\n", Summary(anon_diff, "{:+.1f}"));
    fmt::print("    of it mapped files:           {} MiB\n", Summary(file_diff, "{:+.1f}"));
  }
  if (flags.failing_records > 0) {
    fmt::print("  VmRSS, {} failing records:      {} MiB\n", flags.failing_records,
               Summary(flood_rss, "{:.1f}"));
    fmt::print("  most threads on the way:        {}\n", Summary(flood_threads, "{:.0f}"));
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace zelk::bench::holtc_tasks

int main(int argc, char** argv) { return zelk::bench::holtc_tasks::Main(argc, argv); }
