// One collection of every host metric nvsystem defines ("/system/**", the optional per-interface
// and merged-I/O metrics included), on the real host this program runs on:
//   BM_Collect: as the daemon calls the compiled-in collector: the plugin started in process
//     through the daemon's wrappers and plugin library v2's runner, a task loaded over the
//     in-process channel, then per iteration one Collect request and the read of its stream.
//   BM_CollectDirect: the plugin's Collect through the library's context manager alone, no
//     service, channel or client.
// Each reports wall time per collection (real time), its p50 and p99 (`p50_us`, `p99_us`), the
// process's CPU time per collection over all threads (`cpu_us`; the families read on threads of
// their own, which the benchmark's own CPU column misses) and the metrics a collection gave.
//
// bench/hostmetrics/run.sh runs BM_Collect beside a scrape of the other exporters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/support.h"
#include "bench/support/timing.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-psutil/psutil.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace {

using namespace std::chrono_literals;
namespace psutil = zelk::plugins::psutil;
namespace lib = zelk::plugin_lib::v2;
namespace rpc = lib::pluginrpc;
using zelk::bench::support::ProcessCpuSeconds;

constexpr char kAllMetrics[] = "/system/**";

// Times each collection; `collect` returns the metrics it gave, or 0 when it failed, which ends
// the run with an error.
template <typename F>
void TimeCollections(benchmark::State& state, F collect) {
  std::vector<double> us;
  us.reserve(4096);
  size_t metrics = 0;
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const size_t got = collect();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (got == 0) {
      state.SkipWithError("a collection gave no metrics");
      return;
    }
    metrics += got;
  }
  const double cpu_s = ProcessCpuSeconds() - cpu_start;
  if (us.empty()) return;
  const auto n = static_cast<double>(us.size());
  state.SetItemsProcessed(static_cast<int64_t>(metrics));
  state.counters["metrics"] = static_cast<double>(metrics) / n;
  state.counters["cpu_us"] = cpu_s * 1e6 / n;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A context that ends after `timeout`; the cancel function is kept for the program's life, as the
// context may still be referred to by a request ending on another thread.
zelk::pkg::sync::Context Deadline(std::chrono::nanoseconds timeout = 60s) {
  static auto* keep = new std::vector<zelk::pkg::sync::CancelFunc>();
  auto [ctx, cancel] = zelk::pkg::sync::WithTimeout(zelk::pkg::sync::Context(), timeout);
  keep->push_back(std::move(cancel));
  return ctx;
}

void Prepare() { zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning); }

void BM_Collect(benchmark::State& state) {
  Prepare();
  auto run = zelk::testing::v2inprocess::Run::Start(std::make_shared<psutil::Psutil>(),
                                                    psutil::kPluginName, psutil::kPluginVersion,
                                                    {.log_level = zelk::pkg::log::Level::kWarning});
  if (!run) {
    state.SkipWithError(("start failed: " + run.error().Text()).c_str());
    return;
  }
  auto client = rpc::NewCollectorChannelClient((*run)->Channel());
  rpc::LoadCollectorRequest load;
  load.set_task_id("bench");
  load.set_json_config("{}");
  load.add_metric_selectors(kAllMetrics);
  if (auto r = client->Load(Deadline(), load, {}); !r) {
    state.SkipWithError(("load failed: " + r.error().Text()).c_str());
    return;
  }
  rpc::CollectRequest req;
  req.set_task_id("bench");
  TimeCollections(state, [&]() -> size_t {
    auto stream = client->Collect(Deadline(), req, {});
    if (!stream) return 0;
    size_t got = 0;
    for (;;) {
      auto msg = (*stream)->Recv();
      if (!msg) return msg.error().Is(zelk::grpchan::Eof()) ? got : 0;
      got += static_cast<size_t>(msg->metric_set_size());
    }
  });
  auto controller = rpc::NewControllerChannelClient((*run)->Channel());
  (void)controller->Kill(Deadline(), {}, {});
  (void)(*run)->Wait(10s);
}

void BM_CollectDirect(benchmark::State& state) {
  Prepare();
  auto manager = lib::internal::plugins::collector::proxy::NewContextManager(
      zelk::pkg::sync::Context(),
      lib::internal::NewCollector(psutil::kPluginName, psutil::kPluginVersion,
                                  std::make_shared<psutil::Psutil>()),
      nullptr);
  if (auto r = manager->LoadTask("bench", "{}", {kAllMetrics}); !r) {
    state.SkipWithError(("load failed: " + r.error().Text()).c_str());
    return;
  }
  TimeCollections(state, [&]() -> size_t {
    auto chunk = manager->RequestCollect("bench").Recv();
    return chunk && !chunk->Err ? chunk->Metrics.size() : 0;
  });
  (void)manager->UnloadTask("bench");
}

BENCHMARK(BM_Collect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
