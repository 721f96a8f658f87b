// Channel throughput between two threads: hand-over (capacity 0) and buffered, plus a select
// over two channels. Each iteration moves one value from the producer thread to the consumer.
// Beside them, the batch queue with item-by-item sends and a bare mutex-and-vector hand-over
// (the floor: the consumer swaps the vector out, the producer notifies when it was empty).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/sync/batch_queue.h"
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

// A producer sends values one at a time into a batch queue bounded at `range(0)` items; the
// consumer takes batches. Counters: values per receiver wake-up.
void BM_BatchQueueSendRecv(benchmark::State& state) {
  const auto bound = static_cast<size_t>(state.range(0));
  const int64_t n = state.max_iterations;
  BatchQueue<int64_t> q({.items = bound, .bytes = size_t{1} << 30});
  std::jthread producer([&] {
    for (int64_t i = 0; i < n; ++i) q.Send(i, 8);
  });
  int64_t sum = 0;
  std::vector<int64_t> batch;
  size_t at = 0;
  for (auto _ : state) {
    if (at == batch.size()) {
      batch = std::move(*q.Recv());
      at = 0;
    }
    sum += batch[at++];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.counters["per_wakeup"] = static_cast<double>(state.iterations()) /
                                 static_cast<double>(std::max<uint64_t>(1, q.ReceiverWakeups()));
}
BENCHMARK(BM_BatchQueueSendRecv)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();

// The same with the producer handing over 64 values a send, as a reader of a buffer does.
void BM_BatchQueueSendAll64(benchmark::State& state) {
  const auto bound = static_cast<size_t>(state.range(0));
  const int64_t n = state.max_iterations;
  BatchQueue<int64_t> q({.items = bound, .bytes = size_t{1} << 30});
  std::jthread producer([&] {
    for (int64_t i = 0; i < n + 64; i += 64) {
      std::vector<int64_t> chunk;
      chunk.reserve(64);
      for (int64_t j = i; j < i + 64; ++j) chunk.push_back(j);
      if (!q.SendAll(std::move(chunk), 64 * 8)) return;
    }
  });
  int64_t sum = 0;
  std::vector<int64_t> batch;
  size_t at = 0;
  for (auto _ : state) {
    if (at == batch.size()) {
      batch = std::move(*q.Recv());
      at = 0;
    }
    sum += batch[at++];
  }
  q.Close();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BatchQueueSendAll64)->Arg(1024)->Arg(4096)->UseRealTime();

// The floor: a mutex, a condition variable and a vector the consumer swaps out whole; the
// producer notifies only when the vector was empty and waits while it holds `range(0)` values.
void BM_MutexVectorHandOver(benchmark::State& state) {
  const auto bound = static_cast<size_t>(state.range(0));
  const int64_t n = state.max_iterations;
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::vector<int64_t> shared;
  std::jthread producer([&] {
    for (int64_t i = 0; i < n; ++i) {
      std::unique_lock lock(mu);
      not_full.wait(lock, [&] { return shared.size() < bound; });
      const bool was_empty = shared.empty();
      shared.push_back(i);
      if (was_empty) not_empty.notify_one();
    }
  });
  int64_t sum = 0;
  std::vector<int64_t> batch;
  size_t at = 0;
  for (auto _ : state) {
    if (at == batch.size()) {
      batch.clear();
      std::unique_lock lock(mu);
      not_empty.wait(lock, [&] { return !shared.empty(); });
      batch.swap(shared);
      not_full.notify_one();
      at = 0;
    }
    sum += batch[at++];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexVectorHandOver)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();

}  // namespace
}  // namespace zelk::pkg::sync

BENCHMARK_MAIN();
