// Raw gRPC cost over loopback, the baseline later RPC benchmarks compare with:
//   BM_EchoBytes/<metrics>: one unary call carrying <metrics> x 200 bytes of opaque payload each
//     way (a generic service, no message encoding), plaintext or mutual TLS.
//   BM_CollectMetrics/<metrics>: one CollectMetrics call of plugin protocol v1 whose reply holds
//     <metrics> metric messages of about 200 bytes each (encoding included).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "bench/support/support.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace {

using zelk::bench::support::Endpoint;
constexpr int kBytesPerMetric = 200;

// Answers CollectMetrics with a prepared reply.
class CollectorService final : public rpc::Collector::Service {
 public:
  explicit CollectorService(rpc::MetricsReply reply) : reply_(std::move(reply)) {}
  grpc::Status CollectMetrics(grpc::ServerContext*, const rpc::MetricsArg*,
                              rpc::MetricsReply* reply) override {
    *reply = reply_;
    return grpc::Status::OK;
  }

 private:
  rpc::MetricsReply reply_;
};

void BM_EchoBytes(benchmark::State& state, bool tls) {
  zelk::bench::support::RunEcho(state, tls, static_cast<size_t>(state.range(0)) * kBytesPerMetric);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

rpc::MetricsReply MakeReply(int count) {
  rpc::MetricsReply reply;
  for (int i = 0; i < count; ++i) {
    rpc::Metric* m = reply.add_metrics();
    for (const char* e : {"zelk", "host", "cpu", "utilization_percent"}) {
      m->add_namespace_()->set_value(e);
    }
    m->set_version(1);
    (*m->mutable_tags())["hostname"] = "bench-host-01";
    (*m->mutable_tags())["plugin_running_on"] = "bench-host-01";
    (*m->mutable_tags())["core"] = std::to_string(i);
    m->mutable_timestamp()->set_sec(1700000000 + i);
    m->mutable_timestamp()->set_nsec(123456789);
    m->mutable_lastadvertisedtime()->set_sec(1700000000);
    m->set_unit("percent");
    m->set_description("Share of time the core spent running user code");
    m->set_float64_data(42.5 + i);
  }
  return reply;
}

void BM_CollectMetrics(benchmark::State& state, bool tls) {
  if (zelk::bench::support::SkipWithoutTls(state, tls)) return;
  const int count = static_cast<int>(state.range(0));
  CollectorService collector(MakeReply(count));
  Endpoint e = zelk::bench::support::Serve(&collector, tls);
  auto stub = rpc::Collector::NewStub(e.channel);
  zelk::bench::support::RunCollect(state, *stub, rpc::MetricsArg(), count);
  e.server->Shutdown();
}

// The work happens on gRPC's threads, so wall time is what counts.
BENCHMARK_CAPTURE(BM_EchoBytes, plaintext, false)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK_CAPTURE(BM_EchoBytes, mtls, true)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK_CAPTURE(BM_CollectMetrics, plaintext, false)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CollectMetrics, mtls, true)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
