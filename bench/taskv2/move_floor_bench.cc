// The floor of the in-process path of a version-2 task run: the same records moved, not
// converted. BM_MoveFloor/<n>: a collect handler hands n prepared records of the plugin library
// (the v2 test collector's shape) over the in-process channel in chunks of 100 beside empty
// replies, as the collect service does, and the caller moves them into one list; then the caller
// hands the list back beside one publish request, as the publisher client does, and the publish
// handler takes it. Nothing is converted, copied or read: what is left is the channel's
// hand-overs and the moves. `collect_us` and `publish_us` split a run, `cpu_us` is the process's
// CPU per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/status.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "zelk-plugin-lib/v2/internal/service/local_records.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace {

namespace rpc = zelk::plugin_lib::v2::pluginrpc;
namespace plib = zelk::plugin_lib::v2::internal;
namespace sync = zelk::pkg::sync;
using zelk::bench::support::CpuCounter;
using zelk::bench::support::TimeCalls;
using Records = std::vector<std::shared_ptr<plib::Metric>>;

constexpr size_t kChunk = 100;

// A plugin that hands the records over and takes them back, and does nothing else; `taken`
// counts the records its last publish received.
std::shared_ptr<zelk::testing::pluginrpc::FakePlugin> Mover(const Records& records, size_t& taken) {
  auto plugin = std::make_shared<zelk::testing::pluginrpc::FakePlugin>();
  plugin->takes_local = true;
  plugin->on_collect = [&records](const rpc::CollectRequest&,
                                  rpc::Collector_CollectServer& s) -> zelk::Result<> {
    for (size_t first = 0; first < records.size(); first += kChunk) {
      auto chunk = std::make_unique<plib::service::LocalRecords>();
      const size_t end = std::min(records.size(), first + kChunk);
      chunk->Metrics.assign(records.begin() + static_cast<std::ptrdiff_t>(first),
                            records.begin() + static_cast<std::ptrdiff_t>(end));
      if (auto sent = s.SendLocal(rpc::CollectResponse(), std::move(chunk)); !sent) return sent;
    }
    return {};
  };
  plugin->on_publish = [&taken](rpc::Publisher_PublishServer& s) -> zelk::Result<> {
    taken = 0;
    for (;;) {
      std::unique_ptr<zelk::grpchan::LocalPayload> local;
      auto req = s.RecvLocal(&local);
      if (!req) break;
      if (auto* records = dynamic_cast<plib::service::LocalRecords*>(local.get())) {
        taken += records->Metrics.size();
      }
    }
    return s.SendAndClose(rpc::PublishResponse());
  };
  return plugin;
}

void BM_MoveFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Records records;
  auto tags = std::make_shared<const zelk::plugin_lib::v2::plugin::TagMap>(
      zelk::plugin_lib::v2::plugin::TagMap{{"hostname", "bench-host-01"},
                                           {"plugin_running_on", "bench-host-01"},
                                           {"source", "bench"}});
  for (size_t i = 0; i < n; ++i) {
    auto m = std::make_shared<plib::Metric>();
    m->Namespace_ = {{"", "mock", ""},
                     {"index", std::to_string(i), "Index of the mock metric"},
                     {"", "value", ""}};
    m->Value_ = 0.5 * static_cast<double>(i);
    m->Tags_.Share(tags);
    m->Unit_ = "B";
    m->Description_ = "A mock value";
    records.push_back(std::move(m));
  }
  size_t taken = 0;
  auto mover = Mover(records, taken);
  auto ch = std::make_shared<zelk::grpchan::inprocgrpc::Channel>();
  (void)rpc::RegisterHandlerCollector(*ch, mover);
  (void)rpc::RegisterHandlerPublisher(*ch, mover);
  auto collector = rpc::NewCollectorChannelClient(ch);
  auto publisher = rpc::NewPublisherChannelClient(ch);
  const zelk::grpchan::CallOptionList local = {zelk::grpchan::LocalPayloadsOption()};

  double collect_us = 0, publish_us = 0;
  TimeCalls(
      state, static_cast<int>(n),
      [&]() -> size_t {
        const auto start = std::chrono::steady_clock::now();
        auto stream = collector->Collect(sync::Context(), rpc::CollectRequest(), local);
        if (!stream) return 0;
        auto moved = std::make_unique<plib::service::LocalRecords>();
        for (;;) {
          std::unique_ptr<zelk::grpchan::LocalPayload> payload;
          auto chunk = (*stream)->RecvLocal(&payload);
          if (!chunk) {
            if (!chunk.error().Is(zelk::grpchan::Eof())) return 0;
            break;
          }
          auto* got = dynamic_cast<plib::service::LocalRecords*>(payload.get());
          if (got == nullptr) return 0;
          for (auto& m : got->Metrics) moved->Metrics.push_back(std::move(m));
        }
        const size_t collected = moved->Metrics.size();
        const auto between = std::chrono::steady_clock::now();
        auto out = publisher->Publish(sync::Context(), local);
        if (!out) return 0;
        rpc::PublishRequest req;
        req.set_task_id("bench");
        if (!(*out)->SendLocal(std::move(req), std::move(moved))) return 0;
        if (!(*out)->CloseAndRecv()) return 0;
        const auto end = std::chrono::steady_clock::now();
        collect_us += std::chrono::duration<double, std::micro>(between - start).count();
        publish_us += std::chrono::duration<double, std::micro>(end - between).count();
        return collected == n ? taken : 0;
      },
      CpuCounter::kPerCall);
  if (state.iterations() > 0) {
    state.counters["collect_us"] = collect_us / static_cast<double>(state.iterations());
    state.counters["publish_us"] = publish_us / static_cast<double>(state.iterations());
  }
}

BENCHMARK(BM_MoveFloor)->Arg(1)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
