// The protocol's own share of a version-2 task run, at its best: the messages of a collect and
// of a publish of n metrics over the in-process channel, with nothing of the plugin library, the
// daemon's clients or plugin control around them.
//   BM_ProtocolFloor/<n>: a collect handler fills reused replies of 100 metrics (the v2 test
//     collector's shape: /mock/[index]/value with the group's description, a float64, three
//     tags, unit, description, time) from prepared texts and hands them over; the caller reads
//     every field of every metric and gives each reply back for reuse. Then the caller fills
//     reused publish requests with the same metrics and a fourth tag (the one plugin control
//     adds) and hands them over; the publish handler reads every field and gives each request
//     back. `collect_us` and `publish_us` split a run, `cpu_us` is the process's CPU per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/timing.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/status.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace {

namespace rpc = zelk::plugin_lib::v2::pluginrpc;
namespace sync = zelk::pkg::sync;
using zelk::bench::support::CpuCounter;
using zelk::bench::support::TimeCalls;
using zelk::testing::pluginrpc::FakePlugin;

constexpr int kChunk = 100;

// The texts of n metrics, made once.
struct Texts {
  std::vector<std::string> index;
  std::string host = "bench-host-01";
  std::string source = "bench";
  std::string collector = "test-collector";
};

// Fills `m` (a reused message's metric: its objects and tag entries may be there already).
void Fill(const Texts& t, int i, bool publish, ::pluginrpc::Metric* m) {
  auto& ns = *m->mutable_namespace_();
  while (ns.size() < 3) ns.Add();
  ns[0].set_value("mock");
  ns[1].set_name("index");
  ns[1].set_value(t.index[static_cast<size_t>(i)]);
  ns[1].set_description("Index of the mock metric");
  ns[2].set_value("value");
  m->mutable_value()->set_v_double(0.5 * i);
  auto& tags = *m->mutable_tags();
  tags["hostname"] = t.host;
  tags["plugin_running_on"] = t.host;
  tags["source"] = t.source;
  if (publish) tags["collector_plugin"] = t.collector;
  m->mutable_timestamp()->set_sec(1'700'000'000 + i);
  m->mutable_timestamp()->set_nsec(123'456'789);
  m->set_unit("B");
  m->set_description("A mock value");
}

// Reads every field of the metrics of a message, as a reader that converts them must.
template <typename Message>
size_t ReadAll(const Message& msg) {
  size_t bytes = 0;
  for (const ::pluginrpc::Metric& m : msg.metric_set()) {
    for (const auto& e : m.namespace_()) {
      bytes += e.name().size() + e.value().size() + e.description().size();
    }
    for (const auto& [k, v] : m.tags()) bytes += k.size() + v.size();
    bytes += static_cast<size_t>(m.value().v_double() > 0) + m.unit().size() +
             m.description().size() + static_cast<size_t>(m.timestamp().sec() & 1);
  }
  return bytes;
}

void BM_ProtocolFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Texts texts;
  for (int i = 0; i < n; ++i) texts.index.push_back(std::to_string(i));

  auto plugin = std::make_shared<FakePlugin>();
  plugin->on_collect = [&](const rpc::CollectRequest&,
                           rpc::Collector_CollectServer& s) -> zelk::Result<> {
    for (int first = 0; first < n; first += kChunk) {
      auto reply = rpc::TakeSpareCollectResponse();
      for (int i = first; i < n && i < first + kChunk; ++i) {
        Fill(texts, i, false, reply->add_metric_set());
      }
      if (auto r = s.Send(std::move(*reply)); !r) return r;
    }
    return {};
  };
  size_t published = 0;
  plugin->on_publish = [&](rpc::Publisher_PublishServer& s) -> zelk::Result<> {
    size_t bytes = 0;
    for (;;) {
      auto chunk = s.Recv();
      if (!chunk) {
        if (!chunk.error().Is(zelk::grpchan::Eof())) return zelk::Fail(chunk.error());
        break;
      }
      bytes += ReadAll(*chunk);
      published += static_cast<size_t>(chunk->metric_set_size());
      rpc::KeepSparePublishRequest(std::move(*chunk));
    }
    benchmark::DoNotOptimize(bytes);
    return s.SendAndClose(rpc::PublishResponse());
  };
  auto ch = std::make_shared<zelk::grpchan::inprocgrpc::Channel>();
  (void)rpc::RegisterHandlerCollector(*ch, plugin);
  (void)rpc::RegisterHandlerPublisher(*ch, plugin);
  auto collector = rpc::NewCollectorChannelClient(ch);
  auto publisher = rpc::NewPublisherChannelClient(ch);

  double collect_us = 0, publish_us = 0;
  TimeCalls(
      state, n,
      [&]() -> size_t {
        const auto start = std::chrono::steady_clock::now();
        rpc::CollectRequest req;
        req.set_task_id("bench");
        auto stream = collector->Collect(sync::Context(), req, {});
        if (!stream) return 0;
        size_t collected = 0, bytes = 0;
        for (;;) {
          auto chunk = (*stream)->Recv();
          if (!chunk) {
            if (!chunk.error().Is(zelk::grpchan::Eof())) return 0;
            break;
          }
          bytes += ReadAll(*chunk);
          collected += static_cast<size_t>(chunk->metric_set_size());
          rpc::KeepSpareCollectResponse(std::move(*chunk));
        }
        benchmark::DoNotOptimize(bytes);
        const auto between = std::chrono::steady_clock::now();
        auto out = publisher->Publish(sync::Context(), {});
        if (!out) return 0;
        published = 0;
        for (int first = 0; first < n; first += kChunk) {
          auto request = rpc::TakeSparePublishRequest();
          request->set_task_id("bench");
          for (int i = first; i < n && i < first + kChunk; ++i) {
            Fill(texts, i, true, request->add_metric_set());
          }
          if (!(*out)->Send(std::move(*request))) return 0;
        }
        if (!(*out)->CloseAndRecv()) return 0;
        const auto end = std::chrono::steady_clock::now();
        collect_us += std::chrono::duration<double, std::micro>(between - start).count();
        publish_us += std::chrono::duration<double, std::micro>(end - between).count();
        return collected == static_cast<size_t>(n) ? published : 0;
      },
      CpuCounter::kPerCall);
  if (state.iterations() > 0) {
    state.counters["collect_us"] = collect_us / static_cast<double>(state.iterations());
    state.counters["publish_us"] = publish_us / static_cast<double>(state.iterations());
  }
}

BENCHMARK(BM_ProtocolFloor)->Arg(1)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
