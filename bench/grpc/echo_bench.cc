// Raw gRPC cost over loopback, the baseline later RPC benchmarks compare with:
//   BM_EchoBytes/<metrics>: one unary call carrying <metrics> x 200 bytes of opaque payload each
//     way (a generic service, no message encoding), plaintext or mutual TLS.
//   BM_CollectMetrics/<metrics>: one CollectMetrics call of plugin protocol v1 whose reply holds
//     <metrics> metric messages of about 200 bytes each (encoding included).
//   BM_CollectOnArena/<metrics>: the protocol's own floor at its best: the same reply built anew
//     for each call on an arena (request and reply on one arena per call, served through the
//     callback interface), encoded, sent, and decoded onto an arena by the caller.
//   BM_ProtobufAlone/<metrics>: that reply's protobuf work without gRPC: built on an arena,
//     encoded into a string, decoded onto another arena, in one thread.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include "bench/support/support.h"
#include "grpc/common/batch_arena.h"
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

// Writes `count` metrics into `reply`.
void FillReply(int count, rpc::MetricsReply& reply) {
  reply.mutable_metrics()->Reserve(count);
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
}

rpc::MetricsReply MakeReply(int count) {
  rpc::MetricsReply reply;
  FillReply(count, reply);
  return reply;
}

using ArenaMessages = zelk::grpc::common::ArenaMessages<rpc::MetricsArg, rpc::MetricsReply>;

// Builds the reply of `count` metrics for each call on the call's arena, on the callback thread.
class ArenaCollectorService final
    : public rpc::Collector::WithCallbackMethod_CollectMetrics<rpc::Collector::Service> {
 public:
  explicit ArenaCollectorService(int count) : count_(count) {
    SetMessageAllocatorFor_CollectMetrics(&messages_);
  }
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* ctx, const rpc::MetricsArg*,
                                           rpc::MetricsReply* reply) override {
    FillReply(count_, *reply);
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const int count_;
  ArenaMessages messages_;
};

void BM_CollectOnArena(benchmark::State& state, bool tls) {
  if (zelk::bench::support::SkipWithoutTls(state, tls)) return;
  const int count = static_cast<int>(state.range(0));
  ArenaCollectorService collector(count);
  Endpoint e = zelk::bench::support::Serve(&collector, tls);
  auto stub = rpc::Collector::NewStub(e.channel);
  const rpc::MetricsArg arg;
  size_t bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    const grpc::Status st = stub->CollectMetrics(&ctx, arg, reply);
    if (!st.ok() || reply->metrics_size() != count) {
      state.SkipWithError(("collect failed: " + st.error_message()).c_str());
      break;
    }
    if (bytes == 0) bytes = reply->ByteSizeLong();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["bytes_per_metric"] = static_cast<double>(bytes) / count;
  e.server->Shutdown();
}

void BM_ProtobufAlone(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string wire;
  for (auto _ : state) {
    {
      google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
      auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
      FillReply(count, *reply);
      wire.clear();
      reply->SerializeToString(&wire);
    }
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* decoded = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    if (!decoded->ParseFromString(wire) || decoded->metrics_size() != count) {
      state.SkipWithError("decoding failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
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
BENCHMARK_CAPTURE(BM_CollectOnArena, plaintext, false)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CollectOnArena, mtls, true)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_ProtobufAlone)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
