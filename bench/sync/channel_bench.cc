// Channel throughput between two threads: hand-over (capacity 0) and buffered, plus a select
// over two channels. Each iteration moves one value from the producer thread to the consumer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"

namespace zelk::pkg::sync {
namespace {

// The benchmark thread receives; a producer thread sends exactly as many values.
void BM_ChannelSendRecv(benchmark::State& state) {
  const auto cap = static_cast<size_t>(state.range(0));
  const int64_t n = state.max_iterations;
  Channel<int64_t> ch(cap);
  std::jthread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch.Send(i);
  });
  int64_t sum = 0;
  for (auto _ : state) sum += *ch.Recv();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelSendRecv)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// Round trip: ping on one hand-over channel, pong on another (latency of two hand-overs).
void BM_ChannelPingPong(benchmark::State& state) {
  const int64_t n = state.max_iterations;
  Channel<int64_t> ping(0), pong(0);
  std::jthread echo([&] {
    for (int64_t i = 0; i < n; ++i) pong.Send(*ping.Recv());
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelPingPong)->UseRealTime();

// A consumer selecting over two buffered channels fed by one producer each.
void BM_SelectTwoChannels(benchmark::State& state) {
  const int64_t n = state.max_iterations;
  Channel<int64_t> a(64), b(64);
  std::jthread pa([&] {
    for (int64_t i = 0; i < n / 2; ++i) a.Send(i);
  });
  std::jthread pb([&] {
    for (int64_t i = n / 2; i < n; ++i) b.Send(i);
  });
  int64_t sum = 0;
  for (auto _ : state) {
    std::optional<int64_t> va, vb;
    Select().Recv(a, &va).Recv(b, &vb).Run();
    sum += va.value_or(0) + vb.value_or(0);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectTwoChannels)->UseRealTime();

}  // namespace
}  // namespace zelk::pkg::sync

BENCHMARK_MAIN();
