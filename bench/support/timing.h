#pragma once

// Timing the benchmarks share: the process's CPU time, which the machine's other load changes far
// less than wall time, and per-call percentiles.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zelk::bench::support {

// CPU time of the whole process (every thread), in seconds.
inline double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

enum class CpuCounter { kNone, kPerCall };

// Times each call, which returns how many metrics it gave (a call giving other than `n` ends the
// run with an error), and reports n metrics per call through the benchmark and each caller's p50
// and p99 as counters `p50_us` and `p99_us`, averaged over the benchmark's threads. With
// kPerCall (for single-threaded runs) also the process's CPU time per call as `cpu_us`.
template <typename F>
void TimeCalls(benchmark::State& state, int n, F call, CpuCounter cpu = CpuCounter::kNone) {
  std::vector<double> us;
  us.reserve(1 << 16);
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const size_t got = call();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (got != static_cast<size_t>(n)) {
      state.SkipWithError(("a call gave " + std::to_string(got) + " metrics").c_str());
      return;
    }
  }
  const double cpu_s = ProcessCpuSeconds() - cpu_start;
  state.SetItemsProcessed(state.iterations() * n);
  if (us.empty()) return;
  if (cpu == CpuCounter::kPerCall) {
    state.counters["cpu_us"] = cpu_s * 1e6 / static_cast<double>(us.size());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)],
                                                benchmark::Counter::kAvgThreads);
}

}  // namespace zelk::bench::support
