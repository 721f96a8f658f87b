/*
 * Runs gRPC benchmarks in which client and server share one process and talk over loopback. Listen
 * starts a server on a free port and opens a channel to it, for Serve and RunEcho; RunUnary builds
 * its own server and takes its channel from the caller's dial function. EchoService answers for
 * both of these, working on raw byte buffers without any protobuf message. TLS credentials are
 * built once by GetTls and shared, and SkipWithoutTls must be asked before a TLS server is
 * started, because Listen uses them unchecked.
 */
#include "bench/support/support.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include "bench/support/timing.h"
#include "grpc/common/credentials.h"
#include "pkg/log/log.h"

namespace zelk::bench::support {
namespace {

namespace common = ::zelk::grpc::common;

constexpr char kEchoMethod[] = "/zelk.bench.Echo/Echo";

// Answers every request of a unary call made through the generic API with its own bytes, or with
// a message of no bytes.
class EchoService final : public ::grpc::CallbackGenericService {
 public:
  explicit EchoService(Reply reply = Reply::kEcho) : reply_(reply) {}

 private:
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    // One reactor serves one call and owns itself. The steps alternate: a read, a write of the
    // answer, then another read, which fails once the client has finished sending and so ends the
    // call. As a read and a write are never pending together, a single buffer serves both.
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      // The first read is started here; gRPC holds it back until the reactor has been returned and
      // bound to the call.
      explicit Reactor(Reply reply) : reply_(reply) { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          // No further message is the normal end of a unary client's sending, hence the OK status.
          Finish(::grpc::Status::OK);
          return;
        }
        if (reply_ == Reply::kEmpty) {
          ::grpc::Slice none;
          // One slice of zero length makes an initialized buffer, which can be sent as an empty
          // message; a default-constructed buffer holds none.
          buf_ = ::grpc::ByteBuffer(&none, 1);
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
      // gRPC calls this last, after all operations are done, so nothing touches the reactor
      // afterwards.
      void OnDone() override { delete this; }

     private:
      const Reply reply_;
      ::grpc::ByteBuffer buf_;
    };
    return new Reactor(reply_);
  }

  const Reply reply_;
};

// Either service may be null and is then not registered. The services are not owned here and must
// outlive the returned server. With tls set, GetTls must have succeeded.
Endpoint Listen(::grpc::Service* service, ::grpc::CallbackGenericService* generic, bool tls) {
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0",
                           tls ? GetTls()->server : ::grpc::InsecureServerCredentials(), &port);
  if (service != nullptr) builder.RegisterService(service);
  if (generic != nullptr) builder.RegisterCallbackGenericService(generic);
  Endpoint e;
  // The chosen port is written during this call, so the channel can only be created after it.
  e.server = builder.BuildAndStart();
  e.channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                    tls ? GetTls()->client : ::grpc::InsecureChannelCredentials());
  return e;
}

}  // namespace

const Tls* GetTls() {
  // Built on the first call, with initialization that is thread-safe by the language. A failure is
  // remembered too: later calls return null without trying again. The object is never freed, so
  // the pointer stays valid until the process ends.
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
  // A plaintext run returns before GetTls is reached, so it does not need certificates to be made.
  if (!tls || GetTls() != nullptr) return false;
  state.SkipWithError("cannot make test certificates (openssl)");
  return true;
}

Endpoint Serve(::grpc::Service* service, bool tls) { return Listen(service, nullptr, tls); }

void RunEcho(benchmark::State& state, bool tls, size_t bytes) {
  if (SkipWithoutTls(state, tls)) return;
  // Declared before the endpoint, so it is destroyed after the server that uses it.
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
                     // The callback runs on a gRPC thread and writes to locals of this iteration.
                     // Notifying under the lock keeps the waiter from returning and destroying the
                     // condition variable while it is still in use.
                     std::lock_guard lock(mu);
                     status = std::move(s);
                     done = true;
                     cv.notify_one();
                   });
    std::unique_lock lock(mu);
    // The predicate covers a callback that finished before the wait began.
    cv.wait(lock, [&] { return done; });
    // Only the length is compared, which keeps a byte-by-byte check out of the timed loop.
    if (!status.ok() || response.Length() != payload.size()) {
      state.SkipWithError(("echo failed: " + status.error_message()).c_str());
      break;
    }
  }
  // The payload travels both ways, so 1,000 iterations of 100 bytes count as 200,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes) * 2);
  e.server->Shutdown();
}

void RunUnary(benchmark::State& state, const std::string& request, Reply reply,
              std::shared_ptr<::grpc::ServerCredentials> server, const Dial& dial) {
  EchoService service(reply);
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", std::move(server), &port);
  builder.RegisterCallbackGenericService(&service);
  // Minus one lifts the server's message size limits, so large requests are not rejected on this
  // side; the client's limits depend on the channel that dial returns.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  std::unique_ptr<::grpc::Server> listening = builder.BuildAndStart();
  // Checked before dialing, as a failed bind leaves no server or no port to dial.
  if (!listening || port == 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  std::shared_ptr<::grpc::Channel> channel = dial("127.0.0.1:" + std::to_string(port));
  if (!channel) {
    state.SkipWithError("cannot dial the server");
    listening->Shutdown();
    return;
  }
  // Registered on the channel as a generated stub registers its methods.
  const ::grpc::internal::RpcMethod method(kEchoMethod, ::grpc::internal::RpcMethod::NORMAL_RPC,
                                           channel);
  ::grpc::Slice slice(request);
  const ::grpc::ByteBuffer message(&slice, 1);
  // The expected answer length follows the reply mode: all of the request's bytes for an echo,
  // otherwise none.
  const size_t answer = reply == Reply::kEcho ? request.size() : 0;
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer response;
    const ::grpc::Status status =
        ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
            channel.get(), method, &ctx, message, &response);
    if (!status.ok() || response.Length() != answer) {
      state.SkipWithError(("unary call failed: " + status.error_message()).c_str());
      break;
    }
  }
  const double cpu_s = ProcessCpuSeconds() - cpu_start;
  if (state.iterations() > 0) {
    // Average per call in microseconds: 0.5 s over 10,000 iterations gives 50.
    state.counters["cpu_us"] = cpu_s * 1e6 / static_cast<double>(state.iterations());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size() + answer));
  listening->Shutdown();
}

void RunCollect(benchmark::State& state, rpc::Collector::Stub& stub, const rpc::MetricsArg& arg,
                int count) {
  size_t bytes = 0;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    rpc::MetricsReply reply;
    const ::grpc::Status st = stub.CollectMetrics(&ctx, arg, &reply);
    // A reply with the wrong number of metrics fails the benchmark, since the item rate below
    // assumes exactly count per call.
    if (!st.ok() || reply.metrics_size() != count) {
      state.SkipWithError(("collect failed: " + st.error_message()).c_str());
      return;
    }
    // Overwritten each time, so the totals below take the last reply's size as that of every
    // reply.
    bytes = reply.ByteSizeLong();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  // The size of the whole serialized reply is shared out: 5,000 bytes for 100 metrics gives 50.
  state.counters["bytes_per_metric"] = static_cast<double>(bytes) / count;
}

int RunBenchmarks(int argc, char** argv, const std::function<void()>& register_more) {
  pkg::log::Default()->SetLevel(pkg::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever remains is an error
  // and ends the run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Extra benchmarks are registered after the flags are parsed and before the run, which picks up
  // only what is registered by then.
  if (register_more) register_more();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zelk::bench::support
