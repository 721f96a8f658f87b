// zelk-bench-dockerreader: the two readers of the container logs benchmark (run.sh).
//
//   zelk-bench-dockerreader pump <socket> <container id> [direct | line=<n>]
//       The docker-logs collector's read of one container, in this process, as its container
//       pump does it: the Engine client's follow stream (stdout and stderr, from the first
//       entry), the StreamReader on its reading thread (the stream read 64 KiB at a time, the
//       lines of each read handed to the pump's loop together through the bounded batch queue),
//       containerPump::sendAll (line feeds trimmed, tags made once a batch), OneLine and the
//       collector's own adder into a collect context that counts the metrics. "direct" leaves the
//       reading thread and the hand-over out: every line goes from the frame reader to OneLine on
//       one thread. "line=<n>": every line handed over on its own through a channel of n places,
//       as the pump did before its lines went in batches (n = 0).
//   zelk-bench-dockerreader cli <command...>
//       Runs the command (`docker -H unix://... logs -f <id>`) with its output into a pipe and
//       counts the lines it writes; its CPU comes from wait4 once it has ended.
//
// Both print one line: "lines=<n> start=<ns> last=<ns> utime=<us> stime=<us> maxrss=<KiB>
// rss=<KiB>" with the wall clock (CLOCK_REALTIME, ns) when reading began and when the last line
// arrived, the CPU of the reader (the pump: this whole process; cli: the command alone), its peak
// resident size and (pump only) its resident size once the read has ended. cli adds "own_utime"
// and "own_stime", what counting the lines cost this process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/docker/docker.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-logs/dockerlogs/dockerlogs.h"
#include "plugins/zelk-plugin-logs/senders/sender.h"

namespace {

namespace docker = zelk::pkg::docker;
namespace dockerlogs = zelk::plugins::logs::dockerlogs;
namespace plugin = zelk::plugin_lib::v2::plugin;
namespace senders = zelk::plugins::logs::senders;
namespace sync = zelk::pkg::sync;

int64_t WallNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t Us(const timeval& t) { return int64_t(t.tv_sec) * 1'000'000 + t.tv_usec; }

// A task's collect context that only counts the metrics added to it and notes when the last came.
class CountingContext final : public plugin::CollectContext {
 public:
  zelk::Result<void> AddMetric(std::string_view, plugin::MetricValue, plugin::Modifiers) override {
    ++lines;
    last = WallNs();
    return {};
  }
  zelk::Result<std::shared_ptr<plugin::Dismisser>> AlwaysApply(std::string_view,
                                                               plugin::Modifiers) override {
    return zelk::Fail("not supported");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }
  std::optional<std::string> ConfigValue(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string, std::any) override {}
  std::optional<std::any> Load(std::string_view) const override { return std::nullopt; }
  zelk::Result<void> LoadTo(std::string_view, const plugin::Destination&) const override {
    return zelk::Fail("not supported");
  }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return false; }
  sync::Signal Done() const override { return done_; }
  zelk::pkg::log::Entry Logger() const override { return zelk::pkg::log::Entry(); }
  sync::Context RawContext() const override { return sync::Context::Background(); }

  int64_t lines = 0;
  int64_t last = 0;

 private:
  std::string raw_ = "{}";
  sync::Signal done_;
};

std::string TrimLineFeeds(const std::string& line) {
  const size_t b = line.find_first_not_of('\n');
  if (b == std::string::npos) return "";
  return line.substr(b, line.find_last_not_of('\n') - b + 1);
}

// The resident size of this process now, in KiB.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

int Pump(const std::string& socket, const std::string& id, const std::string& how, size_t places) {
  auto client = docker::Client::New(
      {.socket = "", .endpoint = "unix://" + socket, .negotiate_version = true});
  if (!client) {
    std::fprintf(stderr, "pump: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto info = (*client)->ContainerInspect(id);
  if (!info) {
    std::fprintf(stderr, "pump: %s\n", info.error().Text().c_str());
    return 1;
  }
  CountingContext ctx;
  auto pump = std::make_shared<dockerlogs::containerPump>();
  pump->container = *info;
  pump->lineSender =
      std::make_shared<senders::OneLine>(std::make_shared<dockerlogs::customAddMetric>(), &ctx);
  const int64_t start = WallNs();
  auto stream = (*client)->ContainerLogs(
      id, {.ShowStdout = true, .ShowStderr = true, .Follow = true, .Tail = "all"});
  if (!stream) {
    std::fprintf(stderr, "pump: %s\n", stream.error().Text().c_str());
    return 1;
  }
  const zelk::pkg::log::Entry lg;
  zelk::Result<void> read;
  if (how == "direct") {
    read = dockerlogs::ReadContainerStream(**stream, false, id, lg, [&](std::string line) {
      pump->send(TrimLineFeeds(line), zelk::pkg::chrono::SystemClock().Now());
      return true;
    });
  } else if (how == "line") {
    // Every line handed over on its own from the reading thread to the loop.
    std::shared_ptr<docker::Stream> s = std::move(*stream);
    sync::Channel<std::string> lines(places);
    sync::Signal left;
    std::jthread reader([&, s, lines, left] {
      read = dockerlogs::ReadContainerStream(*s, false, id, lg, [&](std::string line) {
        bool sent = false;
        sync::Select().Send(lines, std::move(line), &sent).Closed(left).Run();
        return sent;
      });
      lines.Close();
    });
    for (;;) {
      std::optional<std::string> line;
      sync::Select().Recv(lines, &line).Run();
      if (!line) break;
      *line = TrimLineFeeds(*line);
      pump->send(std::move(*line), zelk::pkg::chrono::SystemClock().Now());
    }
    left.Close();
    reader.join();
    s->Close();
  } else {
    // As the collector's container pump follows a container.
    dockerlogs::StreamReader reader(std::move(*stream), false, id, lg, {});
    while (auto batch = reader.Lines().Recv()) pump->sendAll(*batch);
    if (reader.error()) read = zelk::Unexpected(*reader.error());
  }
  if (!read) {
    std::fprintf(stderr, "pump: %s\n", read.error().Text().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("lines=%lld start=%lld last=%lld utime=%lld stime=%lld maxrss=%ld rss=%ld\n",
              (long long)ctx.lines, (long long)start, (long long)ctx.last,
              (long long)Us(ru.ru_utime), (long long)Us(ru.ru_stime), ru.ru_maxrss, RssKiB());
  return 0;
}

int Cli(char** argv) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("cli: pipe");
    return 1;
  }
  const int64_t start = WallNs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("cli: fork");
    return 1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execvp(argv[0], argv);
    std::perror("cli: exec");
    _exit(127);
  }
  close(fds[1]);
  std::vector<char> buf(1 << 16);
  int64_t lines = 0, last = 0;
  for (;;) {
    const ssize_t n = read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int64_t here = 0;
    for (const char* p = buf.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p))) != nullptr; ++p) {
      ++here;
    }
    if (here > 0) {
      lines += here;
      last = WallNs();
    }
  }
  close(fds[0]);
  int status = 0;
  rusage child{};
  if (wait4(pid, &status, 0, &child) < 0) {
    std::perror("cli: wait4");
    return 1;
  }
  rusage own{};
  getrusage(RUSAGE_SELF, &own);
  std::printf(
      "lines=%lld start=%lld last=%lld utime=%lld stime=%lld maxrss=%ld own_utime=%lld "
      "own_stime=%lld\n",
      (long long)lines, (long long)start, (long long)last, (long long)Us(child.ru_utime),
      (long long)Us(child.ru_stime), child.ru_maxrss, (long long)Us(own.ru_utime),
      (long long)Us(own.ru_stime));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cli: the command failed (status %d)\n", status);
    return 1;
  }
  return 0;
}

void Usage(FILE* to) {
  std::fputs(
      "usage: zelk-bench-dockerreader pump <socket> <container id> [direct | line=<n>]\n"
      "       zelk-bench-dockerreader cli <command...>\n"
      "Reads a container's log to its end and prints\n"
      "\"lines=<n> start=<ns> last=<ns> utime=<us> stime=<us> maxrss=<KiB> ...\": the lines\n"
      "read, the wall clock when reading began and when the last line came, the reader's CPU and\n"
      "its peak resident size.\n"
      "  pump  the docker-logs collector's container pump against the engine's socket, its lines\n"
      "        handed from the reading thread to the loop in batches (\"direct\": without the\n"
      "        reading thread and the hand-over; \"line=<n>\": every line handed over on its\n"
      "        own through a channel of n places)\n"
      "  cli   the command's output counted in a pipe; the CPU is the command's own\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "-h" || mode == "--help") {
    Usage(stdout);
    return 0;
  }
  if (mode == "pump" && (argc == 4 || argc == 5)) {
    const std::string how = argc == 5 ? argv[4] : "";
    size_t places = 0;
    if (how.starts_with("line=")) {
      char* end = nullptr;
      places = std::strtoul(how.c_str() + 5, &end, 10);
      if (end == how.c_str() + 5 || *end != '\0') {
        Usage(stderr);
        return 2;
      }
      return Pump(argv[2], argv[3], "line", places);
    }
    if (!how.empty() && how != "direct") {
      Usage(stderr);
      return 2;
    }
    return Pump(argv[2], argv[3], how, 0);
  }
  if (mode == "cli" && argc > 2) return Cli(argv + 2);
  Usage(stderr);
  return 2;
}
