#include "bench/support/support.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>

#include "grpc/common/credentials.h"
#include "pkg/log/log.h"

namespace zelk::bench::support {
namespace {

namespace common = ::zelk::grpc::common;

constexpr char kEchoMethod[] = "/zelk.bench.Echo/Echo";

// Echoes every request of a unary call made through the generic API.
class EchoService final : public ::grpc::CallbackGenericService {
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        StartWrite(&buf_);
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, "write failed"));
          return;
        }
        StartRead(&buf_);
      }
      void OnDone() override { delete this; }

     private:
      ::grpc::ByteBuffer buf_;
    };
    return new Reactor;
  }
};

Endpoint Listen(::grpc::Service* service, ::grpc::CallbackGenericService* generic, bool tls) {
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0",
                           tls ? GetTls()->server : ::grpc::InsecureServerCredentials(), &port);
  if (service != nullptr) builder.RegisterService(service);
  if (generic != nullptr) builder.RegisterCallbackGenericService(generic);
  Endpoint e;
  e.server = builder.BuildAndStart();
  e.channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                    tls ? GetTls()->client : ::grpc::InsecureChannelCredentials());
  return e;
}

}  // namespace

const Tls* GetTls() {
  static const Tls* tls = []() -> const Tls* {
    auto certs = testing::certs::Certs::Make();
    if (!certs) return nullptr;
    auto server = common::BuildCredentials(common::SecurityTLSExtended(
        certs->server.cert, certs->server.key, common::SecureSide::kServer, {certs->ca.cert}));
    auto client = common::BuildCredentials(common::SecurityTLSExtended(
        certs->client.cert, certs->client.key, common::SecureSide::kClient, {certs->ca.cert}));
    if (!server || !client) return nullptr;
    return new Tls{std::move(*certs), server->Server(), client->Channel()};
  }();
  return tls;
}

bool SkipWithoutTls(benchmark::State& state, bool tls) {
  if (!tls || GetTls() != nullptr) return false;
  state.SkipWithError("cannot make test certificates (openssl)");
  return true;
}

Endpoint Serve(::grpc::Service* service, bool tls) { return Listen(service, nullptr, tls); }

void RunEcho(benchmark::State& state, bool tls, size_t bytes) {
  if (SkipWithoutTls(state, tls)) return;
  EchoService echo;
  Endpoint e = Listen(nullptr, &echo, tls);
  ::grpc::GenericStub stub(e.channel);
  const std::string payload(bytes, 'm');
  ::grpc::Slice slice(payload);
  ::grpc::ByteBuffer request(&slice, 1);
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer response;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ::grpc::Status status;
    stub.UnaryCall(&ctx, kEchoMethod, ::grpc::StubOptions(), &request, &response,
                   [&](::grpc::Status s) {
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
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes) * 2);
  e.server->Shutdown();
}

void RunCollect(benchmark::State& state, rpc::Collector::Stub& stub, const rpc::MetricsArg& arg,
                int count) {
  size_t bytes = 0;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    rpc::MetricsReply reply;
    const ::grpc::Status st = stub.CollectMetrics(&ctx, arg, &reply);
    if (!st.ok() || reply.metrics_size() != count) {
      state.SkipWithError(("collect failed: " + st.error_message()).c_str());
      return;
    }
    bytes = reply.ByteSizeLong();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["bytes_per_metric"] = static_cast<double>(bytes) / count;
}

int RunBenchmarks(int argc, char** argv, const std::function<void()>& register_more) {
  pkg::log::Default()->SetLevel(pkg::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (register_more) register_more();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zelk::bench::support
