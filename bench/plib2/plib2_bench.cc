// Plugin library v2's collect path, from the conversion of each metric to a whole Collect call:
//   BM_ToGRPC/<n>, BM_FromGRPC/<n>: the conversion of n metric records to protocol messages
//     (as the collect service sends them) and back, copying into a record each.
//   BM_FromGRPCBlock/<n>: back as the publishing service reads them: each chunk of 100 copied
//     untimed, then its texts moved out into records made in one block.
//   BM_FromGRPCBlockSameTags/<n>: the same with the same three tags on every metric.
//   BM_CollectInProcess/<n>: one Collect call over the in-process channel to the collect service
//     and the collector context manager, whose plugin adds n metrics (definitions checked, one
//     dynamic element, tags, unit and description from the definition) in replies of 100.
//   BM_CollectTcp/<n>: the same call over gRPC on loopback.
//   BM_EchoTcp/<n>: a raw gRPC echo of as many bytes as the Collect's replies hold (the floor).
//   BM_StreamInProcess/<bounded>: a streaming collector adding metrics as fast as it can into one
//     Collect stream over the in-process channel, read at the reader's full speed: metrics a
//     second through the stream, with the collect context bounded at its defaults (1) or
//     unbounded as before the bound (0), and the process's peak resident memory.
// Metrics are about 200 bytes on the wire.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/support.h"
#include "grpchan/status.h"
#include "testing/v2plugin/served.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/service/collect_service.h"
#include "zelk-plugin-lib/v2/internal/service/convert.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace {

namespace internal = zelk::plugin_lib::v2::internal;
namespace plugin = zelk::plugin_lib::v2::plugin;
namespace rpc = zelk::plugin_lib::v2::pluginrpc;
namespace service = zelk::plugin_lib::v2::internal::service;
using zelk::Result;
using zelk::testing::v2plugin::Served;
using zelk::testing::v2plugin::Transport;

constexpr uint64_t kChunkSize = 100;

// With `same_tags` every record has the same three tags, as the metrics of one collect often do;
// otherwise the third tag is the record's own core number.
std::vector<std::shared_ptr<internal::Metric>> MakeRecords(int n, bool same_tags = false) {
  std::vector<std::shared_ptr<internal::Metric>> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto m = std::make_shared<internal::Metric>();
    m->Namespace_ = {{"", "zelk", ""},
                     {"", "host", ""},
                     {"core", std::to_string(i), "CPU core"},
                     {"", "utilization_percent", ""}};
    m->Value_ = 42.5 + i;
    m->Tags_ = plugin::TagMap{{"hostname", "bench-host-01"},
                              {"plugin_running_on", "bench-host-01"},
                              same_tags ? plugin::TagMap::value_type{"source", "bench"}
                                        : plugin::TagMap::value_type{"core", std::to_string(i)}};
    m->Unit_ = "percent";
    m->Description_ = "Share of time the core spent running user code";
    m->Timestamp_ = internal::TimePoint(std::chrono::seconds(1700000000 + i));
    out.push_back(std::move(m));
  }
  return out;
}

void BM_ToGRPC(benchmark::State& state) {
  const auto records = MakeRecords(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rpc::CollectResponse reply;
    reply.mutable_metric_set()->Reserve(static_cast<int>(records.size()));
    for (const auto& m : records) service::toGRPCMetric(*m, reply.add_metric_set());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same into replies of 100 built on a protobuf arena, as the collect service builds the
// replies it sends over the network.
void BM_ToGRPCArena(benchmark::State& state) {
  const auto records = MakeRecords(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (size_t i = 0; i < records.size(); i += kChunkSize) {
      google::protobuf::Arena arena;
      auto* reply = google::protobuf::Arena::CreateMessage<rpc::CollectResponse>(&arena);
      for (size_t j = i; j < std::min(records.size(), i + kChunkSize); ++j) {
        service::toGRPCMetric(*records[j], reply->add_metric_set());
      }
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same into replies of 100 taken from the process's spare replies and given back cleared, as
// the collect service and the daemon's reader do over the in-process channel.
void BM_ToGRPCSpare(benchmark::State& state) {
  const auto records = MakeRecords(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (size_t i = 0; i < records.size(); i += kChunkSize) {
      auto reply = rpc::TakeSpareCollectResponse();
      for (size_t j = i; j < std::min(records.size(), i + kChunkSize); ++j) {
        service::toGRPCMetric(*records[j], reply->add_metric_set());
      }
      benchmark::DoNotOptimize(reply);
      rpc::KeepSpareCollectResponse(std::move(*reply));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FromGRPC(benchmark::State& state) {
  rpc::CollectResponse reply;
  for (const auto& m : MakeRecords(static_cast<int>(state.range(0)))) {
    service::toGRPCMetric(*m, reply.add_metric_set());
  }
  for (auto _ : state) {
    std::vector<std::shared_ptr<internal::Metric>> out;
    out.reserve(static_cast<size_t>(reply.metric_set_size()));
    for (const auto& m : reply.metric_set()) out.push_back(*service::fromGRPCMetric(m));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The publishing service's way back: the texts of a received chunk's metrics moved out of its
// messages into records made in one block per chunk of 100, each metric with the tags of the one
// before sharing its table. Each chunk is copied, outside the timed part, just before it is
// converted, as a chunk arrives just before the service reads it.
void FromGRPCBlock(benchmark::State& state, bool same_tags) {
  const auto records = MakeRecords(static_cast<int>(state.range(0)), same_tags);
  std::vector<rpc::CollectResponse> chunks((records.size() + kChunkSize - 1) / kChunkSize);
  for (size_t i = 0; i < records.size(); ++i) {
    service::toGRPCMetric(*records[i], chunks[i / kChunkSize].add_metric_set());
  }
  rpc::CollectResponse received;
  std::vector<std::shared_ptr<internal::Metric>> out;
  for (auto _ : state) {
    internal::Metric* before = nullptr;
    for (const auto& chunk : chunks) {
      state.PauseTiming();
      received = chunk;
      state.ResumeTiming();
      auto& set = *received.mutable_metric_set();
      auto block = std::make_shared<std::vector<internal::Metric>>(static_cast<size_t>(set.size()));
      for (int j = 0; j < set.size(); ++j) {
        internal::Metric& record = (*block)[static_cast<size_t>(j)];
        if (!service::fromGRPCMetric(std::move(*set.Mutable(j)), record, before)) {
          state.SkipWithError("conversion failed");
          return;
        }
        out.push_back(std::shared_ptr<internal::Metric>(block, &record));
        before = &record;
      }
    }
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FromGRPCBlock(benchmark::State& state) { FromGRPCBlock(state, false); }
void BM_FromGRPCBlockSameTags(benchmark::State& state) { FromGRPCBlock(state, true); }

// A collector that adds the task's "count" metrics of one defined kind; its own work (names,
// modifiers) is made once, so the figures are the library's.
class BenchCollector final : public plugin::Collector, public plugin::DefinableCollector {
 public:
  explicit BenchCollector(int max) {
    auto host = plugin::MetricTags(
        plugin::TagMap{{"hostname", "bench-host-01"}, {"plugin_running_on", "bench-host-01"}});
    for (int i = 0; i < max; ++i) {
      names_.push_back("/zelk/host/" + std::to_string(i) + "/utilization_percent");
      modifiers_.push_back({host, plugin::MetricTag("core", std::to_string(i))});
    }
  }
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
    def.DefineGroup("core", "CPU core");
    def.DefineMetric("/zelk/host/[core]/utilization_percent", "percent", true,
                     "Share of time the core spent running user code");
    return {};
  }
  Result<void> Collect(plugin::CollectContext& ctx) override {
    const size_t n = std::stoul(ctx.ConfigValue("count").value_or("0"));
    for (size_t i = 0; i < n; ++i) {
      if (auto added = ctx.AddMetric(names_[i], 42.5 + static_cast<double>(i), modifiers_[i]);
          !added) {
        return added;
      }
    }
    return {};
  }

 private:
  std::vector<std::string> names_;
  std::vector<plugin::Modifiers> modifiers_;
};

// One collect request of n metrics to the collector context manager alone (the plugin's
// AddMetric calls, the request and plugin threads, the chunk hand-over), without the service.
void BM_CollectManager(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto manager = internal::plugins::collector::proxy::NewContextManager(
      zelk::pkg::sync::Context(),
      internal::NewCollector("bench", "1.0.0", std::make_shared<BenchCollector>(n)), nullptr);
  if (!manager->LoadTask("t", "{\"count\":" + std::to_string(n) + "}", {})) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    auto queue = manager->RequestCollect("t");
    auto chunk = queue.Recv();
    if (!chunk || chunk->Err || chunk->Metrics.size() != static_cast<size_t>(n)) {
      state.SkipWithError("a collect came back short");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The collect service of a BenchCollector on one transport, with task "t" loaded for n metrics.
struct Endpoint {
  Endpoint(Transport transport, int n) {
    auto manager = internal::plugins::collector::proxy::NewContextManager(
        zelk::pkg::sync::Context(),
        internal::NewCollector("bench", "1.0.0", std::make_shared<BenchCollector>(n)), nullptr);
    auto collect = service::NewCollectService(zelk::pkg::sync::Context(), manager, kChunkSize);
    served = std::make_unique<Served>(transport, [&](zelk::grpchan::ServiceRegistry& r) {
      return rpc::RegisterHandlerCollector(r, collect);
    });
    if (!served->status()) return;
    client = rpc::NewCollectorChannelClient(served->channel());
    rpc::LoadCollectorRequest load;
    load.set_task_id("t");
    load.set_json_config("{\"count\":" + std::to_string(n) + "}");
    loaded = client->Load(zelk::pkg::sync::Context(), load, {}).has_value();
  }
  ~Endpoint() {
    client.reset();
    served.reset();
  }

  std::unique_ptr<Served> served;
  std::unique_ptr<rpc::CollectorClient> client;
  bool loaded = false;
};

// One Collect call per iteration; counts the metrics and the bytes of the replies.
void RunCollect(benchmark::State& state, Transport transport) {
  const int n = static_cast<int>(state.range(0));
  Endpoint e(transport, n);
  if (!e.loaded) {
    state.SkipWithError("the collect service did not start");
    return;
  }
  rpc::CollectRequest req;
  req.set_task_id("t");
  size_t bytes = 0;
  bool first = true;
  for (auto _ : state) {
    auto stream = e.client->Collect(zelk::pkg::sync::Context(), req, {});
    if (!stream) {
      state.SkipWithError(stream.error().Text().c_str());
      return;
    }
    int got = 0;
    for (;;) {
      auto reply = (*stream)->Recv();
      if (!reply) {
        if (!reply.error().Is(zelk::grpchan::Eof())) {
          state.SkipWithError(reply.error().Text().c_str());
          return;
        }
        break;
      }
      got += reply->metric_set_size();
      if (first) bytes += reply->ByteSizeLong();
    }
    first = false;
    if (got != n) {
      state.SkipWithError("a collect came back short");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_CollectInProcess(benchmark::State& state) { RunCollect(state, Transport::kInProcess); }
void BM_CollectTcp(benchmark::State& state) { RunCollect(state, Transport::kTcp); }

// The bytes of the replies of a Collect of n metrics, as the collect service sends them.
size_t ReplyBytes(int n) {
  const auto records = MakeRecords(n);
  size_t bytes = 0;
  for (size_t i = 0; i < records.size(); i += kChunkSize) {
    rpc::CollectResponse reply;
    for (size_t j = i; j < std::min(records.size(), i + kChunkSize); ++j) {
      service::toGRPCMetric(*records[j], reply.add_metric_set());
    }
    bytes += reply.ByteSizeLong();
  }
  return bytes;
}

void BM_EchoTcp(benchmark::State& state) {
  zelk::bench::support::RunEcho(state, false, ReplyBytes(static_cast<int>(state.range(0))));
}

// A streaming collector that adds metrics of one defined kind as fast as it can until its
// context ends, cycling through a thousand prepared names.
class BenchStreamer final : public plugin::StreamingCollector, public plugin::DefinableCollector {
 public:
  BenchStreamer() {
    auto host = plugin::MetricTags(
        plugin::TagMap{{"hostname", "bench-host-01"}, {"plugin_running_on", "bench-host-01"}});
    for (int i = 0; i < 1000; ++i) {
      names_.push_back("/zelk/host/" + std::to_string(i) + "/utilization_percent");
      modifiers_.push_back({host, plugin::MetricTag("core", std::to_string(i))});
    }
  }
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
    def.DefineGroup("core", "CPU core");
    def.DefineMetric("/zelk/host/[core]/utilization_percent", "percent", true,
                     "Share of time the core spent running user code");
    return {};
  }
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override {
    for (size_t i = 0; !ctx.IsDone(); ++i) {
      const size_t k = i % names_.size();
      if (!ctx.AddMetric(names_[k], 42.5 + static_cast<double>(i), modifiers_[k])) break;
    }
    return {};
  }

 private:
  std::vector<std::string> names_;
  std::vector<plugin::Modifiers> modifiers_;
};

// Peak resident memory of the process so far, in MiB.
double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Resident memory of the process now, in MiB.
double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Each iteration reads 100,000 metrics of one running stream. Run each variant in a process of
// its own (--benchmark_filter) for its peak memory to be its own.
void BM_StreamInProcess(benchmark::State& state) {
  constexpr int kPerIteration = 100'000;
  auto manager = internal::plugins::collector::proxy::NewContextManager(
      zelk::pkg::sync::Context(),
      internal::NewStreamingCollector("bench", "1.0.0", std::make_shared<BenchStreamer>()),
      nullptr);
  if (state.range(0) == 0) {
    constexpr size_t kNone = std::numeric_limits<size_t>::max() / 2;
    manager->SetPendingLimits({.metrics = kNone, .bytes = kNone});
  }
  auto collect = service::NewCollectService(zelk::pkg::sync::Context(), manager, kChunkSize);
  Served served(Transport::kInProcess, [&](zelk::grpchan::ServiceRegistry& r) {
    return rpc::RegisterHandlerCollector(r, collect);
  });
  auto client = rpc::NewCollectorChannelClient(served.channel());
  rpc::LoadCollectorRequest load;
  load.set_task_id("t");
  load.set_json_config("{}");
  if (!client->Load(zelk::pkg::sync::Context(), load, {})) {
    state.SkipWithError("load failed");
    return;
  }
  auto [ctx, cancel] = zelk::pkg::sync::WithCancel(zelk::pkg::sync::Context());
  rpc::CollectRequest req;
  req.set_task_id("t");
  auto stream = client->Collect(ctx, req, {});
  if (!stream) {
    state.SkipWithError(stream.error().Text().c_str());
    return;
  }
  const double rss_before = PeakRssMiB();
  for (auto _ : state) {
    for (int got = 0; got < kPerIteration;) {
      auto reply = (*stream)->Recv();
      if (!reply) {
        state.SkipWithError(reply.error().Text().c_str());
        return;
      }
      got += reply->metric_set_size();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["rss_growth_MiB"] = PeakRssMiB() - rss_before;
  cancel();
  stream->reset();
  rpc::UnloadCollectorRequest unload;
  unload.set_task_id("t");
  (void)client->Unload(zelk::pkg::sync::Context(), unload, {});
  state.counters["rss_after_MiB"] = RssMiB();
}

BENCHMARK(BM_ToGRPC)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ToGRPCArena)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ToGRPCSpare)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FromGRPC)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FromGRPCBlock)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FromGRPCBlockSameTags)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CollectManager)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_CollectInProcess)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_CollectTcp)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_EchoTcp)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_StreamInProcess)->Arg(0)->Arg(1)->UseRealTime()->MinTime(10);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
