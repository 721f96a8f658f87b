// A version-1 task's firing through plugin control v1, as the scheduler drives it: CollectMetrics
// of the task's subscription group from the mock collector program (testing/plugins), then
// PublishMetrics of what it gave to the file publisher program writing to /dev/null, in a loop;
// beside the same two calls through the instances' clients alone, in the same run (plaintext
// gRPC on loopback, a result cache of time to live 0 so that every collect reaches the plugin):
//   BM_Task/<n>: collect then publish through plugin control, n metrics per collect.
//   BM_ClientCollect/<n>: the collector client called with the task's requested metrics.
//   BM_ClientPublish/<n>: the publisher client given n collected metrics and the same
//     configuration plugin control sends.
// The floor of a firing is the sum of the two client figures; items are metrics. Each also reports
// cpu_us_per_metric, the CPU time of this whole process (every thread, not the plugins) per metric:
// on a loaded machine it drifts less than the elapsed time; plugins_cpu_us_per_metric is that of
// the plugin programs, this process's children.
//   BM_HeldBytes/<n>: the heap a collected batch of n metrics holds while the task keeps it (the
//     metrics in flight of a firing), per metric, from malloc's own count.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/support/control_v1.h"
#include "bench/support/timing.h"
#include "control/v1/control.h"
#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/available_plugins.h"
#include "core/cdata/tree.h"
#include "pkg/httpserver/pprof.h"
#include "pkg/log/log.h"
#include "testing/controlv1/control_fixture.h"

namespace {

namespace v1 = ::zelk::control::v1;
namespace cv1 = ::zelk::testing::controlv1;
using ::zelk::testing::plugins::FilePublisherPath;
using ::zelk::testing::plugins::MockCollectorPath;

[[noreturn]] void Die(const std::string& what) { zelk::bench::support::Die("taskv1 bench", what); }

struct Setup {
  cv1::TempDir dir;
  std::shared_ptr<v1::pluginControl> control;
  std::shared_ptr<zelk::scheduler::workflow::PublishNode> publisher;
  // Task id per number of metrics a collect gives.
  std::map<int64_t, std::string> tasks;
};

Setup* g_setup = nullptr;

Setup& Get() {
  if (g_setup == nullptr)
    g_setup = [] {
      auto* made = new Setup;
      made->control = zelk::bench::support::StartControlV1(
          "taskv1 bench", made->dir,
          {{"mock", MockCollectorPath(), cv1::MockEnv("{}")},
           {"file", FilePublisherPath(), cv1::PublisherEnv("{}")}});
      made->publisher =
          cv1::Publisher("mock-file", cv1::V("1.0.0"), R"({"file":"/dev/null","task-id":"bench"})");
      made->tasks = zelk::bench::support::SubscribeMockTasks("taskv1 bench", *made->control,
                                                             {1000, 10000}, {made->publisher});
      return made;
    }();
  return *g_setup;
}

using zelk::bench::support::ProcessCpuSeconds;

// The CPU time of this process's children (the plugin programs), from /proc in clock ticks.
double PluginsCpuSeconds() {
  const std::string parent = std::to_string(getpid());
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The fields after the command's closing parenthesis: state, ppid, ... utime (12th), stime.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> f;
    for (std::string w; f.size() < 13 && fields >> w;) f.push_back(w);
    if (f.size() < 13 || f[1] != parent) continue;
    total += (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return total;
}

// Items and the CPU time per metric of a finished loop that began at `cpu_start`: this process's
// and, apart, the plugin programs'.
void Report(benchmark::State& state, double cpu_start, double plugins_cpu_start) {
  const double cpu = ProcessCpuSeconds() - cpu_start;
  const double plugins_cpu = PluginsCpuSeconds() - plugins_cpu_start;
  const double metrics = static_cast<double>(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["cpu_us_per_metric"] = metrics > 0 ? cpu * 1e6 / metrics : 0;
  state.counters["plugins_cpu_us_per_metric"] = metrics > 0 ? plugins_cpu * 1e6 / metrics : 0;
}

template <typename Client>
const std::shared_ptr<Client>& ClientOf(
    Setup& s, const std::string& key,
    std::shared_ptr<Client> v1::plugin::availablePlugin::Clients::*member) {
  auto [pool, err] = s.control->PluginRunner().AvailablePlugins()->getPool(key);
  if (!pool || pool->Count() == 0) Die("no instance of " + key);
  auto ap = std::dynamic_pointer_cast<v1::plugin::availablePlugin>(
      pool->Plugins().plugins.begin()->second);
  if (!ap || !(ap->Client().*member)) Die("no client of " + key);
  return ap->Client().*member;
}

void BM_Task(benchmark::State& state) {
  auto& s = Get();
  const std::string& task = s.tasks.at(state.range(0));
  const zelk::core::metric::TagsByNamespace tags = {{"/zelk/mock", {{"task", task}}}};
  const auto config = s.publisher->Config()->TableCopy();
  const auto version = cv1::V("1.0.0");
  const double cpu_start = ProcessCpuSeconds();
  const double plugins_cpu_start = PluginsCpuSeconds();
  for (auto _ : state) {
    auto got = s.control->CollectMetrics(task, tags);
    if (!got.errors.empty() || static_cast<int64_t>(got.metrics.size()) != state.range(0)) {
      state.SkipWithError("collect failed");
      break;
    }
    auto errs = s.control->PublishMetrics(got.metrics, config, task, "mock-file", version);
    if (!errs.empty()) {
      state.SkipWithError(("publish failed: " + errs[0].Text()).c_str());
      break;
    }
  }
  Report(state, cpu_start, plugins_cpu_start);
}
BENCHMARK(BM_Task)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientCollect(benchmark::State& state) {
  auto& s = Get();
  const std::string& task = s.tasks.at(state.range(0));
  auto group = s.control->SubscriptionGroups().Get(task);
  if (!group || group->metrics.size() != 1) Die("no group");
  const auto& requested = group->metrics.begin()->second->Metrics();
  const auto& client =
      ClientOf(s, "collector/mock/1.0.0", &v1::plugin::availablePlugin::Clients::collector);
  const double cpu_start = ProcessCpuSeconds();
  const double plugins_cpu_start = PluginsCpuSeconds();
  for (auto _ : state) {
    auto got = client->CollectMetrics(requested);
    if (!got || static_cast<int64_t>(got->size()) != state.range(0)) {
      state.SkipWithError("collect failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  Report(state, cpu_start, plugins_cpu_start);
}
BENCHMARK(BM_ClientCollect)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientPublish(benchmark::State& state) {
  auto& s = Get();
  const std::string& task = s.tasks.at(state.range(0));
  // What plugin control hands the publisher: collected and tagged metrics, and the task's
  // configuration (the control section sets none for the publisher to merge under it).
  auto got = s.control->CollectMetrics(task, {{"/zelk/mock", {{"task", task}}}});
  if (!got.errors.empty()) Die(got.errors[0].Text());
  const auto config = s.publisher->Config()->TableCopy();
  const auto& client =
      ClientOf(s, "publisher/mock-file/1.0.0", &v1::plugin::availablePlugin::Clients::publisher);
  const double cpu_start = ProcessCpuSeconds();
  const double plugins_cpu_start = PluginsCpuSeconds();
  for (auto _ : state) {
    if (auto r = client->Publish(got.metrics, config); !r) {
      state.SkipWithError(("publish failed: " + r.error().Text()).c_str());
      break;
    }
  }
  Report(state, cpu_start, plugins_cpu_start);
}
BENCHMARK(BM_ClientPublish)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HeldBytes(benchmark::State& state) {
  auto& s = Get();
  const std::string& task = s.tasks.at(state.range(0));
  const zelk::core::metric::TagsByNamespace tags = {{"/zelk/mock", {{"task", task}}}};
  double per_metric = 0;
  for (auto _ : state) {
    const size_t before = zelk::pkg::httpserver::ReadHeapFigures().in_use;
    auto got = s.control->CollectMetrics(task, tags);
    const size_t after = zelk::pkg::httpserver::ReadHeapFigures().in_use;
    if (!got.errors.empty() || got.metrics.empty()) {
      state.SkipWithError("collect failed");
      break;
    }
    per_metric = (static_cast<double>(after) - static_cast<double>(before)) /
                 static_cast<double>(got.metrics.size());
  }
  state.counters["bytes_per_metric"] = per_metric;
}
BENCHMARK(BM_HeldBytes)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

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
