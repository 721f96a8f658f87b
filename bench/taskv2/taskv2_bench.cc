// A version-2 task through plugin control v2 as the scheduler drives it, beside its floors in the
// same run:
//   BM_Task/<n>: LoadPlugin of a compiled-in collector (the v2 test collector, n float64 metrics
//     with three tags) and a compiled-in publisher (a sink that reads every metric and keeps
//     nothing), AttachPlugins, then per iteration CollectMetrics and PublishMetrics of what was
//     collected, each through the module: actions, registry, queues, history, statistics,
//     tagging, the instances' clients and the in-process channel. Counters: the collect's and the
//     publish's share of a task run (`collect_us`, `publish_us`).
//   BM_SchedulerJobs/<n>: the same task run through the scheduler's collector and publish jobs on
//     its work manager, as a firing runs it.
//   BM_CollectDirect/<n>: floor: the test collector's collect through plugin library v2's context
//     manager, no service, channel or client.
//   BM_PublishDirect/<n>: floor: the sink's publish of the same collector's metrics through the
//     library's publisher context manager.
//   BM_ProtocolFloor/<n> (protocol_floor_bench.cc): floor: the protocol messages of the same
//     collect and publish over the in-process channel, filled, handed over and read, nothing else.
//   BM_MoveFloor/<n> (move_floor_bench.cc): floor of the in-process path: the same records handed
//     over both ways beside the messages, moved, neither converted nor read.
// Each reports metrics/s (items_per_second), p50 and p99 of the single runs and the process's CPU
// time per run (`cpu_us`), in microseconds.
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/support.h"
#include "bench/support/timing.h"
#include "control/v2/control.h"
#include "core/cdata/tree.h"
#include "core/plugin/keyable.h"
#include "core/plugin_views.h"
#include "pkg/paths/paths.h"
#include "scheduler/job.h"
#include "scheduler/work_manager.h"
#include "testing/plugins/v2/mock_plugins.h"
#include "testing/plugins/v2/paths.h"
#include "testing/v2inprocess/registered.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"

namespace {

using namespace std::chrono_literals;
namespace cv2 = zelk::control::v2;
namespace lib = zelk::plugin_lib::v2;
namespace v2 = zelk::testing::plugins::v2;
using zelk::core::plugin::PluginType;
using zelk::core::plugin::RuntimeKind;

constexpr std::string_view kSink = "bench-sink-v2";
constexpr std::string_view kVersion = "1.2.3";

nlohmann::json TaskConfig(int n) {
  return {{"count", n},
          {"kind", "float64"},
          {"tags",
           {{"hostname", "bench-host-01"},
            {"plugin_running_on", "bench-host-01"},
            {"source", "bench"}}}};
}

void Quiet() { zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning); }

// Metrics the sink has read, over all its instances.
std::atomic<int64_t> g_sunk{0};

// Reads what a publisher reads of every metric and keeps nothing. It reads through a const view,
// as a publisher that does not change the metrics should: the non-const Tags() gives a metric a
// table of its own first.
zelk::Result<void> Sink(lib::plugin::PublishContext& ctx) {
  int64_t n = 0;
  size_t bytes = 0;
  for (const auto& ptr : ctx.ListAllMetrics()) {
    const lib::plugin::Metric& m = *ptr;
    bytes += m.Namespace()->String().size() + m.Unit().size();
    if (const auto* tags = m.Tags()) bytes += tags->size();
    ++n;
  }
  benchmark::DoNotOptimize(bytes);
  g_sunk.fetch_add(n, std::memory_order_relaxed);
  return {};
}

std::shared_ptr<zelk::testing::v2plugin::TestPublisher> NewSink() {
  auto p = std::make_shared<zelk::testing::v2plugin::TestPublisher>();
  p->on_publish = Sink;
  return p;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    zelk::testing::v2inprocess::RegisterTestPlugins();
    cv2::plugin::inprocess::RegisterEmbeddedPlugin(
        kSink, PluginType::kPublisher, kVersion,
        std::make_shared<zelk::testing::v2inprocess::funcCreator>(
            [] { return std::static_pointer_cast<lib::plugin::Publisher>(NewSink()); }));
  });
}

using zelk::bench::support::CpuCounter;
using zelk::bench::support::TimeCalls;

// The publisher as a task's workflow names it.
class workflowPublisher final : public zelk::core::SubscribedPlugin,
                                public zelk::core::plugin::Keyable {
 public:
  std::string Name() const override { return std::string(kSink); }
  std::string TypeName() const override { return "publisher"; }
  zelk::pkg::semverutil::Version Version() const override {
    return zelk::pkg::semverutil::Version();
  }
  zelk::core::plugin::RuntimeKind RuntimeKind() const override {
    return zelk::core::plugin::RuntimeKind::kEmbedded;
  }
  std::shared_ptr<zelk::core::cdata::ConfigDataNode> Config() const override { return nullptr; }
};

// The module with both plugins loaded and the task "bench" attached, or none (the benchmark then
// carries the error).
struct Loaded {
  std::shared_ptr<cv2::pluginControl> control;
  std::shared_ptr<zelk::core::cdata::ConfigDataTree> tree;
};

std::optional<Loaded> LoadTask(benchmark::State& state, int n) {
  Quiet();
  Register();
  auto cfg = std::make_shared<zelk::core::control::Config>(zelk::core::control::GetDefaultConfig());
  cfg->PluginPath = zelk::pkg::paths::Dir(v2::MockCollectorPath());
  cfg->PluginsHealthCheckFrequency = 1s;
  auto control = cv2::New(cfg).value();
  for (auto [name, type] :
       {std::pair{zelk::testing::v2inprocess::kMockCollector, PluginType::kCollector},
        std::pair{kSink, PluginType::kPublisher}}) {
    auto loaded = control->LoadPlugin("bench", std::string(name), "", type, RuntimeKind::kLocal,
                                      zelk::pkg::semverutil::Version());
    if (!loaded) {
      state.SkipWithError(("load: " + loaded.error().Text()).c_str());
      return std::nullopt;
    }
  }
  control->Start().value();
  auto node = zelk::core::cdata::ConfigDataNode::New();
  (void)node->UnmarshalJSON(TaskConfig(n).dump());
  auto tree = std::make_shared<zelk::core::cdata::ConfigDataTree>();
  tree->SetAllowNoNamespace(true);
  (void)tree->Add({}, node);
  if (auto errs =
          control->AttachPlugins("bench", {}, {std::make_shared<workflowPublisher>()}, tree);
      !errs.empty()) {
    state.SkipWithError(("attach: " + errs[0]->Error()).c_str());
    control->Stop();
    return std::nullopt;
  }
  return Loaded{control, tree};
}

void Unload(const Loaded& l) {
  (void)l.control->DetachPlugins("bench");
  l.control->Stop();
}

void BM_Task(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto loaded = LoadTask(state, n);
  if (!loaded) return;
  auto& control = loaded->control;
  const std::string task = "bench";
  const zelk::core::metric::TagsByNamespace tags;
  const zelk::core::ctypes::ConfigTable config;
  const auto version = zelk::pkg::semverutil::Version();
  double collect_us = 0, publish_us = 0;
  TimeCalls(
      state, n,
      [&]() -> size_t {
        const auto start = std::chrono::steady_clock::now();
        auto got = control->CollectMetrics(task, tags);
        const auto collected = std::chrono::steady_clock::now();
        if (!got.errors.empty()) return 0;
        const int64_t before = g_sunk.load();
        if (!control->PublishMetrics(got.metrics, config, task, std::string(kSink), version)
                 .empty()) {
          return 0;
        }
        const auto published = std::chrono::steady_clock::now();
        collect_us += std::chrono::duration<double, std::micro>(collected - start).count();
        publish_us += std::chrono::duration<double, std::micro>(published - collected).count();
        return static_cast<size_t>(g_sunk.load() - before);
      },
      CpuCounter::kPerCall);
  if (state.iterations() > 0) {
    state.counters["collect_us"] = collect_us / static_cast<double>(state.iterations());
    state.counters["publish_us"] = publish_us / static_cast<double>(state.iterations());
  }
  Unload(*loaded);
}

// The same task run as the scheduler runs a firing: a collector job, then a publish job fed with
// its metrics, each queued on the scheduler's work manager and awaited.
void BM_SchedulerJobs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto loaded = LoadTask(state, n);
  if (!loaded) return;
  auto wm = zelk::scheduler::newWorkManager();
  wm->Start();
  const std::string task = "bench";
  TimeCalls(
      state, n,
      [&]() -> size_t {
        const int64_t before = g_sunk.load();
        auto collect =
            zelk::scheduler::newCollectorJob({}, 55s, loaded->control, loaded->tree, task, {},
                                             std::string(zelk::scheduler::kCollectorJobName));
        if (!wm->Work(collect)->Promise()->Await().empty()) return 0;
        auto publish = zelk::scheduler::newPublishJob(collect, std::string(kSink),
                                                      zelk::pkg::semverutil::Version(), {},
                                                      loaded->control, task);
        if (!wm->Work(publish)->Promise()->Await().empty()) return 0;
        return static_cast<size_t>(g_sunk.load() - before);
      },
      CpuCounter::kPerCall);
  wm->Stop();
  Unload(*loaded);
}

std::shared_ptr<lib::internal::plugins::collector::proxy::ContextManager> DirectCollector(int n) {
  v2::ProcessSettings settings;
  settings.name = std::string(zelk::testing::v2inprocess::kMockCollector);
  auto manager = lib::internal::plugins::collector::proxy::NewContextManager(
      zelk::pkg::sync::Context(),
      lib::internal::NewCollector(settings.name, std::string(kVersion),
                                  std::make_shared<v2::MockCollector>(settings)),
      nullptr);
  if (!manager->LoadTask("bench", TaskConfig(n).dump(), {})) return nullptr;
  return manager;
}

void BM_CollectDirect(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0));
  auto manager = DirectCollector(n);
  if (!manager) {
    state.SkipWithError("load failed");
    return;
  }
  TimeCalls(
      state, n,
      [&]() -> size_t {
        auto chunk = manager->RequestCollect("bench").Recv();
        return chunk && !chunk->Err ? chunk->Metrics.size() : 0;
      },
      CpuCounter::kPerCall);
}

void BM_PublishDirect(benchmark::State& state) {
  Quiet();
  const int n = static_cast<int>(state.range(0));
  auto collector = DirectCollector(n);
  auto chunk = collector ? collector->RequestCollect("bench").Recv() : std::nullopt;
  if (!chunk || chunk->Err) {
    state.SkipWithError("collect failed");
    return;
  }
  auto manager = lib::internal::plugins::publisher::proxy::NewContextManager(
      zelk::pkg::sync::Context(), NewSink(), nullptr);
  if (!manager->LoadTask("bench", "{}")) {
    state.SkipWithError("load failed");
    return;
  }
  TimeCalls(
      state, n,
      [&]() -> size_t {
        const int64_t before = g_sunk.load();
        auto status = manager->RequestPublish("bench", chunk->Metrics);
        return status.Error ? 0 : static_cast<size_t>(g_sunk.load() - before);
      },
      CpuCounter::kPerCall);
}

BENCHMARK(BM_Task)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchedulerJobs)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectDirect)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishDirect)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
