// Plugin control v2's collect path, each figure beside its floor in the same run, for 1 and
// 10,000 metrics of the v2 test collector (a float64 value, the dynamic element of
// /mock/[index]/value, unit and description from the definition, three tags):
//   BM_CollectEmbedded/<n>: Collect through the collector client of an embedded instance (the
//     test collector compiled into this program, its own in-process channel).
//   BM_CollectDirect/<n>: the floor of the embedded figure: the test collector's collect called
//     directly through the plugin library's context manager, no service, channel or client.
//   BM_CollectLocal/<n>: Collect through the collector client of a local instance (the program
//     zelk-test-v2-collector-mock, gRPC on 127.0.0.1).
//   BM_Echo/<n>: the floor of the local figure: bench/support's raw gRPC echo of as many bytes as
//     that collect's replies hold.
//   BM_ToCoreMetric/<n>: the conversion of received protocol metrics to the daemon's records, as
//     the collector client makes it (a metric with the tags of the one before shares its table).
// Collects report p50 and p99 of the single calls in microseconds beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/support.h"
#include "control/v2/plugin/communication/grpc/conversion.h"
#include "control/v2/plugin/management/embedded/embedded.h"
#include "control/v2/plugin/management/local/local.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/paths/paths.h"
#include "testing/plugins/v2/mock_plugins.h"
#include "testing/plugins/v2/paths.h"
#include "testing/v2inprocess/inprocess.h"
#include "testing/v2inprocess/registered.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

using namespace std::chrono_literals;
namespace management = zelk::control::v2::plugin::management;
namespace cgrpc = zelk::control::v2::plugin::communication::grpc;
namespace rpc = zelk::plugin_lib::v2::pluginrpc;
namespace v2 = zelk::testing::plugins::v2;
namespace lib = zelk::plugin_lib::v2;
using zelk::core::plugin::PluginType;

std::string TaskConfig(int n) {
  return nlohmann::json{{"count", n},
                        {"kind", "float64"},
                        {"tags",
                         {{"hostname", "bench-host-01"},
                          {"plugin_running_on", "bench-host-01"},
                          {"source", "bench"}}}}
      .dump();
}

std::shared_ptr<zelk::core::Details> BaseDetails() {
  auto d = std::make_shared<zelk::core::Details>();
  d->LoadTimeout = 30s;
  d->LogLevel = zelk::pkg::log::Level::kWarning;
  d->CollectChunkSize = 100;
  return d;
}

// Times each call of `collect` (which returns the metrics it got) and reports the mean through
// the benchmark and p50 and p99 as counters.
template <typename F>
void TimeCollects(benchmark::State& state, int n, F collect) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const size_t got = collect();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (got != static_cast<size_t>(n)) {
      state.SkipWithError(("a collect gave " + std::to_string(got) + " metrics").c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One instance of a kind, run and loaded with task "bench" for n metrics.
std::shared_ptr<management::Plugin> Started(benchmark::State& state,
                                            std::shared_ptr<management::Plugin> p, int n) {
  if (auto ran = p->Run(); !ran) {
    state.SkipWithError(("run: " + ran.error().Text()).c_str());
    return nullptr;
  }
  if (auto loaded = p->Collector()->Load("bench", TaskConfig(n), {}); !loaded) {
    state.SkipWithError(("load: " + loaded.error().Text()).c_str());
    p->Kill();
    return nullptr;
  }
  return p;
}

void RunThroughClient(benchmark::State& state, std::shared_ptr<management::Plugin> made) {
  const int n = static_cast<int>(state.range(0));
  auto p = Started(state, std::move(made), n);
  if (!p) return;
  auto collector = p->Collector();
  TimeCollects(state, n, [&] {
    auto got = collector->Collect("bench");
    return got.error ? 0 : got.metrics.size();
  });
  p->Kill();
}

void BM_CollectEmbedded(benchmark::State& state) {
  zelk::testing::v2inprocess::RegisterTestPlugins();
  auto d = BaseDetails();
  d->InProcess = true;
  RunThroughClient(
      state, management::embedded::NewPlugin(
                 std::string(zelk::testing::v2inprocess::kMockCollector), PluginType::kCollector,
                 zelk::pkg::semverutil::Version(), d, nullptr));
}

void BM_CollectLocal(benchmark::State& state) {
  auto d = BaseDetails();
  d->Path = v2::MockCollectorPath();
  d->ExecPath = zelk::pkg::paths::Dir(d->Path);
  d->Exec = {zelk::pkg::paths::Base(d->Path)};
  RunThroughClient(state,
                   management::local::NewPlugin("mock-v2", PluginType::kCollector,
                                                zelk::pkg::semverutil::Version(), d, nullptr));
}

void BM_CollectDirect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  v2::ProcessSettings settings;
  settings.name = "mock-v2";
  auto manager = lib::internal::plugins::collector::proxy::NewContextManager(
      zelk::pkg::sync::Context(),
      lib::internal::NewCollector("mock-v2", "1.2.3",
                                  std::make_shared<v2::MockCollector>(settings)),
      nullptr);
  if (!manager->LoadTask("bench", TaskConfig(n), {})) {
    state.SkipWithError("load failed");
    return;
  }
  TimeCollects(state, n, [&]() -> size_t {
    auto chunk = manager->RequestCollect("bench").Recv();
    return chunk && !chunk->Err ? chunk->Metrics.size() : 0;
  });
}

// The reply messages of one collect of n metrics by the test collector, as the plugin sends them.
std::vector<rpc::CollectResponse> Replies(int n, std::string* error) {
  v2::ProcessSettings settings;
  settings.name = "mock-v2";
  auto run = zelk::testing::v2inprocess::Run::Start(std::make_shared<v2::MockCollector>(settings),
                                                    "mock-v2", "1.2.3", {});
  if (!run) {
    *error = run.error().Text();
    return {};
  }
  auto collector = rpc::NewCollectorChannelClient((*run)->Channel());
  const zelk::pkg::sync::Context ctx;
  rpc::LoadCollectorRequest load;
  load.set_task_id("bench");
  load.set_json_config(TaskConfig(n));
  std::vector<rpc::CollectResponse> replies;
  if (auto r = collector->Load(ctx, load, {}); !r) {
    *error = r.error().Text();
  } else {
    rpc::CollectRequest req;
    req.set_task_id("bench");
    if (auto stream = collector->Collect(ctx, req, {}); stream) {
      for (auto msg = (*stream)->Recv(); msg; msg = (*stream)->Recv()) {
        replies.push_back(std::move(*msg));
      }
    }
  }
  (void)rpc::NewControllerChannelClient((*run)->Channel())->Kill(ctx, {}, {});
  (*run)->Wait(10s);
  return replies;
}

void BM_Echo(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string error;
  size_t bytes = 0;
  for (const auto& r : Replies(n, &error)) bytes += r.ByteSizeLong();
  if (bytes == 0) {
    state.SkipWithError(("no replies: " + error).c_str());
    return;
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  zelk::bench::support::RunEcho(state, false, bytes);
}

void BM_ToCoreMetric(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string error;
  std::vector<rpc::Metric> received;
  for (auto& r : Replies(n, &error)) {
    for (auto& m : *r.mutable_metric_set()) received.push_back(std::move(m));
  }
  if (received.size() != static_cast<size_t>(n)) {
    state.SkipWithError(("no replies: " + error).c_str());
    return;
  }
  // Copies in and records out are made and freed outside the timed part.
  std::vector<rpc::Metric> batch;
  std::vector<zelk::control::v2::metric::Metric> out;
  for (auto _ : state) {
    state.PauseTiming();
    batch = received;
    out.clear();
    out.resize(received.size());
    state.ResumeTiming();
    // As the collector client converts: a metric with the tags of the one before shares its table.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (auto err = cgrpc::toCoreMetric(std::move(batch[i]), out[i],
                                         i == 0 ? nullptr : &out[i - 1].Tags_)) {
        state.SkipWithError(err->Text().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The collects hand over between threads (and processes), so wall time is what counts.
BENCHMARK(BM_CollectEmbedded)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectDirect)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectLocal)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Echo)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToCoreMetric)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The in-process runs write their handshake lines to standard output too; keep the report clean.
  zelk::plugin_lib::v2::runner::Seams().out = [](std::string_view) {};
  return zelk::bench::support::RunBenchmarks(argc, argv);
}
