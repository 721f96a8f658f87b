// One v1 collect through the daemon's client against the test plugin program, beside a raw gRPC
// echo of the same number of bytes in the same run:
//   BM_ClientCollect/<transport>/<unary|streamed>/<n>: CollectMetrics of n metrics (RPC version
//     1.0.0 takes the unary call, 1.0.1 the server stream in chunks of 100), conversions included.
//   BM_EchoSameBytes/<transport>/<n>: one unary echo of as many opaque bytes as the collect's
//     reply holds (measured before the run), through a generic service without encoding.
//   BM_ToCoreMetrics/<n>: the conversion of a reply of n such metrics alone, without RPC.
//   BM_NewMetrics/<n>: the other way, n such metrics (as a collect gave them) to messages, as a
//     publish or process call sends them.
//   BM_ClientCollectLib/<transport>/<n>: the unary collect of n metrics from the mock collector
//     program, a plugin of plugin library v1: client and library together.
//   BM_EchoLibBytes/<transport>/<n>: the echo of as many bytes as that reply holds.
//   BM_ProtocolLib/<transport>/<n>: the protocol's own work on that very reply: built anew on an
//     arena for each call (copied from the one the mock collector gave), encoded, sent, and
//     decoded onto an arena as the client does, without plugin code or conversions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <google/protobuf/arena.h>
#include <nlohmann/json.hpp>

#include "bench/client/mock_reply.h"
#include "bench/support/support.h"
#include "control/v1/plugin/client/client.h"
#include "control/v1/plugin/client/conversions.h"
#include "control/v1/plugin/response.h"
#include "grpc/common/batch_arena.h"
#include "grpc/common/credentials.h"
#include "testing/plugins/plugin_process.h"
#include "testing/v1testplugin/test_plugin.h"

namespace {

namespace client = ::zelk::control::v1::plugin::client;
using ::zelk::bench::client::MakeReply;
namespace support = ::zelk::bench::support;
namespace common = ::zelk::grpc::common;
using ::zelk::testing::v1testplugin::TestPlugin;
using json = nlohmann::json;

constexpr int kSizes[] = {100, 1000, 10000};

std::string LaunchArg(bool tls) {
  if (!tls) return R"({"TLSEnabled":false})";
  const auto& certs = support::GetTls()->certs;
  return json{{"TLSEnabled", true},
              {"CertPath", certs.server.cert},
              {"KeyPath", certs.server.key},
              {"RootCertPaths", certs.ca.cert}}
      .dump();
}

common::GRPCSecurity Security(bool tls) {
  if (!tls) return common::SecurityTLSOff();
  const auto& certs = support::GetTls()->certs;
  return common::SecurityTLSExtended(certs.client.cert, certs.client.key,
                                     common::SecureSide::kClient, {certs.ca.cert});
}

// A test plugin whose collect makes `count` metrics with host tags and a float value.
zelk::Result<TestPlugin> StartPlugin(int count, bool streamed, bool tls) {
  json behaviour = {
      {"type", "collector"},
      {"rpc_version", streamed ? "1.0.1" : "1.0.0"},
      {"metrics", count},
      {"namespace", {"zelk", "host", "cpu"}},
      {"value", 42.5},
      {"tags", {{"hostname", "bench-host-01"}, {"plugin_running_on", "bench-host-01"}}}};
  return TestPlugin::Start(behaviour.dump(), LaunchArg(tls));
}

client::Metrics Requested() {
  auto m = std::make_shared<zelk::control::v1::plugin::MetricType>();
  m->Namespace_ = zelk::core::metric::Namespace().AddStaticElements({"zelk", "host", "cpu", "*"});
  return {m};
}

std::unique_ptr<client::PluginCollectorClient> MakeClient(const TestPlugin& plugin, bool streamed,
                                                          bool tls) {
  auto c = client::NewCollectorGrpcClient(plugin.ListenAddress(), std::chrono::seconds(50),
                                          streamed ? "1.0.1" : "1.0.0", Security(tls));
  return c ? std::move(*c) : nullptr;
}

// The encoded size of the reply a collect of `count` metrics gets.
size_t ReplyBytes(int count) {
  auto plugin = StartPlugin(count, false, false);
  if (!plugin) return 0;
  auto c = MakeClient(*plugin, false, false);
  auto got = c ? c->CollectMetrics(Requested()) : zelk::Fail("no client");
  if (!got) return 0;
  rpc::MetricsReply reply;
  *reply.mutable_metrics() = client::NewMetrics(*got);
  return reply.ByteSizeLong();
}

void BM_ClientCollect(benchmark::State& state, bool tls, bool streamed, int count) {
  if (support::SkipWithoutTls(state, tls)) return;
  auto plugin = StartPlugin(count, streamed, tls);
  if (!plugin) {
    state.SkipWithError(plugin.error().Text().c_str());
    return;
  }
  auto c = MakeClient(*plugin, streamed, tls);
  const client::Metrics requested = Requested();
  for (auto _ : state) {
    auto got = c->CollectMetrics(requested);
    if (!got || static_cast<int>(got->size()) != count) {
      state.SkipWithError(got ? "short collect" : got.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  c->Kill("benchmark done");
}

// The conversion alone: a reply of `count` metrics (as the test plugin makes them) to core metrics.
void BM_ToCoreMetrics(benchmark::State& state, int count) {
  const rpc::MetricsReply reply = MakeReply(count);
  for (auto _ : state) benchmark::DoNotOptimize(client::ToCoreMetrics(reply.metrics()));
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_NewMetrics(benchmark::State& state, int count) {
  const client::Metrics metrics = client::ToCoreMetrics(MakeReply(count).metrics());
  // As the client sends them: into a request on an arena of large blocks.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 * 1024;
  options.max_block_size = 1024 * 1024;
  for (auto _ : state) {
    google::protobuf::Arena arena(options);
    auto* arg = google::protobuf::Arena::CreateMessage<rpc::PubProcArg>(&arena);
    client::NewMetrics(metrics, arg->mutable_metrics());
    benchmark::DoNotOptimize(arg);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The mock collector program (plugin library v1) making `count` float metrics per collect, and
// the address of its handshake.
struct LibPlugin {
  std::unique_ptr<zelk::testing::plugins::PluginProcess> process;
  std::string address;
};

zelk::Result<LibPlugin> StartLibPlugin(int count, bool tls) {
  namespace plugins = ::zelk::testing::plugins;
  const std::string settings = json{{"count", count}, {"kind", "float64"}}.dump();
  auto p = plugins::PluginProcess::Start(plugins::MockCollectorPath(), {LaunchArg(tls)},
                                         {"ZELK_MOCK_COLLECTOR=" + settings});
  if (!p) return zelk::Unexpected(p.error());
  auto line = p->ReadLine(std::chrono::seconds(30));
  auto doc = json::parse(line.value_or(""), nullptr, false);
  if (!doc.is_object() || !doc.contains("ListenAddress")) return zelk::Fail("no handshake");
  return LibPlugin{std::make_unique<plugins::PluginProcess>(std::move(*p)),
                   doc["ListenAddress"].get<std::string>()};
}

client::Metrics RequestedLib() {
  auto m = std::make_shared<zelk::control::v1::plugin::MetricType>();
  m->Namespace_ = zelk::core::metric::Namespace().AddStaticElements({"zelk", "mock", "foo"});
  return {m};
}

// The reply the mock collector gives for `count` metrics (empty when the call failed).
rpc::MetricsReply LibReply(int count) {
  rpc::MetricsReply reply;
  auto plugin = StartLibPlugin(count, false);
  if (!plugin) return reply;
  auto stub = rpc::Collector::NewStub(
      grpc::CreateChannel(plugin->address, grpc::InsecureChannelCredentials()));
  rpc::MetricsArg arg;
  *arg.mutable_metrics() = client::NewMetrics(RequestedLib());
  grpc::ClientContext ctx;
  if (!stub->CollectMetrics(&ctx, arg, &reply).ok()) reply.Clear();
  grpc::ClientContext kill_ctx;
  rpc::ErrReply killed;
  stub->Kill(&kill_ctx, rpc::KillArg(), &killed);
  plugin->process->Wait(std::chrono::seconds(10));
  return reply;
}

using ArenaMessages = zelk::grpc::common::ArenaMessages<rpc::MetricsArg, rpc::MetricsReply>;

// Answers each collect with a copy of `reply` made on the call's arena.
class CopyingCollector final
    : public rpc::Collector::WithCallbackMethod_CollectMetrics<rpc::Collector::Service> {
 public:
  explicit CopyingCollector(const rpc::MetricsReply& reply) : reply_(reply) {
    SetMessageAllocatorFor_CollectMetrics(&messages_);
  }
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* ctx, const rpc::MetricsArg*,
                                           rpc::MetricsReply* reply) override {
    reply->CopyFrom(reply_);
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const rpc::MetricsReply& reply_;
  ArenaMessages messages_;
};

void BM_ProtocolLib(benchmark::State& state, bool tls, const rpc::MetricsReply* prepared) {
  if (support::SkipWithoutTls(state, tls)) return;
  if (prepared->metrics_size() == 0) {
    state.SkipWithError("no reply from the mock collector");
    return;
  }
  CopyingCollector collector(*prepared);
  support::Endpoint e = support::Serve(&collector, tls);
  auto stub = rpc::Collector::NewStub(e.channel);
  rpc::MetricsArg arg;
  *arg.mutable_metrics() = client::NewMetrics(RequestedLib());
  for (auto _ : state) {
    grpc::ClientContext ctx;
    google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
    auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    if (!stub->CollectMetrics(&ctx, arg, reply).ok() ||
        reply->metrics_size() != prepared->metrics_size()) {
      state.SkipWithError("collect failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * prepared->metrics_size());
  e.server->Shutdown();
}

void BM_ClientCollectLib(benchmark::State& state, bool tls, int count) {
  if (support::SkipWithoutTls(state, tls)) return;
  auto plugin = StartLibPlugin(count, tls);
  if (!plugin) {
    state.SkipWithError(plugin.error().Text().c_str());
    return;
  }
  auto made =
      client::NewCollectorGrpcClient(plugin->address, std::chrono::seconds(50), "1", Security(tls));
  if (!made) {
    state.SkipWithError(made.error().Text().c_str());
    return;
  }
  auto& c = *made;
  const client::Metrics requested = RequestedLib();
  for (auto _ : state) {
    auto got = c->CollectMetrics(requested);
    if (!got || static_cast<int>(got->size()) != count) {
      state.SkipWithError(got ? "short collect" : got.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  c->Kill("benchmark done");
  plugin->process->Wait(std::chrono::seconds(10));
}

void BM_EchoSameBytes(benchmark::State& state, bool tls, size_t bytes) {
  support::RunEcho(state, tls, bytes);
}

// The echo benchmarks carry as many bytes as the collect's reply, measured before they are made.
void RegisterAll() {
  for (const bool tls : {false, true}) {
    const char* transport = tls ? "mtls" : "plaintext";
    for (const int n : kSizes) {
      for (const bool streamed : {false, true}) {
        benchmark::RegisterBenchmark(
            fmt::format("BM_ClientCollect/{}/{}/{}", transport, streamed ? "streamed" : "unary", n)
                .c_str(),
            BM_ClientCollect, tls, streamed, n)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      const size_t bytes = ReplyBytes(n);
      benchmark::RegisterBenchmark(fmt::format("BM_EchoSameBytes/{}/{}", transport, n).c_str(),
                                   BM_EchoSameBytes, tls, bytes)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(fmt::format("BM_ClientCollectLib/{}/{}", transport, n).c_str(),
                                   BM_ClientCollectLib, tls, n)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      // Kept for the run: the protocol benchmarks serve it.
      const auto* lib_reply = new rpc::MetricsReply(LibReply(n));
      const size_t lib_bytes = lib_reply->ByteSizeLong();
      benchmark::RegisterBenchmark(fmt::format("BM_EchoLibBytes/{}/{}", transport, n).c_str(),
                                   BM_EchoSameBytes, tls, lib_bytes)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(fmt::format("BM_ProtocolLib/{}/{}", transport, n).c_str(),
                                   BM_ProtocolLib, tls, lib_reply)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      if (tls) continue;
      fmt::print("reply of {} metrics from the mock collector: {} bytes ({:.0f} per metric)\n", n,
                 lib_bytes, static_cast<double>(lib_bytes) / n);
      benchmark::RegisterBenchmark(fmt::format("BM_ToCoreMetrics/{}", n).c_str(), BM_ToCoreMetrics,
                                   n)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(fmt::format("BM_NewMetrics/{}", n).c_str(), BM_NewMetrics, n)
          ->Unit(benchmark::kMillisecond);
      fmt::print("reply of {} metrics: {} bytes ({:.0f} per metric)\n", n, bytes,
                 static_cast<double>(bytes) / n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return support::RunBenchmarks(argc, argv, RegisterAll); }
