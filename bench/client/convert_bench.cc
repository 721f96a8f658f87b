// The conversions of plugin control v1's client, each beside protobuf's own share of the same
// work in the same run:
//   BM_ToCoreMetrics/<n>: a reply of n metrics (as the test plugin makes them) to core metrics,
//     freed within the timing as a collect's batch is once it has been used.
//   BM_ToCoreMetricsFloor/<n>: protobuf copying the same reply onto an arena (every field read
//     and every text written once) and freeing it.
//   BM_NewMetrics/<n>: the other way, n metrics as a collect gave them to the messages of a
//     publish or process request on an arena, as the client makes it.
//   BM_NewMetricsFloor/<n>: the same messages built straight from prepared texts with protobuf's
//     setters on an arena.
// Every benchmark reports the CPU time per metric (`per_metric`).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <google/protobuf/arena.h>

#include "bench/client/mock_reply.h"
#include "bench/support/support.h"
#include "control/v1/plugin/client/conversions.h"
#include "grpc/common/batch_arena.h"

namespace {

namespace client = ::zelk::control::v1::plugin::client;
using ::zelk::bench::client::MakeReply;

constexpr int kSizes[] = {100, 1000, 10000};

void PerMetric(benchmark::State& state, int count) {
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_metric"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ToCoreMetrics(benchmark::State& state, int count) {
  const rpc::MetricsReply reply = MakeReply(count);
  for (auto _ : state) benchmark::DoNotOptimize(client::ToCoreMetrics(reply.metrics()));
  PerMetric(state, count);
}

void BM_ToCoreMetricsFloor(benchmark::State& state, int count) {
  const rpc::MetricsReply reply = MakeReply(count);
  for (auto _ : state) {
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* copy = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    copy->CopyFrom(reply);
    benchmark::DoNotOptimize(copy);
  }
  PerMetric(state, count);
}

void BM_NewMetrics(benchmark::State& state, int count) {
  const client::Metrics metrics = client::ToCoreMetrics(MakeReply(count).metrics());
  for (auto _ : state) {
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* arg = google::protobuf::Arena::CreateMessage<rpc::PubProcArg>(&arena);
    client::NewMetrics(metrics, arg->mutable_metrics());
    benchmark::DoNotOptimize(arg);
  }
  PerMetric(state, count);
}

void BM_NewMetricsFloor(benchmark::State& state, int count) {
  const std::vector<std::string> ns = {"zelk", "host", "cpu"};
  const std::string host = "bench-host-01";
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("metric" + std::to_string(i));
  for (auto _ : state) {
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* arg = google::protobuf::Arena::CreateMessage<rpc::PubProcArg>(&arena);
    auto* out = arg->mutable_metrics();
    out->Reserve(count);
    for (int i = 0; i < count; ++i) {
      rpc::Metric* m = out->Add();
      m->mutable_namespace_()->Reserve(4);
      for (const std::string& e : ns) m->add_namespace_()->set_value(e);
      m->add_namespace_()->set_value(names[static_cast<size_t>(i)]);
      m->set_version(1);
      auto& tags = *m->mutable_tags();
      tags["hostname"] = host;
      tags["plugin_running_on"] = host;
      m->mutable_timestamp()->set_sec(1700000000 + i);
      m->mutable_lastadvertisedtime()->set_sec(1700000000);
      m->set_float64_data(42.5);
    }
    benchmark::DoNotOptimize(arg);
  }
  PerMetric(state, count);
}

void RegisterAll() {
  for (const int n : kSizes) {
    benchmark::RegisterBenchmark(fmt::format("BM_ToCoreMetrics/{}", n).c_str(), BM_ToCoreMetrics,
                                 n);
    benchmark::RegisterBenchmark(fmt::format("BM_ToCoreMetricsFloor/{}", n).c_str(),
                                 BM_ToCoreMetricsFloor, n);
    benchmark::RegisterBenchmark(fmt::format("BM_NewMetrics/{}", n).c_str(), BM_NewMetrics, n);
    benchmark::RegisterBenchmark(fmt::format("BM_NewMetricsFloor/{}", n).c_str(),
                                 BM_NewMetricsFloor, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return zelk::bench::support::RunBenchmarks(argc, argv, RegisterAll);
}
