// Store and drain rates of the disk cache on the folder in $DISKCACHE_BENCH_DIR (default: the
// working folder), which should be on the disk being measured: a tmpfs makes every flush free.
//
//   BM_Store/<block bytes>/<writes between flushes>: Store calls through the manager's loop into
//     the main queue.
//   BM_Drain/<block bytes>: blocks handed back to the handler by the sender thread, from the first
//     Handle to the last, each committed after it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "disk-cache/cache.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"

namespace zelk::diskcache {
namespace {

// The process id in the name gives two runs under the same base their own folders, and it keeps
// remove_all away from the base folder itself. Within one process the path is the same on every
// call, so a benchmark has to remove the folder before the next one fills it.
std::string BenchDir() {
  const char* d = std::getenv("DISKCACHE_BENCH_DIR");
  const std::string base = d != nullptr ? d : ".";
  return base + "/diskcache-bench-" + std::to_string(::getpid());
}

pkg::log::Entry QuietLog() {
  auto l = std::make_shared<pkg::log::Logger>();
  l->SetLevel(pkg::log::Level::kError);
  return pkg::log::Entry(l);
}

// sync_every and resend are what the benchmarks vary. The 200 KiB entry limit leaves room for the
// largest block, 102400 bytes, and 16 << 20 bytes per file holds about 163 such blocks.
// ApplyDefaults comes last, after the explicit values.
Config BenchConfig(const std::string& dir, uint64_t sync_every, Duration resend) {
  Config c;
  c.DirPath = dir;
  c.Name = "bench";
  c.SyncAfterNWrites = sync_every;
  c.ResendInterval = resend;
  c.MaxEntrySize = 200 * 1024;
  c.MaxBytesPerFile = 16 << 20;
  c.ApplyDefaults();
  return c;
}

// Accepts every block and notes when the first and the latest arrived, so BM_Drain can time the
// hand-over itself without start-up and shutdown.
class Counter : public Handler {
 public:
  Result<> Handle(std::string_view) override {
    const auto now = std::chrono::steady_clock::now();
    if (count.load() == 0) first = now;
    last = now;
    // Raised after the times are stored: a thread that loads the new count also sees the times
    // belonging to it.
    count.fetch_add(1);
    return {};
  }
  std::atomic<int64_t> count{0};
  std::chrono::steady_clock::time_point first, last;
};

// Runs a manager on its own thread for the length of a scope. The thread keeps a reference to the
// handler, so the handler must be declared before this object and outlive it.
struct Running {
  std::shared_ptr<Manager> m;
  pkg::sync::CancelFunc cancel;
  std::jthread run;
  Running(const Config& c, Handler& h) {
    m = *NewManager(QuietLog(), c);
    auto [ctx, cancel_fn] = pkg::sync::WithCancel(pkg::sync::Context::Background());
    cancel = cancel_fn;
    m->SetContext(ctx);
    run = std::jthread([this, &h] { m->Run(h); });
  }
  ~Running() {
    // Cancel has to come before the join, which waits for Run to return. The thread's lambda takes
    // no stop token, so the jthread's own stop request would not reach Run.
    cancel();
    run.join();
  }
};

void BM_Store(benchmark::State& state) {
  const std::string dir = BenchDir();
  const std::string block(static_cast<size_t>(state.range(0)), 'x');
  {
    Counter h;
    Running r(BenchConfig(dir, static_cast<uint64_t>(state.range(1)), Duration(3'600'000'000'000)),
              h);
    for (auto _ : state) {
      if (!r.m->Store(block)) state.SkipWithError("store failed");
    }
  }
  // The inner block has ended by now, so the manager's thread is joined before its folder goes.
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The main queue alone, without the manager's loop in between.
void BM_QueuePut(benchmark::State& state) {
  const std::string dir = BenchDir();
  std::filesystem::create_directories(dir);
  const std::string block(static_cast<size_t>(state.range(0)), 'x');
  {
    // The same limits as in BenchConfig, so that a run with equal arguments differs from BM_Store
    // by the manager's part.
    queue::Options o;
    o.name = "bench_main";
    o.dir_path = dir;
    o.max_entry_size = 200 * 1024;
    o.max_bytes_per_file = 16 << 20;
    o.sync_every = static_cast<uint64_t>(state.range(1));
    auto q = queue::Queue::Open(o);
    for (auto _ : state) {
      if (!(*q)->Put(block)) state.SkipWithError("put failed");
    }
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Drain(benchmark::State& state) {
  const std::string dir = BenchDir();
  const std::string block(static_cast<size_t>(state.range(0)), 'x');
  // 200 blocks of 102400 bytes are 20,480,000 bytes, more than one file's limit of 16,777,216;
  // 2000 blocks of 1024 bytes are 2,048,000.
  const int64_t n = state.range(0) >= 100 * 1024 ? 200 : 2000;
  for (auto _ : state) {
    {
      // The first manager fills the folder and is stopped at the end of this scope, before the
      // second one opens the same folder with a far shorter resend interval.
      Counter idle;
      Running fill(BenchConfig(dir, 5, Duration(3'600'000'000'000)), idle);
      for (int64_t i = 0; i < n; ++i) (void)fill.m->Store(block);
    }
    Counter h;
    {
      Running r(BenchConfig(dir, 5, Duration(1'000'000)), h);
      while (h.count.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // From the first Handle to the last there are n - 1 gaps, so the span is scaled to n blocks:
    // 199 ms for 200 blocks counts as 200 ms. The 1 ms polling above does not enter the result,
    // since both times come from the handler.
    state.SetIterationTime(std::chrono::duration<double>(h.last - h.first).count() * n /
                           static_cast<double>(n - 1));
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * state.range(0));
}

BENCHMARK(BM_Store)
    ->Args({1024, 1})
    ->Args({1024, 5})
    ->Args({102400, 1})
    ->Args({102400, 5})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_QueuePut)
    ->Args({1024, 1})
    ->Args({1024, 5})
    ->Args({102400, 1})
    ->Args({102400, 5})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Drain)->Arg(1024)->Arg(102400)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace zelk::diskcache

BENCHMARK_MAIN();
