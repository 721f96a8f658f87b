// The control-v2 module's share of the collect path and of every task operation:
//   BM_ModuleCollectEmbedded/<n>, BM_ModuleCollectLocal/<n>: CollectMetrics of the module for a
//     task attached to the v2 test collector compiled in (its in-process channel) or run as the
//     program zelk-test-v2-collector-mock (gRPC on 127.0.0.1): action, registry, queue, history,
//     statistics and tagging on top of the client.
//   BM_ClientCollectEmbedded/<n>, BM_ClientCollectLocal/<n>: the same instances' collector
//     clients called directly, the client-level figures of the same run.
//   BM_EchoFloor/<n>: bench/support's raw gRPC echo of as many bytes as that collect's replies
//     hold, the floor of the local figures.
//   BM_ActOnPlugins/<tasks>/threads:<callers>: ActOnPlugins of a no-op action on one of `tasks`
//     tasks of a registry, from 1 to 64 callers at once.
// Each reports p50 and p99 of the single calls in microseconds beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/support.h"
#include "bench/support/timing.h"
#include "control/v2/control.h"
#include "control/v2/plugin/action/lifecycle.h"
#include "control/v2/plugin/management/embedded/embedded.h"
#include "control/v2/plugin/management/local/local.h"
#include "control/v2/registry/plugins/plugins.h"
#include "core/cdata/tree.h"
#include "pkg/paths/paths.h"
#include "testing/controlv2/fake_plugin.h"
#include "testing/plugins/v2/mock_plugins.h"
#include "testing/plugins/v2/paths.h"
#include "testing/v2inprocess/inprocess.h"
#include "testing/v2inprocess/registered.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace {

using namespace std::chrono_literals;
namespace cv2 = zelk::control::v2;
namespace management = zelk::control::v2::plugin::management;
namespace rpc = zelk::plugin_lib::v2::pluginrpc;
namespace v2 = zelk::testing::plugins::v2;
using zelk::core::plugin::PluginType;
using zelk::core::plugin::RuntimeKind;

// ModuleCollect, ClientCollect and ReplyBytes all build their task from this one document, so for
// the same n the three ask the collector for the same metrics.
nlohmann::json TaskConfig(int n) {
  return {{"count", n},
          {"kind", "float64"},
          {"tags",
           {{"hostname", "bench-host-01"},
            {"plugin_running_on", "bench-host-01"},
            {"source", "bench"}}}};
}

// Called first in each benchmark body, before any setup, so that messages below warning level from
// the default logger stay out of the timed calls.
void Quiet() { zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning); }

using zelk::bench::support::TimeCalls;

// The plugin path is the mock program's folder, because ModuleCollect names that program without a
// directory.
std::shared_ptr<zelk::core::control::Config> Config() {
  auto cfg = std::make_shared<zelk::core::control::Config>(zelk::core::control::GetDefaultConfig());
  cfg->PluginPath = zelk::pkg::paths::Dir(v2::MockCollectorPath());
  cfg->PluginsHealthCheckFrequency = 1s;
  return cfg;
}

// Load, start and attach come before the timing, so only CollectMetrics is measured. A failed step
// skips the benchmark with its error text.
void ModuleCollect(benchmark::State& state, bool embedded) {
  Quiet();
  // Has to precede LoadPlugin: the embedded variant asks for a collector by a name that this call
  // makes known.
  zelk::testing::v2inprocess::RegisterTestPlugins();
  const int n = static_cast<int>(state.range(0));
  auto control = cv2::New(Config()).value();
  // Both variants load under the name "bench" with the same runtime kind; only the program
  // argument differs. AttachPlugins and CollectMetrics find the task by that name later.
  auto loaded =
      control->LoadPlugin("bench", std::string(zelk::testing::v2inprocess::kMockCollector),
                          embedded ? "" : "zelk-test-v2-collector-mock", PluginType::kCollector,
                          RuntimeKind::kLocal, zelk::pkg::semverutil::Version());
  if (!loaded) {
    state.SkipWithError(("load: " + loaded.error().Text()).c_str());
    return;
  }
  control->Start().value();
  auto node = zelk::core::cdata::ConfigDataNode::New();
  (void)node->UnmarshalJSON(TaskConfig(n).dump());
  auto tree = std::make_shared<zelk::core::cdata::ConfigDataTree>();
  // The node is added under an empty namespace, which the tree has to be told to accept before
  // Add.
  tree->SetAllowNoNamespace(true);
  (void)tree->Add({}, node);
  // The result is a list of errors, empty on success; the first stands for all in the skip
  // message. The control is already started here, so this exit has to stop it.
  if (auto errs = control->AttachPlugins("bench", {}, {}, tree); !errs.empty()) {
    state.SkipWithError(("attach: " + errs[0]->Error()).c_str());
    control->Stop();
    return;
  }
  // A good call returns n metrics. Any error turns the result into 0, which can't pass for a full
  // collect since n is 1 or 10000.
  TimeCalls(state, n, [&] {
    auto got = control->CollectMetrics("bench", {});
    return got.errors.empty() ? got.metrics.size() : 0;
  });
  control->Stop();
}

// Goes round the control module: the plugin is created, run and loaded by hand, and the task's
// JSON goes to Load as text, without a config tree.
void ClientCollect(benchmark::State& state, bool embedded) {
  Quiet();
  zelk::testing::v2inprocess::RegisterTestPlugins();
  const int n = static_cast<int>(state.range(0));
  auto d = std::make_shared<zelk::core::Details>();
  d->LoadTimeout = 30s;
  d->LogLevel = zelk::pkg::log::Level::kWarning;
  d->CollectChunkSize = 100;
  std::shared_ptr<management::Plugin> p;
  if (embedded) {
    d->InProcess = true;
    p = management::embedded::NewPlugin(std::string(zelk::testing::v2inprocess::kMockCollector),
                                        PluginType::kCollector, zelk::pkg::semverutil::Version(), d,
                                        nullptr);
  } else {
    // The path is split for the launch: /a/b gives ExecPath /a and the single command word b.
    d->Path = v2::MockCollectorPath();
    d->ExecPath = zelk::pkg::paths::Dir(d->Path);
    d->Exec = {zelk::pkg::paths::Base(d->Path)};
    p = management::local::NewPlugin("mock-v2", PluginType::kCollector,
                                     zelk::pkg::semverutil::Version(), d, nullptr);
  }
  // Collector() is used only after Run has succeeded. From then on each way out calls Kill, so
  // that no plugin is left running.
  if (auto ran = p->Run(); !ran) {
    state.SkipWithError(("run: " + ran.error().Text()).c_str());
    return;
  }
  if (auto ok = p->Collector()->Load("bench", TaskConfig(n).dump(), {}); !ok) {
    state.SkipWithError(("load: " + ok.error().Text()).c_str());
    p->Kill();
    return;
  }
  // Fetched once outside the lambda, so that the timed part is the Collect call alone.
  auto collector = p->Collector();
  TimeCalls(state, n, [&] {
    auto got = collector->Collect("bench");
    return got.error ? 0 : got.metrics.size();
  });
  p->Kill();
}

void BM_ModuleCollectEmbedded(benchmark::State& state) { ModuleCollect(state, true); }
void BM_ModuleCollectLocal(benchmark::State& state) { ModuleCollect(state, false); }
void BM_ClientCollectEmbedded(benchmark::State& state) { ClientCollect(state, true); }
void BM_ClientCollectLocal(benchmark::State& state) { ClientCollect(state, false); }

// The bytes of the reply messages of one collect of n metrics, as the plugin sends them.
size_t ReplyBytes(int n) {
  v2::ProcessSettings settings;
  settings.name = "mock-v2";
  // A private instance made only for measuring. It is ended over its own channel with Kill, then
  // given up to 10 s to finish.
  auto run = zelk::testing::v2inprocess::Run::Start(std::make_shared<v2::MockCollector>(settings),
                                                    "mock-v2", "1.2.3", {});
  // 0 stands for failure here and when Load or Collect fails; BM_EchoFloor then skips.
  if (!run) return 0;
  auto collector = rpc::NewCollectorChannelClient((*run)->Channel());
  const zelk::pkg::sync::Context ctx;
  rpc::LoadCollectorRequest load;
  load.set_task_id("bench");
  load.set_json_config(TaskConfig(n).dump());
  size_t bytes = 0;
  if (collector->Load(ctx, load, {})) {
    rpc::CollectRequest req;
    req.set_task_id("bench");
    if (auto stream = collector->Collect(ctx, req, {}); stream) {
      // The reply is a stream, so the serialized sizes of its messages are added up until Recv
      // yields nothing. gRPC's own framing is not counted.
      for (auto msg = (*stream)->Recv(); msg; msg = (*stream)->Recv()) bytes += msg->ByteSizeLong();
    }
  }
  (void)rpc::NewControllerChannelClient((*run)->Channel())->Kill(ctx, {}, {});
  (*run)->Wait(10s);
  return bytes;
}

void BM_EchoFloor(benchmark::State& state) {
  Quiet();
  const size_t bytes = ReplyBytes(static_cast<int>(state.range(0)));
  if (bytes == 0) {
    state.SkipWithError("no replies");
    return;
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  zelk::bench::support::RunEcho(state, false, bytes);
}

// An action that does nothing on the task's own queue.
class noop final : public cv2::plugin::action::ActionOnPlugin {
 public:
  explicit noop(std::string task) : task_(std::move(task)) {}
  // True for any plugin state and attachment status, so the action is never held back and the
  // timing shows the cost of queueing and dispatch.
  bool CanBeDoneWhen(zelk::core::plugin::PluginState,
                     std::optional<cv2::plugin::action::TaskAttachmentStatus>) const override {
    return true;
  }
  zelk::Result<> Do(management::Plugin&) override { return {}; }
  std::string Name() const override { return "noop"; }
  std::string TaskID() const override { return task_; }
  std::chrono::nanoseconds Timeout() const override { return 50s; }

 private:
  std::string task_;
};

// A registry holding `tasks` tasks on one running instance, made once per size.
std::shared_ptr<cv2::registry::Registry> RegistryOf(int tasks) {
  // Benchmark threads enter together. The lock is held during the whole build, so the first caller
  // fills the registry and the others wait, then share it.
  static std::mutex mu;
  static std::map<int, std::shared_ptr<cv2::registry::Registry>> made;
  std::lock_guard lock(mu);
  // A reference into the map: an unseen size starts as a null pointer, and the assignment below
  // stores the new registry for later runs.
  auto& reg = made[tasks];
  if (!reg) {
    reg =
        cv2::registry::plugins::NewRegistry(cv2::plugin::action::NewKill(zelk::pkg::log::Entry()));
    auto p = std::make_shared<zelk::testing::controlv2::FakePlugin>("noop", PluginType::kCollector);
    auto run = cv2::plugin::action::NewRun(zelk::pkg::log::Entry(), 30s, {}, 0);
    // The ids have to match those in BM_ActOnPlugins: 100 tasks are t0 to t99, all on the same
    // plugin p.
    for (int i = 0; i < tasks; ++i) (void)reg->AddPlugin("t" + std::to_string(i), p, run);
  }
  return reg;
}

void BM_ActOnPlugins(benchmark::State& state) {
  Quiet();
  const int tasks = static_cast<int>(state.range(0));
  auto reg = RegistryOf(tasks);
  // Each thread has its own action objects, built before timing; only the registry is shared.
  std::vector<std::shared_ptr<noop>> actions;
  for (int i = 0; i < tasks; ++i)
    actions.push_back(std::make_shared<noop>("t" + std::to_string(i)));
  // Threads start on different tasks and go round: with 100 tasks, thread 3 takes t3, t4, up to
  // t99, then t0. With one task all threads meet on t0.
  size_t next = static_cast<size_t>(state.thread_index());
  TimeCalls(state, 0, [&]() -> size_t {  // 0: no error
    const auto& a = actions[next++ % actions.size()];
    return reg->ActOnPlugins(a->TaskID(), a).empty() ? 0 : 1;
  });
}

// Wall time is used because much of a collect can run on other threads or in another process,
// which the calling thread's CPU time would miss.
BENCHMARK(BM_ModuleCollectEmbedded)
    ->Arg(1)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientCollectEmbedded)
    ->Arg(1)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleCollectLocal)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientCollectLocal)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoFloor)->Arg(1)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Thread counts double from 1 to 64, which makes 7 counts for each of 3 registry sizes, 21 runs.
BENCHMARK(BM_ActOnPlugins)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->ThreadRange(1, 64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
