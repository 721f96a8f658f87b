// GeneratePacket per packet for both layouts: a 100-byte log line with the tags a log-files task
// gives it (source, file, collector_plugin), with and without the tags written into the packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "plugins/zelk-plugin-logs/syslogpub/packet.h"

namespace zelk::plugins::logs::syslogpub {
namespace {

// Times packet building alone: each benchmark makes its generator and one timestamp before the
// loop, then formats the same static tags and line on every iteration. The two layouts therefore
// get equal input, and the argument, 0 or 1, becomes the constructor's last flag.
const TagMap& Tags() {
  static const TagMap tags{{"source", "app.log"},
                           {"file", "/var/log/zelk-example/app.log"},
                           {"collector_plugin", "log-files"}};
  return tags;
}

const std::string& Line() {
  static const std::string line = [] {
    // This text is 70 characters long, so the loop below appends 30 of 'x' to reach 100.
    std::string l = "2024-05-01 10:00:00 INFO request served path=/api/v1/items status=200 ";
    while (l.size() < 100) l += 'x';
    return l;
  }();
  return line;
}

TimePoint Now() {
  // The cast is needed because the system clock's own tick differs between standard libraries.
  return TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()));
}

void BM_GeneratePacket_Kandrel(benchmark::State& state) {
  const KandrelPacket pg("web1", state.range(0) != 0);
  const TimePoint t = Now();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string p = pg.GeneratePacket(t, Tags(), Line());
    // Sums the real packet sizes, so bytes per second counts the whole output, not just the
    // 100-byte line.
    bytes += p.size();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GeneratePacket_Kandrel)->ArgName("tags")->Arg(0)->Arg(1);

void BM_GeneratePacket_Travik(benchmark::State& state) {
  const TravikPacket pg("web1", "12345678-1234-1234-1234-123456789abc", state.range(0) != 0);
  const TimePoint t = Now();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string p = pg.GeneratePacket(t, Tags(), Line());
    bytes += p.size();
    // Keeps the compiler from discarding a packet that is otherwise read only for its size.
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GeneratePacket_Travik)->ArgName("tags")->Arg(0)->Arg(1);

}  // namespace
}  // namespace zelk::plugins::logs::syslogpub

BENCHMARK_MAIN();
