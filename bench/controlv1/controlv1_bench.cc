// A collect through plugin control v1 to the mock collector program (testing/plugins), beside the
// same collect through the plugin client alone, on the same running instance with the same
// requested metrics (plaintext gRPC on loopback, a result cache of time to live 0, so every
// collect reaches the plugin):
//   BM_ControlCollect/<n>: CollectMetrics of plugin control for a task whose one requested metric
//     the mock answers with n metrics: the task's subscription group, one collect thread and two
//     gatherer threads on hand-over channels, the registry, pool, strategy and cache, and the
//     standard and workflow tags added to every metric.
//   BM_RegistryCollect/<n>: the same collect through the registry of running instances alone, on
//     the calling thread.
//   BM_ClientCollect/<n>: the instance's collector client called with the task's requested
//     metrics, as the baseline of the same run.
//   BM_ThreadsAlone: the threads and hand-overs of one collect with nothing to collect.
// GetMetrics with a "*" over 10,000 metric types is measured by bench/catalog.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/control_v1.h"
#include "control/v1/control.h"
#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/available_plugins.h"
#include "core/cdata/tree.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/wait_group.h"
#include "testing/controlv1/control_fixture.h"

namespace {

namespace v1 = ::zelk::control::v1;
namespace cv1 = ::zelk::testing::controlv1;
using ::zelk::testing::plugins::MockCollectorPath;

[[noreturn]] void Die(const std::string& what) {
  zelk::bench::support::Die("controlv1 bench", what);
}

struct Setup {
  cv1::TempDir dir;
  std::shared_ptr<v1::pluginControl> control;
  // Task id per number of metrics a collect gives.
  std::map<int64_t, std::string> tasks;
};

Setup* g_setup = nullptr;

Setup& Get() {
  if (g_setup == nullptr)
    g_setup = [] {
      auto* made = new Setup;
      made->control = zelk::bench::support::StartControlV1(
          "controlv1 bench", made->dir, {{"mock", MockCollectorPath(), cv1::MockEnv("{}")}});
      made->tasks = zelk::bench::support::SubscribeMockTasks("controlv1 bench", *made->control,
                                                             {1, 1000}, {});
      return made;
    }();
  return *g_setup;
}

void BM_ControlCollect(benchmark::State& state) {
  auto& s = Get();
  const std::string& task = s.tasks.at(state.range(0));
  const zelk::core::metric::TagsByNamespace tags = {{"/zelk/mock", {{"task", task}}}};
  for (auto _ : state) {
    auto got = s.control->CollectMetrics(task, tags);
    if (!got.errors.empty() || static_cast<int64_t>(got.metrics.size()) != state.range(0)) {
      state.SkipWithError("collect failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ControlCollect)->Arg(1)->Arg(1000)->UseRealTime();

// The same collect through the registry of running instances alone (pool, strategy, cache and the
// plugin's tags), on the calling thread: what routing below plugin control costs.
void BM_RegistryCollect(benchmark::State& state) {
  auto& s = Get();
  const std::string& task = s.tasks.at(state.range(0));
  auto group = s.control->SubscriptionGroups().Get(task);
  if (!group || group->metrics.size() != 1) Die("no group");
  const auto& [key, entry] = *group->metrics.begin();
  const auto& registry = s.control->PluginRunner().AvailablePlugins();
  for (auto _ : state) {
    auto got = registry->collectMetrics(key, entry->Metrics(), task);
    if (!got || static_cast<int64_t>(got->size()) != state.range(0)) {
      state.SkipWithError("collect failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegistryCollect)->Arg(1)->Arg(1000)->UseRealTime();

void BM_ClientCollect(benchmark::State& state) {
  auto& s = Get();
  const std::string& task = s.tasks.at(state.range(0));
  auto group = s.control->SubscriptionGroups().Get(task);
  if (!group || group->metrics.size() != 1) Die("no group");
  const auto& requested = group->metrics.begin()->second->Metrics();
  auto [pool, err] = s.control->PluginRunner().AvailablePlugins()->getPool("collector/mock/1.0.0");
  if (!pool || pool->Count() == 0) Die("no instance");
  auto ap = std::dynamic_pointer_cast<v1::plugin::availablePlugin>(
      pool->Plugins().plugins.begin()->second);
  if (!ap || !ap->Client().collector) Die("no collector client");
  const auto& client = ap->Client().collector;
  for (auto _ : state) {
    auto got = client->CollectMetrics(requested);
    if (!got || static_cast<int64_t>(got->size()) != state.range(0)) {
      state.SkipWithError("collect failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClientCollect)->Arg(1)->Arg(1000)->UseRealTime();

// The thread structure of a collect alone: one collect thread handing an empty result to a
// gatherer over a hand-over channel, a second gatherer for errors, the wait and the joins.
void BM_ThreadsAlone(benchmark::State& state) {
  for (auto _ : state) {
    zelk::pkg::sync::Channel<std::vector<int>> results(0);
    zelk::pkg::sync::Channel<zelk::Error> errors(0);
    zelk::pkg::sync::WaitGroup wg;
    std::vector<std::jthread> threads;
    wg.Add(1);
    threads.push_back(zelk::pkg::recovery::Go("collectMetrics", zelk::pkg::log::Entry(),
                                              [results] { results.Send({}); }));
    threads.push_back(zelk::pkg::recovery::Go("collectGatherer", zelk::pkg::log::Entry(), [&] {
      while (results.Recv()) wg.Done();
    }));
    threads.push_back(zelk::pkg::recovery::Go("collectErrors", zelk::pkg::log::Entry(), [&] {
      while (errors.Recv()) wg.Done();
    }));
    wg.Wait();
    results.Close();
    errors.Close();
    threads.clear();
  }
}
BENCHMARK(BM_ThreadsAlone)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The control lives for the whole run; its plugin processes and folder end with it.
  if (g_setup != nullptr) {
    g_setup->control->Stop();
    delete g_setup;
  }
  return 0;
}
