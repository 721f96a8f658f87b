// Raw gRPC cost over loopback, the baseline later RPC benchmarks compare with:
//   BM_EchoBytes/<metrics>: one unary call carrying <metrics> x 200 bytes of opaque payload each
//     way (a generic service, no message encoding), plaintext or mutual TLS.
//   BM_CollectMetrics/<metrics>: one CollectMetrics call of plugin protocol v1 whose reply holds
//     <metrics> metric messages of about 200 bytes each (encoding included).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "grpc/common/credentials.h"
#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace {

namespace common = ::zelk::grpc::common;
constexpr int kBytesPerMetric = 200;
constexpr char kEchoMethod[] = "/zelk.bench.Echo/Echo";

// Echoes every request of a unary call made through the generic API.
class EchoService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        StartWrite(&buf_);
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
          return;
        }
        StartRead(&buf_);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buf_;
    };
    return new Reactor;
  }
};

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

// Certificates and credentials for the TLS variants, made once per run.
struct Tls {
  zelk::testing::certs::Certs certs;
  std::shared_ptr<grpc::ServerCredentials> server;
  std::shared_ptr<grpc::ChannelCredentials> client;
};

Tls* GetTls() {
  static Tls* tls = [] {
    auto certs = zelk::testing::certs::Certs::Make();
    if (!certs) return static_cast<Tls*>(nullptr);
    auto server = common::BuildCredentials(common::SecurityTLSExtended(
        certs->server.cert, certs->server.key, common::SecureSide::kServer, {certs->ca.cert}));
    auto client = common::BuildCredentials(common::SecurityTLSExtended(
        certs->client.cert, certs->client.key, common::SecureSide::kClient, {certs->ca.cert}));
    if (!server || !client) return static_cast<Tls*>(nullptr);
    return new Tls{std::move(*certs), server->Server(), client->Channel()};
  }();
  return tls;
}

struct Endpoint {
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

Endpoint Serve(grpc::Service* service, grpc::CallbackGenericService* generic, bool tls) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0",
                           tls ? GetTls()->server : grpc::InsecureServerCredentials(), &port);
  if (service != nullptr) builder.RegisterService(service);
  if (generic != nullptr) builder.RegisterCallbackGenericService(generic);
  Endpoint e;
  e.server = builder.BuildAndStart();
  e.channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  tls ? GetTls()->client : grpc::InsecureChannelCredentials());
  return e;
}

void BM_EchoBytes(benchmark::State& state, bool tls) {
  if (tls && GetTls() == nullptr) {
    state.SkipWithError("cannot make test certificates (openssl)");
    return;
  }
  EchoService echo;
  Endpoint e = Serve(nullptr, &echo, tls);
  grpc::GenericStub stub(e.channel);
  const std::string payload(static_cast<size_t>(state.range(0)) * kBytesPerMetric, 'm');
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer response;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(&ctx, kEchoMethod, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) {
                     std::lock_guard lock(mu);
                     status = std::move(s);
                     done = true;
                     cv.notify_one();
                   });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    if (!status.ok() || response.Length() != payload.size()) {
      state.SkipWithError(("echo failed: " + status.error_message()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()) * 2);
  e.server->Shutdown();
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
  if (tls && GetTls() == nullptr) {
    state.SkipWithError("cannot make test certificates (openssl)");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  CollectorService collector(MakeReply(count));
  Endpoint e = Serve(&collector, nullptr, tls);
  auto stub = rpc::Collector::NewStub(e.channel);
  size_t reply_bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    rpc::MetricsReply reply;
    grpc::Status status = stub->CollectMetrics(&ctx, rpc::MetricsArg(), &reply);
    if (!status.ok() || reply.metrics_size() != count) {
      state.SkipWithError(("collect failed: " + status.error_message()).c_str());
      break;
    }
    reply_bytes = reply.ByteSizeLong();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply_bytes));
  state.counters["bytes_per_metric"] = static_cast<double>(reply_bytes) / count;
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

int main(int argc, char** argv) {
  // Keep the credential loader's info lines out of the report.
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
