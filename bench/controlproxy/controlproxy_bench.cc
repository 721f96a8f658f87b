// The common conversions beside the v1 ones, and a publish through the control proxy beside a
// raw gRPC echo of the same request bytes, in one run:
//   BM_NewMetrics/<common|v1>/<n>: n core metrics to protocol messages on an arena.
//   BM_ToCoreMetrics/<common|v1>/<n>: n protocol messages parsed into an arena to core metrics.
//   BM_ProxyPublish/<raw|fake>/<n>: PublishMetrics of n metrics through a ControlProxy (request
//     conversion, encoding, the call on loopback), against a server that answers without decoding
//     the request (raw) or against testing/metricmanager's FakeMetricManager, which decodes it
//     (fake, recording off).
//   BM_EchoSameRequestBytes/<n>: one unary echo through a generic service of as many opaque
//     bytes as the publish request holds (measured before the run; no message encoding).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <google/protobuf/arena.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "bench/support/support.h"
#include "control/v1/plugin/client/conversions.h"
#include "grpc/common/common_conversions.h"
#include "grpc/controlproxy/control_proxy.h"
#include "grpc/controlproxy/rpc/control.pb.h"
#include "testing/metricmanager/metric_manager.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace {

namespace common = ::zelk::grpc::common;
namespace controlproxy = ::zelk::grpc::controlproxy;
namespace ctypes = ::zelk::core::ctypes;
namespace v1client = ::zelk::control::v1::plugin::client;
namespace support = ::zelk::bench::support;
using ::zelk::testing::metricmanager::FakeMetricManager;

constexpr int kConversionSize = 1000;
constexpr int kPublishSizes[] = {100, 1000};

// Metrics as a collector makes them: four namespace elements, two tags, a float value and a time
// stamp; no configuration.
common::Metrics MakeMetrics(int count) {
  common::Metrics out;
  out.reserve(count);
  const auto version = *zelk::pkg::semverutil::Parse("1.0.0");
  for (int i = 0; i < count; ++i) {
    out.push_back(std::make_shared<common::metric>(
        zelk::core::metric::Namespace().AddStaticElements(
            {"zelk", "host", "cpu", "metric" + std::to_string(i)}),
        version, nullptr, zelk::pkg::timefmt::kZeroTime,
        zelk::pkg::timefmt::TimePoint(std::chrono::seconds(1'700'000'000 + i)), 42.5,
        zelk::core::metric::Tags{{"hostname", "bench-host-01"},
                                 {"plugin_running_on", "bench-host-01"}},
        "", ""));
  }
  return out;
}

const ctypes::ConfigTable& Config() {
  static const ctypes::ConfigTable* config =
      new ctypes::ConfigTable{{"destination", ctypes::ConfigValueStr{"/var/log/zelk/metrics.json"}},
                              {"flush_every", ctypes::ConfigValueInt{10}},
                              {"pretty", ctypes::ConfigValueBool{false}}};
  return *config;
}

// Both directions work on messages on an arena, as the proxy's calls do: the request is built
// on one, the reply parsed into one.
void BM_NewMetricsCommon(benchmark::State& state, int count) {
  const common::Metrics metrics = MakeMetrics(count);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* request = google::protobuf::Arena::CreateMessage<rpc::PubProcMetricsRequest>(&arena);
    common::NewMetrics(metrics, request->mutable_metrics());
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_NewMetricsV1(benchmark::State& state, int count) {
  const common::Metrics metrics = MakeMetrics(count);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* request = google::protobuf::Arena::CreateMessage<rpc::MetricsArg>(&arena);
    request->mutable_metrics()->Reserve(count);
    for (const auto& m : metrics) v1client::ToMetric(*m, request->add_metrics());
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Parses `bytes` into a message of type M on `arena`.
template <typename M>
const M* ParseOnArena(google::protobuf::Arena* arena, const std::string& bytes) {
  auto* m = google::protobuf::Arena::CreateMessage<M>(arena);
  return m->ParseFromString(bytes) ? m : nullptr;
}

void BM_ToCoreMetricsCommon(benchmark::State& state, int count) {
  rpc::CollectMetricsResponse reply;
  common::NewMetrics(MakeMetrics(count), reply.mutable_metrics());
  google::protobuf::Arena arena;
  const auto* parsed = ParseOnArena<rpc::CollectMetricsResponse>(&arena, reply.SerializeAsString());
  for (auto _ : state) benchmark::DoNotOptimize(common::ToCoreMetrics(parsed->metrics()));
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ToCoreMetricsV1(benchmark::State& state, int count) {
  rpc::MetricsReply reply;
  *reply.mutable_metrics() = v1client::NewMetrics(MakeMetrics(count));
  google::protobuf::Arena arena;
  const auto* parsed = ParseOnArena<rpc::MetricsReply>(&arena, reply.SerializeAsString());
  for (auto _ : state) benchmark::DoNotOptimize(v1client::ToCoreMetrics(parsed->metrics()));
  state.SetItemsProcessed(state.iterations() * count);
}

// Answers every call with an empty reply (an ErrorReply without errors) without decoding the
// request: the echo's server, minus the echo.
class RawMetricManager final : public ::grpc::CallbackGenericService {
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      Reactor() : empty_(&slice_, 1) { StartRead(&request_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, "read failed"));
          return;
        }
        StartWriteAndFinish(&empty_, ::grpc::WriteOptions(), ::grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      ::grpc::ByteBuffer request_;
      ::grpc::Slice slice_{std::string()};
      ::grpc::ByteBuffer empty_;
    };
    return new Reactor;
  }
};

struct RawServer {
  RawMetricManager service;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
};

std::unique_ptr<RawServer> StartRaw() {
  auto raw = std::make_unique<RawServer>();
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &raw->port);
  builder.RegisterCallbackGenericService(&raw->service);
  raw->server = builder.BuildAndStart();
  return raw;
}

void RunPublish(benchmark::State& state, int port, int count) {
  auto client = controlproxy::New("127.0.0.1", port);
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  controlproxy::ControlProxy proxy(*client);
  const common::Metrics metrics = MakeMetrics(count);
  const auto version = *zelk::pkg::semverutil::Parse("2.0.0");
  for (auto _ : state) {
    const auto errors = proxy.PublishMetrics(metrics, Config(), "bench-task", "file", version);
    if (!errors.empty()) {
      state.SkipWithError(errors[0].Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ProxyPublishRaw(benchmark::State& state, int count) {
  auto raw = StartRaw();
  RunPublish(state, raw->port, count);
  raw->server->Shutdown();
}

void BM_ProxyPublishFake(benchmark::State& state, int count) {
  auto fake = FakeMetricManager::Start();
  if (!fake) {
    state.SkipWithError(fake.error().Text().c_str());
    return;
  }
  (*fake)->SetRecording(false);
  RunPublish(state, (*fake)->Port(), count);
}

// The encoded size of the request a publish of `count` metrics sends.
size_t RequestBytes(int count) {
  rpc::PubProcMetricsRequest request;
  common::NewMetrics(MakeMetrics(count), request.mutable_metrics());
  request.set_pluginname("file");
  request.set_pluginversion(2);
  request.set_taskid("bench-task");
  *request.mutable_config() = common::ToConfigMap(Config());
  return request.ByteSizeLong();
}

void BM_EchoSameRequestBytes(benchmark::State& state, size_t bytes) {
  support::RunEcho(state, false, bytes);
}

void RegisterAll() {
  const int n = kConversionSize;
  benchmark::RegisterBenchmark(fmt::format("BM_NewMetrics/common/{}", n).c_str(),
                               BM_NewMetricsCommon, n);
  benchmark::RegisterBenchmark(fmt::format("BM_NewMetrics/v1/{}", n).c_str(), BM_NewMetricsV1, n);
  benchmark::RegisterBenchmark(fmt::format("BM_ToCoreMetrics/common/{}", n).c_str(),
                               BM_ToCoreMetricsCommon, n);
  benchmark::RegisterBenchmark(fmt::format("BM_ToCoreMetrics/v1/{}", n).c_str(), BM_ToCoreMetricsV1,
                               n);
  for (const int count : kPublishSizes) {
    benchmark::RegisterBenchmark(fmt::format("BM_ProxyPublish/raw/{}", count).c_str(),
                                 BM_ProxyPublishRaw, count)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_ProxyPublish/fake/{}", count).c_str(),
                                 BM_ProxyPublishFake, count)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    const size_t bytes = RequestBytes(count);
    benchmark::RegisterBenchmark(fmt::format("BM_EchoSameRequestBytes/{}", count).c_str(),
                                 BM_EchoSameRequestBytes, bytes)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    fmt::print("publish request of {} metrics: {} bytes ({:.0f} per metric)\n", count, bytes,
               static_cast<double>(bytes) / count);
  }
}

}  // namespace

int main(int argc, char** argv) { return support::RunBenchmarks(argc, argv, RegisterAll); }
