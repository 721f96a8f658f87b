// Log lines through a batched HTTP log publisher to a loopback HTTPS sink, timed: the publisher's
// own configuration manager builds the task's `BatchProcessor` and `BrodClient` as the daemon
// does, every line is submitted as a log-files line metric (tags "source" and
// "collector_plugin"), and the run ends when Close has sent the last group. run.sh starts the sink
// (nginx answering 202) and sets gzip -6 and curl on the same bodies beside it. Beside the
// rates it prints the process's resident set once the lines are made, its peak and what is left
// after Close.
//
//   zelk_bench_logpublish --form tol-logs|travik --write-bodies <dir> [--lines N]
//   zelk_bench_logpublish --form tol-logs|travik --url <https url> --ca <CA file> [--lines N]
//
// "tol-logs" is the tol-logs-http-bulk publisher (gzip, token header, lines prefixed with their
// tags), "travik" the travik-http-bulk publisher (plain text, token and tag route in the path);
// both with bulk_size 1000. --write-bodies writes the bodies the same builder makes, one file a
// request ("body-NNNNNN"), and "route" with the path each is posted to, without posting.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/timefmt/timefmt.h"
#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"
#include "plugins/zelk-plugin-logs/http/builders.h"
#include "plugins/zelk-plugin-logs/http/tol-logs-http-bulk/config.h"
#include "plugins/zelk-plugin-logs/http/travik-http-bulk/config.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace {

namespace logs = zelk::plugins::logs;
namespace plugin = zelk::plugin_lib::v2::plugin;
using logs::batchprocessor::BatchContent;
using logs::batchprocessor::MetricPtr;

constexpr char kToken[] = "123e4567-e89b-12d3-a456-426614174000";
constexpr size_t kLineBytes = 200;  // with the line feed that joins it to the next
constexpr size_t kChunk = 1000;     // metrics a Submit, as a streaming collect hands them over

// Lines like an application's log: a time, a level, a request and some text, numbered, padded
// to 199 characters so that with the joining line feed each takes 200 bytes. Not all alike, so
// that gzip meets text of the usual redundancy, not a run of copies.
std::string MakeLine(size_t i) {
  static const char* kLevels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
  static const char* kPaths[] = {"/api/v1/orders", "/api/v1/users/42", "/healthz",
                                 "/login",         "/static/app.js",   "/api/v2/search?q=disk"};
  static const char* kWords[] = {"request", "served", "upstream", "cache", "miss", "hit",
                                 "slow",    "retry",  "session",  "user",  "ok",   "closed"};
  uint64_t x = i * 0x9e3779b97f4a7c15ULL + 12345;
  auto next = [&x] {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545f4914f6cdd1dULL;
  };
  std::string line = fmt::format(
      "2026-12-19T10:{:02}:{:02}.{:03}Z {} [worker-{}] {} {} {} in {} ms id={:016x} seq={}",
      (i / 60000) % 60, (i / 1000) % 60, i % 1000, kLevels[next() % 6], next() % 16,
      next() % 2 ? "GET" : "POST", kPaths[next() % 6], 200 + next() % 4 * 100, next() % 900, next(),
      i);
  while (line.size() < kLineBytes - 1) {
    line += ' ';
    line += kWords[next() % 12];
  }
  line.resize(kLineBytes - 1);
  return line;
}

std::vector<MetricPtr> MakeMetrics(size_t n) {
  auto tags = std::make_shared<const plugin::TagMap>(
      plugin::TagMap{{"collector_plugin", "log-files"}, {"source", "app.log"}});
  std::vector<MetricPtr> out;
  out.reserve(n);
  const auto now = zelk::pkg::timefmt::TimePoint(std::chrono::seconds(1797674400));
  for (size_t i = 0; i < n; ++i) {
    auto m = std::make_shared<zelk::plugin_lib::v2::internal::Metric>();
    m->Value_ = MakeLine(i);
    m->Timestamp_ = now;
    m->AddTagTable(tags);
    out.push_back(std::move(m));
  }
  return out;
}

// Keeps every unit instead of posting it.
class Recorder final : public logs::batchprocessor::Client {
 public:
  void Close() override {}
  zelk::Result<> Send(const BatchContent& content) override {
    std::lock_guard lk(mu);
    units.push_back(content);
    return {};
  }
  std::mutex mu;
  std::vector<BatchContent> units;
};

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A "<key>: <n> kB" line of /proc/self/status, in MiB.
double StatusMiB(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kb = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::strtod(line + n + 1, nullptr);
  }
  std::fclose(f);
  return kb / 1024;
}

void Feed(logs::batchprocessor::BatchProcessor& p, std::vector<MetricPtr>& metrics) {
  for (size_t at = 0; at < metrics.size(); at += kChunk) {
    const size_t end = std::min(metrics.size(), at + kChunk);
    p.Submit(std::vector<MetricPtr>(std::make_move_iterator(metrics.begin() + at),
                                    std::make_move_iterator(metrics.begin() + end)));
  }
}

int Usage(int rc) {
  std::fprintf(rc == 0 ? stdout : stderr,
               "usage: zelk_bench_logpublish --form tol-logs|travik --write-bodies <dir> "
               "[--lines N]\n"
               "       zelk_bench_logpublish --form tol-logs|travik --url <https url> --ca <CA "
               "file> [--lines N]\n"
               "Posts N (default 500000) 200-byte log lines through the publisher's batch\n"
               "processor and HTTP client in groups of 1000, and prints lines/s, MB/s of the\n"
               "uncompressed bodies and CPU time per MB; --write-bodies writes the bodies\n"
               "instead, for the tools run beside it.\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  std::string form, url, ca, bodies;
  long lines = 500000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return Usage(0);
    if (i + 1 >= argc) return Usage(2);
    const std::string v = argv[++i];
    if (a == "--form") {
      form = v;
    } else if (a == "--url") {
      url = v;
    } else if (a == "--ca") {
      ca = v;
    } else if (a == "--lines") {
      lines = std::strtol(v.c_str(), nullptr, 10);
    } else if (a == "--write-bodies") {
      bodies = v;
    } else {
      return Usage(2);
    }
  }
  if ((form != "tol-logs" && form != "travik") || lines <= 0 || (bodies.empty() == url.empty())) {
    return Usage(2);
  }
  const bool tol = form == "tol-logs";
  // The processor's per-batch info lines would time the terminal.
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  const zelk::pkg::log::Entry log;

  if (!bodies.empty()) {
    // The same builders the two publishers are made with, in front of a recorder.
    auto rec = std::make_shared<Recorder>();
    std::shared_ptr<const logs::messagebuilder::MessageBuilderFactory> factory;
    if (tol) {
      factory = std::make_shared<logs::http::MessageBuilderTextFactory>(true, false);
    } else {
      factory = std::make_shared<logs::http::MessageBuilderTextFactory>(false, true);
    }
    auto cache = zelk::diskcache::NewManager(std::nullopt, std::nullopt);
    if (!cache) return std::fprintf(stderr, "%s\n", cache.error().Text().c_str()), 1;
    auto p = logs::batchprocessor::NewBatchProcessor(rec, 1000, std::chrono::seconds(3600), *cache,
                                                     factory, log);
    p->Start();
    auto metrics = MakeMetrics(static_cast<size_t>(lines));
    Feed(*p, metrics);
    p->Close();
    std::ofstream routes(bodies + "/route");
    for (size_t i = 0; i < rec->units.size(); ++i) {
      std::ofstream(fmt::format("{}/body-{:06}", bodies, i), std::ios::binary)
          << rec->units[i].Data;
      routes << rec->units[i].Route << "\n";
    }
    return 0;
  }

  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  const std::string config = fmt::format(
      R"({{"endpoint":"{}","token":"{}","bulk_size":1000,"bulk_max_time":"1h","timeout":"30s"{}}})",
      url, kToken, tol ? R"(,"prefix_with_tags":true)" : "");
  std::unique_ptr<logs::batchprocessor::ConfigManager> manager;
  if (tol) {
    manager = std::make_unique<logs::http::tollogshttpbulk::configManager>();
  } else {
    manager = std::make_unique<logs::http::travikhttpbulk::configManager>();
  }
  if (auto r = manager->Parse(config); !r) {
    return std::fprintf(stderr, "config: %s\n", r.error().Text().c_str()), 1;
  }

  // A warm-up run of 10,000 lines (the allocator, the TLS library), then the timed one; each
  // processor has a client of its own, and so one connection and one handshake.
  for (int round = 0; round < 2; ++round) {
    const size_t n = round == 0 ? 10000 : static_cast<size_t>(lines);
    auto made = manager->NewBatchProcessor(log);
    if (!made) return std::fprintf(stderr, "processor: %s\n", made.error().Text().c_str()), 1;
    auto p = *made;
    auto metrics = MakeMetrics(n);
    // One group: each line with its prefix ("[source.app.log] ", tol-logs), joined by line
    // feeds, 1,000 lines a body.
    const size_t line = kLineBytes - 1 + (tol ? 17 : 0);
    const size_t bytes = n * line + (n - (n + 999) / 1000);
    // Every unit that fails to send is logged at warning level, so a failed run shows.
    p->Start();
    const double rss0 = StatusMiB("VmRSS");
    const double cpu0 = CPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    Feed(*p, metrics);
    p->Close();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CPUSeconds() - cpu0;
    if (round == 0) continue;
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf(
        "zelk %s: %zu lines (%.1f MB of bodies before gzip) in %.2f s: %.0f lines/s, "
        "%.1f MB/s, %.1f ms CPU/MB\n",
        form.c_str(), n, mb, wall, static_cast<double>(n) / wall, mb / wall, cpu / mb * 1e3);
    // The lines were made before the run: what the publisher added is the peak above that.
    std::printf("    (%s: RSS %.0f MiB with the lines made, peak %.0f MiB, %.0f MiB after Close)\n",
                form.c_str(), rss0, StatusMiB("VmHWM"), StatusMiB("VmRSS"));
  }
  return 0;
}
