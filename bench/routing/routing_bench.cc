// The routing of version-1 calls:
//   BM_CacheHit/threads:<n>: one look-up (a hit) in a shared collection result cache of 100
//     keys, from n threads at once; BM_CacheHit1000From8Threads is exactly 1,000 look-ups from
//     8 threads.
//   BM_CacheUpdate: storing one collect of 10 metrics of one dynamic pattern.
//   BM_RoutedCollect/<n>: collect of n metrics through the registry, pool, least-recently-used
//     strategy and cache (time to live 0: every collect reaches the plugin) to the test plugin
//     program; BM_DirectCollect/<n> is the same collect through the plugin's client alone, as the
//     baseline of the same run; BM_RoutedCollectCached/<n> is answered from the cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/available_plugins.h"
#include "control/v1/plugin/response.h"
#include "control/v1/strategy/cache.h"
#include "control/v1/strategy/pool.h"
#include "grpc/common/security.h"
#include "pkg/log/log.h"
#include "testing/v1testplugin/test_plugin.h"

namespace {

namespace plugin = ::zelk::control::v1::plugin;
namespace strategy = ::zelk::control::v1::strategy;
using ::zelk::core::metric::Namespace;
using ::zelk::testing::v1testplugin::TestPlugin;

const auto kV1 = zelk::pkg::semverutil::FromString("1.0.0").value();

std::shared_ptr<zelk::core::metric::Metric> Metric(Namespace ns) {
  auto m = std::make_shared<plugin::MetricType>();
  m->Namespace_ = std::move(ns);
  m->Version_ = kV1;
  m->Data_ = 1.5;
  return m;
}

strategy::cache& SharedCache() {
  static auto* c = [] {
    auto* made = new strategy::cache(std::chrono::hours(1));
    strategy::Metrics all;
    for (int i = 0; i < 100; ++i) {
      all.push_back(
          Metric(Namespace().AddStaticElements({"bench", "cache", fmt::format("m{}", i)})));
    }
    made->updateCache(all);
    return made;
  }();
  return *c;
}

void BM_CacheHit(benchmark::State& state) {
  auto& c = SharedCache();
  auto requested = Metric(Namespace().AddStaticElements(
      {"bench", "cache", fmt::format("m{}", state.thread_index() % 100)}));
  strategy::Metrics one = {requested};
  for (auto _ : state) {
    auto got = c.checkCache(one);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheHit)
    ->Name("BM_CacheHit1000From8Threads")
    ->Iterations(125)
    ->Threads(8)
    ->UseRealTime();

void BM_CacheUpdate(benchmark::State& state) {
  strategy::cache c(std::chrono::hours(1));
  strategy::Metrics collected;
  for (int i = 0; i < 10; ++i) {
    collected.push_back(Metric(Namespace()
                                   .AddStaticElement("bench")
                                   .AddDynamicElement("host", "")
                                   .AddStaticElement("load")));
    (*std::static_pointer_cast<plugin::MetricType>(collected.back())).Namespace_[1].Value =
        fmt::format("h{}", i);
  }
  for (auto _ : state) c.updateCache(collected);
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_CacheUpdate);

// One test plugin program and one registry for the collect benchmarks.
struct Routed {
  std::unique_ptr<TestPlugin> process;
  std::shared_ptr<plugin::availablePlugin> instance;
  plugin::availablePlugins registry;
};

Routed& Fixture() {
  static Routed* r = [] {
    auto* made = new Routed;
    auto started = TestPlugin::Start(R"({"name":"bench"})", R"({"TLSEnabled":false})");
    if (!started) {
      fmt::print(stderr, "cannot start the test plugin: {}\n", started.error().Text());
      std::exit(1);
    }
    made->process = std::make_unique<TestPlugin>(std::move(*started));
    plugin::Response response;
    if (auto ok = plugin::UnmarshalJSON(made->process->HandshakeLine(), response); !ok)
      std::exit(1);
    auto ap = plugin::newAvailablePlugin(response, nullptr, nullptr,
                                         zelk::grpc::common::SecurityTLSOff());
    if (!ap || !made->registry.insert(*ap)) std::exit(1);
    made->instance = *ap;
    // Open the connection before anything is timed.
    if (!made->instance->Client().any->Ping()) std::exit(1);
    return made;
  }();
  return *r;
}

strategy::Metrics Requested(int n, std::string_view prefix) {
  strategy::Metrics out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Metric(Namespace().AddStaticElements({"bench", prefix, fmt::format("m{}", i)})));
  }
  return out;
}

void BM_RoutedCollect(benchmark::State& state) {
  auto& r = Fixture();
  auto requested = Requested(static_cast<int>(state.range(0)), "routed");
  for (auto _ : state) {
    auto got = r.registry.collectMetrics("collector/bench/1.0.0", requested, "task-1");
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RoutedCollect)->Arg(1)->Arg(100)->UseRealTime();

void BM_DirectCollect(benchmark::State& state) {
  auto& r = Fixture();
  auto requested = Requested(static_cast<int>(state.range(0)), "direct");
  for (auto _ : state) {
    auto got = r.instance->Client().collector->CollectMetrics(requested);
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectCollect)->Arg(1)->Arg(100)->UseRealTime();

void BM_RoutedCollectCached(benchmark::State& state) {
  // A pool of its own whose strategy keeps results for an hour.
  static plugin::availablePlugins* registry = [] {
    auto* made = new plugin::availablePlugins;
    strategy::SetGlobalCacheExpiration(std::chrono::hours(1));
    auto& r = Fixture();
    plugin::Response response;
    (void)plugin::UnmarshalJSON(r.process->HandshakeLine(), response);
    auto ap = plugin::newAvailablePlugin(response, nullptr, nullptr,
                                         zelk::grpc::common::SecurityTLSOff());
    if (!ap || !made->insert(*ap)) std::exit(1);
    strategy::SetGlobalCacheExpiration(std::chrono::nanoseconds(0));
    return made;
  }();
  auto requested = Requested(static_cast<int>(state.range(0)), "cached");
  if (!registry->collectMetrics("collector/bench/1.0.0", requested, "task-1")) std::exit(1);
  for (auto _ : state) {
    auto got = registry->collectMetrics("collector/bench/1.0.0", requested, "task-1");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RoutedCollectCached)->Arg(1)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The fixture lives for the whole run; end its plugin process with it.
  Fixture().process->Kill();
  return 0;
}
