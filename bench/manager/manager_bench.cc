// The plugin manager and the runner of plugin control v1 with the mock collector program
// (testing/plugins):
//   BM_HandshakeOnly: start the program, read its handshake line, end it (SIGTERM, reaped): the
//     floor of both figures below, measured in the same run.
//   BM_PluginLoad: PreloadAndKillPlugin from the file to a cataloged plugin whose process is gone
//     (start, handshake, ping, policy and its defaults, metric types into a catalog, exit).
//   BM_InstanceStart: RunPlugin of the loaded plugin, from the call to the instance registered
//     after its first successful ping. The instance is ended outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "control/v1/catalog.h"
#include "control/v1/plugin/response.h"
#include "control/v1/plugin_manager.h"
#include "control/v1/runner.h"
#include "core/plugin/executable_plugin.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "testing/controlv1/manager_fixtures.h"
#include "testing/plugins/plugin_process.h"

namespace {

namespace v1 = ::zelk::control::v1;
using ::zelk::testing::plugins::MockCollectorPath;

// Counts what it is given, like a catalog that only stores.
class CountingCatalog final : public ::zelk::testing::controlv1::ManagerOnlyCatalog {
 public:
  zelk::Result<> AddLoadedMetricType(const std::shared_ptr<v1::loadedPlugin>&,
                                     const std::shared_ptr<zelk::core::metric::Metric>&) override {
    std::lock_guard lock(mu_);
    ++count_;
    return {};
  }
  void RmUnloadedPluginMetrics(const std::shared_ptr<v1::loadedPlugin>&) override {}

 private:
  std::mutex mu_;
  int count_ = 0;
};

std::shared_ptr<zelk::core::Details> MockDetails() {
  auto d = std::make_shared<zelk::core::Details>();
  d->ExecPath = zelk::pkg::paths::Dir(MockCollectorPath());
  d->Exec = {zelk::pkg::paths::Base(MockCollectorPath())};
  d->Path = MockCollectorPath();
  return d;
}

void Quiet() { zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kError); }

void BM_HandshakeOnly(benchmark::State& state) {
  Quiet();
  for (auto _ : state) {
    auto ep = zelk::core::plugin::NewExecutablePluginWithEnv(
        {MockCollectorPath(), R"({"LogLevel":2,"PingTimeoutDuration":6000000000})"},
        {std::string(v1::kCrashReportEnv)});
    if (!ep) {
      state.SkipWithError(ep.error().Text().c_str());
      return;
    }
    v1::plugin::Response response;
    if (auto r = (*ep)->Run(std::chrono::seconds(30), response, false); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    (void)(*ep)->Kill();
  }
}
BENCHMARK(BM_HandshakeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_PluginLoad(benchmark::State& state) {
  Quiet();
  auto mgr = v1::newPluginManager();
  mgr->SetMetricCatalog(std::make_shared<CountingCatalog>());
  for (auto _ : state) {
    auto lp = mgr->PreloadAndKillPlugin(MockDetails(), nullptr);
    if (!lp) {
      state.SkipWithError(lp.error()->Error().c_str());
      return;
    }
    state.PauseTiming();
    (void)mgr->UnloadPlugin((*lp)->Name(), (*lp)->Type(), (*lp)->Version());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PluginLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_InstanceStart(benchmark::State& state) {
  Quiet();
  auto mgr = v1::newPluginManager();
  mgr->SetMetricCatalog(std::make_shared<CountingCatalog>());
  auto lp = mgr->PreloadAndKillPlugin(MockDetails(), nullptr);
  if (!lp) {
    state.SkipWithError(lp.error()->Error().c_str());
    return;
  }
  auto runner = v1::newRunner();
  runner->SetPluginManager(mgr);
  const std::string key = (*lp)->key();
  for (auto _ : state) {
    if (auto r = runner->RunPlugin((*lp)->Name(), (*lp)->Details()); !r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    auto [pool, err] = runner->AvailablePlugins()->getPool(key);
    if (pool) {
      for (const auto& [id, ap] : pool->Plugins().plugins) pool->Kill(id, "benchmark");
    }
    state.ResumeTiming();
  }
  runner->Stop();
}
BENCHMARK(BM_InstanceStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
