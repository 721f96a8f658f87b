// The log forwarder's own path, each figure beside its anchor in the same run:
// - packets: the forwarder's build of the lines of one hand-over (one header, each cleaned line
//   after it) and its per-line packet object, beside the syslog publishers' GeneratePacket;
// - write path: the forwarder (WriteLines of 1,000 lines, counted as the write thread delivers
//   them) into a loopback sink that only reads, beside the publishers' path into the same sink
//   (GeneratePacket per line, the packets handed to the line sender together), over TCP and UDP.
// The ratios (forwarder ÷ anchor, lines a second) are printed after the table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-logs/syslog/logger.h"
#include "plugins/zelk-plugin-collector-logs/syslog/packet/kandrel/kandrel.h"
#include "plugins/zelk-plugin-logs/syslogpub/packet.h"
#include "plugins/zelk-plugin-logs/syslogsender/logger.h"

namespace zelk::bench::syslogsend {
namespace {

namespace fwd = plugins::collectorlogs::syslog;
namespace pub = plugins::logs::syslogpub;
using namespace std::chrono_literals;

// Lines in one hand-over. Each benchmark here works through the same set per iteration, which
// keeps their rates comparable.
constexpr size_t kBatch = 1000;

// Built on the first call and shared by reference afterwards. The benchmarks call it before their
// timed loops, so building the lines is not measured.
const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < kBatch; ++i) {
      // This text is 59 characters long, as numbers up to 999 fit the six digits, and the padding
      // adds 41 more to bring each line to exactly 100 bytes.
      std::string l = fmt::format("2024-05-01 10:00:00 INFO request {:06} served path=/api/v1", i);
      while (l.size() < 100) l += 'x';
      out.push_back(std::move(l));
    }
    return out;
  }();
  return lines;
}

// The tick of system_clock depends on the standard library, so the cast settles on nanoseconds.
pub::TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void BM_Packets_ForwarderBatch(benchmark::State& state) {
  const auto& lines = Lines();
  size_t bytes = 0;
  for (auto _ : state) {
    // Made inside the timed loop, so the cost of one header is spread over the 1,000 lines that
    // reuse it.
    const std::string header = fwd::packet::kandrel::Header(5, 1, Now(), "web1", "app.log");
    // A new vector each iteration keeps the allocation of the packets in the measured time, as in
    // the two benchmarks beside this one.
    std::vector<std::string> packets(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      fwd::packet::AppendPacket(packets[i], header, lines[i], true);
      bytes += packets[i].size();
    }
    benchmark::DoNotOptimize(packets);
  }
  // Items are lines, not iterations. This call yields the items_per_second counter that
  // RatioReporter divides, so both sides of a ratio must count the same unit.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Packets_ForwarderBatch);

// Only the timestamp is shared between lines here; a packet object is made and rendered for each
// one, which sets this apart from the batch build above.
void BM_Packets_ForwarderPacketObject(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    const auto t = Now();
    std::vector<std::string> packets(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      packets[i] =
          fwd::packet::kandrel::NewPacket(5, 1, t, "web1", "app.log", lines[i])->Generate(true);
    }
    benchmark::DoNotOptimize(packets);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_Packets_ForwarderPacketObject);

void BM_Packets_PublisherAnchor(benchmark::State& state) {
  const auto& lines = Lines();
  // The generator and the tags are made once, outside the timing, with the same host and file name
  // as the forwarder's packets.
  const pub::KandrelPacket pg("web1", false);
  const pub::TagMap tags{{"source", "app.log"}};
  for (auto _ : state) {
    const auto t = Now();
    std::vector<std::string> packets(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) packets[i] = pg.GeneratePacket(t, tags, lines[i]);
    benchmark::DoNotOptimize(packets);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_Packets_PublisherAnchor);

// A loopback receiver that reads and drops all it gets, over TCP (one connection at a time) or
// UDP.
class Sink {
 public:
  explicit Sink(bool udp) : udp_(udp) {
    fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Asks for 8 MiB so that bursts of datagrams find room while the reader is busy; the kernel
    // may grant less.
    const int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so bind lets the system choose one and getsockname reads it back for
    // port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // From here on the kernel queues connections, so a client can connect before the reader thread
    // reaches accept4.
    if (!udp) ::listen(fd_, 4);
    reader_ = std::thread([this] { Run(); });
  }
  // The order matters: stop_ is set first so that a reader woken by the shutdown sees it, and fd_
  // is closed only after the join, so the thread never works on a reused descriptor.
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    std::vector<char> buf(256 << 10);
    int from = fd_;
    if (!udp_) {
      // Takes a single connection and ends with it. Shutting down the listening socket makes a
      // waiting accept4 fail, which lets the destructor join even if no client came.
      conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ < 0) return;
      from = conn_;
    }
    while (!stop_) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      // Over TCP, 0 means the peer closed. Over UDP it can be an empty datagram, so there only
      // stop_ ends the loop.
      if (n <= 0 && !udp_) break;
      if (n < 0 && stop_) break;
    }
    if (conn_ >= 0) ::close(conn_);
  }

  bool udp_;
  int fd_ = -1;
  // Written by the reader thread and read by the destructor, hence atomic. It stays -1 over UDP,
  // where fd_ itself is read.
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void BM_WritePath_Forwarder(benchmark::State& state) {
  const bool udp = state.range(0) != 0;
  // Declared before the logger and so destroyed after it: the receiver is still there while the
  // logger closes.
  Sink sink(udp);
  auto lg = fwd::Logger::NewLogger("web1", fwd::APIServiceType::kKandrel, "127.0.0.1", sink.port(),
                                   udp ? "udp" : "tcp", "", std::nullopt, 5s, 5s, false,
                                   pkg::log::Entry());
  if (!lg) {
    state.SkipWithError(lg.error().Text().c_str());
    return;
  }
  (*lg)->Start();
  const auto& lines = Lines();
  // The views point into the static lines, so they stay valid whenever the write thread reads
  // them.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  // Runs over all iterations because it is compared with a cumulative statistic: the third
  // iteration waits until 3,000 lines have succeeded.
  int64_t total = 0;
  for (auto _ : state) {
    (*lg)->WriteLines(views, "app.log");
    total += static_cast<int64_t>(views.size());
    while ((*lg)->LoggerStats()->LinesSucceeded.load() < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(total);
  (void)(*lg)->Close();
}
// Real time, because the writing happens on another thread. The argument name and this setting
// also shape the run's name, which PrintRatios looks up.
BENCHMARK(BM_WritePath_Forwarder)->ArgName("udp")->Arg(0)->Arg(1)->UseRealTime();

void BM_WritePath_SenderAnchor(benchmark::State& state) {
  const bool udp = state.range(0) != 0;
  Sink sink(udp);
  auto lg = plugins::logs::syslogsender::Logger::NewLogger(
      "127.0.0.1", sink.port(), udp ? "udp" : "tcp", std::nullopt, 5s, 5s, pkg::log::Entry());
  if (!lg) {
    state.SkipWithError(lg.error().Text().c_str());
    return;
  }
  (*lg)->Start();
  const auto& lines = Lines();
  const pub::KandrelPacket pg("web1", false);
  const pub::TagMap tags{{"source", "app.log"}};
  uint64_t total = 0;
  for (auto _ : state) {
    // The publisher builds its packets per line and hands them over together.
    const auto t = Now();
    // Built anew each iteration, since Send is given the vector by move.
    std::vector<std::string> packets(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) packets[i] = pg.GeneratePacket(t, tags, lines[i]);
    (*lg)->Send(std::move(packets));
    total += lines.size();
    while ((*lg)->Writes().packets < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  (void)(*lg)->Close();
}
BENCHMARK(BM_WritePath_SenderAnchor)->ArgName("udp")->Arg(0)->Arg(1)->UseRealTime();

// The console table, and the lines a second of each run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions, the medians stand for their runs.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      // A later report under the same name replaces the earlier one: repetitions at 10, 12 and 11
      // million lines a second leave the median, 11.
      if (it != r.counters.end()) rates_[r.run_name.str()] = it->second.value;
    }
  }
  void PrintRatios() const {
    // These must match the reported names exactly, with argument and "/real_time" suffix; after a
    // rename the pair silently drops out of the output.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Packets_ForwarderBatch", "BM_Packets_PublisherAnchor"},
        {"BM_Packets_ForwarderPacketObject", "BM_Packets_PublisherAnchor"},
        {"BM_WritePath_Forwarder/udp:0/real_time", "BM_WritePath_SenderAnchor/udp:0/real_time"},
        {"BM_WritePath_Forwarder/udp:1/real_time", "BM_WritePath_SenderAnchor/udp:1/real_time"},
    };
    std::printf("\nratios (lines a second, forwarder / anchor):\n");
    for (const auto& [ours, anchor] : pairs) {
      auto a = rates_.find(ours);
      auto b = rates_.find(anchor);
      // A filter on the command line can leave out either side, and a zero anchor cannot be
      // divided by.
      if (a == rates_.end() || b == rates_.end() || b->second == 0) continue;
      std::printf("  %-42s / %-44s %.2fx\n", ours, anchor, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace zelk::bench::syslogsend

// Replaces the library's stock main so that one reporter lives through all runs and still holds
// their rates when the ratios are printed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zelk::bench::syslogsend::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
