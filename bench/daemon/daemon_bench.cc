// The daemon as a whole, started as a program on a temporary Unix socket:
//   BM_StartToFirstAnswer/tolzelkd: from starting tolzelkd (defaults, no configuration file, log
//     at warning level to standard output) to the first HTTP answer on its socket (GET
//     /v3/plugins, whatever the status); then the idle resident set, read from /proc once the
//     daemon has served that answer and its autoload has run (counter "idle_rss_MiB").
//   BM_StartToFirstAnswer/bare: the floor: the same for zelk-bench-bare-server, a bare program
//     that binds the same socket kind and answers every request with a fixed 404.
// Each iteration starts a fresh process and ends it with SIGTERM.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/support.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace {

using zelk::testing::process::Process;

// One GET on the socket; true once a status line came back.
bool Answers(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    static constexpr char kRequest[] =
        "GET /v3/plugins HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::write(fd, kRequest, sizeof(kRequest) - 1) == sizeof(kRequest) - 1) {
      char buf[16];
      ssize_t n = ::read(fd, buf, sizeof(buf));
      ok = n >= 12 && std::string(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::vector<std::string> Command(bool daemon, const std::string& dir) {
  if (!daemon) return {ZELK_BARE_SERVER_PATH, dir + "/z.sock"};
  return {ZELK_TOLZELKD_PATH,
          "--log-path",
          "",
          "--log-level",
          "warning",
          "--plugin-trust",
          "0",
          "--control-listen-port",
          "0",
          "--api-addr",
          "unix://" + dir + "/z.sock",
          "--temp_dir_path",
          dir};
}

void BM_StartToFirstAnswer(benchmark::State& state, bool daemon) {
  double rss = 0;
  int runs = 0;
  for (auto _ : state) {
    zelk::testing::support::TempDir dir;
    const std::string socket = dir.path() + "/z.sock";
    const auto start = std::chrono::steady_clock::now();
    auto p = Process::Spawn(Command(daemon, dir.path()),
                            {.stderr_mode = zelk::testing::process::StderrMode::kCapture});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    const auto give_up = start + std::chrono::seconds(30);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < give_up) {
      answered = Answers(socket);
      if (!answered) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto end = std::chrono::steady_clock::now();
    if (!answered) {
      state.SkipWithError("no answer within 30 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.PauseTiming();
    // Idle: the autoload has run (nothing to load by default) and no request is in flight.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss += RssMiB(p->pid());
    ++runs;
    p->Signal(SIGTERM);
    p->Wait(std::chrono::seconds(20));
    state.ResumeTiming();
  }
  if (runs > 0) state.counters["idle_rss_MiB"] = rss / runs;
}

BENCHMARK_CAPTURE(BM_StartToFirstAnswer, tolzelkd, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_StartToFirstAnswer, bare, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
