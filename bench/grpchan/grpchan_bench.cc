// The in-process channel against gRPC's own in-process channel (Server::InProcessChannel), with
// the same services, stubs and handlers in one run: Ping latency (p50 and p99 from 1 and from 8
// callers) and a Collect of 10,000 metrics (5 namespace elements, 3 tags) in chunks of 100.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/support.h"
#include "grpchan/grpcadapter/client.h"
#include "grpchan/grpcadapter/convert.h"
#include "grpchan/grpcadapter/server.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/status.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace {

namespace grpchan = zelk::grpchan;
namespace rpc = zelk::plugin_lib::v2::pluginrpc;
namespace sync = zelk::pkg::sync;
using zelk::testing::pluginrpc::FakePlugin;

enum Transport : int64_t { kOurs = 0, kGrpc = 1 };

constexpr int kMetrics = 10'000;
constexpr int kChunk = 100;

// A collector plugin on one transport, made once per run and shared by the benchmarks.
struct Endpoint {
  std::shared_ptr<FakePlugin> plugin;
  std::shared_ptr<grpchan::Channel> channel;
  grpchan::grpcadapter::ServerRegistry registry;
  std::unique_ptr<::grpc::Server> server;
};

Endpoint& Get(Transport t) {
  static Endpoint* endpoints[2] = {nullptr, nullptr};
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (endpoints[t] != nullptr) return *endpoints[t];
  auto* e = new Endpoint();
  e->plugin = std::make_shared<FakePlugin>();
  e->plugin->chunks = zelk::testing::pluginrpc::MakeChunks(kMetrics, kChunk);
  if (t == kOurs) {
    auto ch = std::make_shared<grpchan::inprocgrpc::Channel>();
    (void)rpc::RegisterHandlerController(*ch, e->plugin);
    (void)rpc::RegisterHandlerCollector(*ch, e->plugin);
    e->channel = ch;
  } else {
    (void)rpc::RegisterHandlerController(e->registry, e->plugin);
    (void)rpc::RegisterHandlerCollector(e->registry, e->plugin);
    ::grpc::ServerBuilder builder;
    e->registry.AddTo(builder);
    e->server = builder.BuildAndStart();
    e->channel = grpchan::grpcadapter::NewClientConn(e->server->InProcessChannel({}));
  }
  endpoints[t] = e;
  return *e;
}

const char* Label(int64_t t) { return t == kOurs ? "ours" : "grpc-inprocess"; }

// Per-thread latencies; the thread's p50 and p99 are reported (averaged over threads).
void BM_Ping(benchmark::State& state) {
  const auto t = static_cast<Transport>(state.range(0));
  auto client = rpc::NewControllerChannelClient(Get(t).channel);
  const sync::Context ctx;
  const rpc::PingRequest req;
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client->Ping(ctx, req, {});
    const auto end = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.SetLabel(Label(t));
}
BENCHMARK(BM_Ping)->Arg(kOurs)->Arg(kGrpc)->Threads(1)->Threads(8)->UseRealTime();

// Chunks made for one collect, which the handler gives up to the stream.
struct Prepared {
  std::mutex mu;
  std::vector<rpc::CollectResponse> chunks;
};

// One Collect of 10,000 metrics per iteration. range(1) 0: the handler sends chunks it keeps
// (each send copies); 1: the handler hands over chunks made for this call (made while the clock
// is stopped), as a collector that builds its metrics per request does.
void BM_Collect10k(benchmark::State& state) {
  const auto t = static_cast<Transport>(state.range(0));
  const bool handed_over = state.range(1) == 1;
  Endpoint& e = Get(t);
  auto prepared = std::make_shared<Prepared>();
  if (handed_over) {
    e.plugin->on_collect = [prepared](const rpc::CollectRequest&,
                                      rpc::Collector_CollectServer& s) -> zelk::Result<> {
      std::vector<rpc::CollectResponse> chunks;
      {
        std::lock_guard lock(prepared->mu);
        chunks.swap(prepared->chunks);
      }
      for (auto& chunk : chunks) {
        if (auto sent = s.Send(std::move(chunk)); !sent) return sent;
      }
      return {};
    };
  }
  auto client = rpc::NewCollectorChannelClient(e.channel);
  rpc::CollectRequest req;
  req.set_task_id("bench");
  for (auto _ : state) {
    if (handed_over) {
      state.PauseTiming();
      auto chunks = zelk::testing::pluginrpc::MakeChunks(kMetrics, kChunk);
      {
        std::lock_guard lock(prepared->mu);
        prepared->chunks = std::move(chunks);
      }
      state.ResumeTiming();
    }
    auto stream = client->Collect(sync::Context(), req, {});
    if (!stream) {
      state.SkipWithError(stream.error().Text().c_str());
      break;
    }
    int got = 0;
    for (;;) {
      auto chunk = (*stream)->Recv();
      if (!chunk) {
        if (!chunk.error().Is(grpchan::Eof())) state.SkipWithError(chunk.error().Text().c_str());
        break;
      }
      got += chunk->metric_set_size();
    }
    if (got != kMetrics) {
      state.SkipWithError("short collect");
      break;
    }
  }
  e.plugin->on_collect = nullptr;
  state.SetItemsProcessed(state.iterations() * kMetrics);
  state.SetLabel(std::string(Label(t)) +
                 (handed_over ? ", chunks handed over" : ", chunks copied"));
}
BENCHMARK(BM_Collect10k)
    ->ArgsProduct({{kOurs, kGrpc}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The gRPC adapter's wire-type check of one received chunk of 100 metrics, beside its floor:
// parsing the chunk's bytes, which every received message pays anyway.
void BM_ParseChunk(benchmark::State& state) {
  const std::string bytes =
      zelk::testing::pluginrpc::MakeChunks(kChunk, kChunk).front().SerializeAsString();
  for (auto _ : state) {
    ::pluginrpc::CollectResponse m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_ParseChunk);

void BM_CheckWireTypes(benchmark::State& state) {
  ::pluginrpc::CollectResponse m;
  m.ParseFromString(
      zelk::testing::pluginrpc::MakeChunks(kChunk, kChunk).front().SerializeAsString());
  // A received message is checked once, before its map fields were ever read: each round checks
  // fresh copies, made while the clock is stopped.
  constexpr int kCopies = 50;
  std::vector<::pluginrpc::CollectResponse> fresh(kCopies);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& f : fresh) f = m;
    state.ResumeTiming();
    for (const auto& f : fresh) {
      benchmark::DoNotOptimize(grpchan::grpcadapter::CheckWireTypes(f).has_value());
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunk * kCopies);
}
BENCHMARK(BM_CheckWireTypes);

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
