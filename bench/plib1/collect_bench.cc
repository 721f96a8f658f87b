// One collect of plugin library v1, from the conversion of each metric to the whole call:
//   BM_ToProto/<n>, BM_FromProto/<n>: the library's conversion of n collected metrics (plugin
//     model to protocol messages, and back as a request arrives).
//   BM_ToProtoArena/<n>: the same conversion into a reply on an arena, as the library now serves
//     a collect.
//   BM_ToProtoArenaConfigured/<n>: the same with the task's configuration on every metric, and
//     the reply encoded.
//   BM_CollectInProcess/<n>: one CollectMetrics call over loopback to the collector proxy, whose
//     plugin hands back n prepared metrics; next to bench/grpc's BM_CollectMetrics (the same call
//     answered with a prepared message) it shows what the library adds.
//   BM_CollectMockProgram/<n>: one CollectMetrics call to the real zelk-test-collector-mock
//     program asked for n metrics (its own making of the metrics included).
// The caller decodes each reply onto an arena of large blocks, as the daemon's client does.
// Metrics are about 200 bytes on the wire, like those of bench/grpc.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench/plib1/bench_metrics.h"
#include "bench/support/support.h"
#include "testing/plugins/plugin_process.h"
#include "zelk-plugin-lib/v1/plugin/convert.h"
#include "zelk-plugin-lib/v1/plugin/proxy.h"

namespace {

namespace plugin = ::zelk::plugin_lib::v1::plugin;
using zelk::Result;
using ::zelk::bench::plib1::MakeMetrics;

void BM_ToProto(benchmark::State& state) {
  const auto metrics = MakeMetrics(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rpc::MetricsReply reply;
    auto r = plugin::ConvertMetricsToProto(metrics, reply.mutable_metrics());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ToProtoArena(benchmark::State& state) {
  const auto metrics = MakeMetrics(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    auto r = plugin::ConvertMetricsToProto(metrics, reply->mutable_metrics());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// As BM_ToProtoArena, each metric carrying its task's configuration of six entries (as the
// service collectors' metrics do), encoded as a reply is sent.
void BM_ToProtoArenaConfigured(benchmark::State& state) {
  auto metrics = MakeMetrics(static_cast<int>(state.range(0)));
  plugin::Config task;
  task["endpoint"] = "http://127.0.0.1:15672";
  task["user"] = "guest";
  task["interval"] = "10s";
  task["timeout"] = int64_t{5};
  task["collect-system-exchanges"] = false;
  task["ratio"] = 0.5;
  for (auto& m : metrics) m.Config = task;
  std::string wire;
  for (auto _ : state) {
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    auto r = plugin::ConvertMetricsToProto(metrics, reply->mutable_metrics());
    benchmark::DoNotOptimize(r);
    reply->SerializeToString(&wire);
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FromProto(benchmark::State& state) {
  rpc::MetricsReply reply;
  (void)plugin::ConvertMetricsToProto(MakeMetrics(static_cast<int>(state.range(0))),
                                      reply.mutable_metrics());
  for (auto _ : state) {
    auto metrics = plugin::ConvertProtoToMetrics(reply.metrics());
    benchmark::DoNotOptimize(metrics);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One CollectMetrics call of `arg` per iteration, the reply decoded onto an arena; counts the
// metrics and the reply's bytes.
void RunArenaCollect(benchmark::State& state, rpc::Collector::Stub& stub,
                     const rpc::MetricsArg& arg, int count) {
  size_t bytes = 0;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    const ::grpc::Status st = stub.CollectMetrics(&ctx, arg, reply);
    if (!st.ok() || reply->metrics_size() != count) {
      state.SkipWithError(("collect failed: " + st.error_message()).c_str());
      return;
    }
    if (bytes == 0) bytes = reply->ByteSizeLong();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["bytes_per_metric"] = static_cast<double>(bytes) / count;
}

class Prepared final : public plugin::Collector {
 public:
  explicit Prepared(int count) : metrics_(MakeMetrics(count)) {}
  Result<plugin::ConfigPolicy> GetConfigPolicy() override { return plugin::ConfigPolicy(); }
  Result<std::vector<plugin::Metric>> CollectMetrics(std::vector<plugin::Metric>) override {
    return metrics_;
  }
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config) override {
    return std::vector<plugin::Metric>{};
  }

 private:
  std::vector<plugin::Metric> metrics_;
};

void BM_CollectInProcess(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto collector = std::make_shared<Prepared>(count);
  plugin::CollectorProxy proxy(std::make_shared<plugin::PluginProxy>(collector), collector);
  zelk::bench::support::Endpoint e = zelk::bench::support::Serve(&proxy, false);
  auto stub = rpc::Collector::NewStub(e.channel);
  RunArenaCollect(state, *stub, rpc::MetricsArg(), count);
  e.server->Shutdown();
}

void BM_CollectMockProgram(benchmark::State& state) {
  using zelk::testing::plugins::PluginProcess;
  const int count = static_cast<int>(state.range(0));
  auto p = PluginProcess::Start(zelk::testing::plugins::MockCollectorPath(), {"{}"});
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  auto line = p->ReadLine(std::chrono::seconds(30));
  auto doc = nlohmann::json::parse(line.value_or(""), nullptr, false);
  if (!doc.is_object()) {
    state.SkipWithError("no handshake from the mock collector");
    return;
  }
  auto stub = rpc::Collector::NewStub(grpc::CreateChannel(doc["ListenAddress"].get<std::string>(),
                                                          grpc::InsecureChannelCredentials()));
  rpc::MetricsArg arg;
  rpc::Metric* req = arg.add_metrics();
  for (const char* e : {"zelk", "mock", "foo"}) req->add_namespace_()->set_value(e);
  (*req->mutable_config()->mutable_stringmap())["kind"] = "float64";
  (*req->mutable_config()->mutable_intmap())["count"] = count;
  RunArenaCollect(state, *stub, arg, count);
  grpc::ClientContext ctx;
  rpc::ErrReply reply;
  stub->Kill(&ctx, rpc::KillArg(), &reply);
  p->Wait(std::chrono::seconds(10));
}

BENCHMARK(BM_ToProto)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ToProtoArena)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ToProtoArenaConfigured)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FromProto)->Arg(100)->Arg(1000)->Arg(10000);
// The work happens on gRPC's threads and in another process, so wall time is what counts.
BENCHMARK(BM_CollectInProcess)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_CollectMockProgram)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
