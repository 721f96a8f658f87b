// Plugin library v1's conversions of a batch of metrics, each beside protobuf's own share of the
// same work in the same run:
//   BM_ToProto/<heap|arena>/<copy|move>/<n>: n collected metrics to the messages of a reply, on
//     the heap or on an arena as the library's server makes it, from metrics
//     the caller keeps (copy) or hands over (move, as the collect and process paths do); the
//     message's freeing is included.
//   BM_ToProtoFloor/<heap|arena>/<n>: the same messages built straight from prepared texts with
//     protobuf's setters and freed: what any conversion to them costs.
//   BM_FromProto/<n>: the messages of a request of n metrics to the plugin's metrics (freed).
//   BM_FromProtoFloor/<n>: protobuf copying the same request onto the heap and freeing it.
// Every benchmark reports the CPU time per metric (`per_metric`). Metrics are about 200 bytes on
// the wire: four namespace elements, three tags, unit, description, a float64 value.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <google/protobuf/arena.h>

#include "bench/plib1/bench_metrics.h"
#include "bench/support/support.h"
#include "grpc/common/batch_arena.h"
#include "zelk-plugin-lib/v1/plugin/convert.h"

namespace {

namespace plugin = ::zelk::plugin_lib::v1::plugin;
using ::zelk::bench::plib1::MakeMetrics;

constexpr int kSizes[] = {100, 1000, 10000};

void PerMetric(benchmark::State& state, int count) {
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_metric"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs `convert(reply)` once per iteration onto a fresh reply on the heap or on an arena, and
// frees it within the timing.
template <typename Convert>
void OntoReply(benchmark::State& state, bool arena, Convert convert) {
  for (auto _ : state) {
    if (arena) {
      google::protobuf::Arena a(zelk::grpc::common::BatchArenaOptions());
      auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&a);
      convert(reply);
    } else {
      rpc::MetricsReply reply;
      convert(&reply);
    }
  }
}

void BM_ToProto(benchmark::State& state, bool arena, bool move, int count) {
  const std::vector<plugin::Metric> metrics = MakeMetrics(count);
  if (!move) {
    OntoReply(state, arena, [&](rpc::MetricsReply* reply) {
      auto r = plugin::ConvertMetricsToProto(metrics, reply->mutable_metrics());
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
    });
  } else {
    std::vector<plugin::Metric> given;
    OntoReply(state, arena, [&](rpc::MetricsReply* reply) {
      state.PauseTiming();
      given = metrics;
      state.ResumeTiming();
      auto r = plugin::ConvertMetricsToProto(std::move(given), reply->mutable_metrics());
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
    });
  }
  PerMetric(state, count);
}

// The texts the messages are built from, prepared once.
struct Texts {
  std::vector<std::string> ns = {"zelk", "host", "cpu", "utilization_percent"};
  std::string host = "bench-host-01";
  std::string unit = "percent";
  std::string description = "Share of time the core spent running user code";
  std::vector<std::string> cores;
};

void BM_ToProtoFloor(benchmark::State& state, bool arena, int count) {
  Texts t;
  for (int i = 0; i < count; ++i) t.cores.push_back(std::to_string(i));
  OntoReply(state, arena, [&](rpc::MetricsReply* reply) {
    auto* out = reply->mutable_metrics();
    out->Reserve(count);
    for (int i = 0; i < count; ++i) {
      rpc::Metric* m = out->Add();
      m->mutable_namespace_()->Reserve(static_cast<int>(t.ns.size()));
      for (const std::string& e : t.ns) m->add_namespace_()->set_value(e);
      m->set_version(1);
      auto& tags = *m->mutable_tags();
      tags["hostname"] = t.host;
      tags["plugin_running_on"] = t.host;
      tags["core"] = t.cores[static_cast<size_t>(i)];
      m->set_unit(t.unit);
      m->set_description(t.description);
      m->mutable_timestamp()->set_sec(1700000000 + i);
      m->mutable_lastadvertisedtime()->set_sec(1700000000 + i);
      m->set_float64_data(42.5 + i);
    }
    benchmark::ClobberMemory();
  });
  PerMetric(state, count);
}

rpc::MetricsReply MakeRequest(int count) {
  rpc::MetricsReply reply;
  (void)plugin::ConvertMetricsToProto(MakeMetrics(count), reply.mutable_metrics());
  return reply;
}

void BM_FromProto(benchmark::State& state, int count) {
  const rpc::MetricsReply request = MakeRequest(count);
  for (auto _ : state) {
    auto metrics = plugin::ConvertProtoToMetrics(request.metrics());
    benchmark::DoNotOptimize(metrics);
  }
  PerMetric(state, count);
}

void BM_FromProtoFloor(benchmark::State& state, int count) {
  const rpc::MetricsReply request = MakeRequest(count);
  for (auto _ : state) {
    rpc::MetricsReply copy(request);
    benchmark::DoNotOptimize(copy);
  }
  PerMetric(state, count);
}

void RegisterAll() {
  for (const int n : kSizes) {
    for (const bool arena : {false, true}) {
      const char* where = arena ? "arena" : "heap";
      for (const bool move : {false, true}) {
        benchmark::RegisterBenchmark(
            fmt::format("BM_ToProto/{}/{}/{}", where, move ? "move" : "copy", n).c_str(),
            BM_ToProto, arena, move, n);
      }
      benchmark::RegisterBenchmark(fmt::format("BM_ToProtoFloor/{}/{}", where, n).c_str(),
                                   BM_ToProtoFloor, arena, n);
    }
    benchmark::RegisterBenchmark(fmt::format("BM_FromProto/{}", n).c_str(), BM_FromProto, n);
    benchmark::RegisterBenchmark(fmt::format("BM_FromProtoFloor/{}", n).c_str(), BM_FromProtoFloor,
                                 n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return zelk::bench::support::RunBenchmarks(argc, argv, RegisterAll);
}
