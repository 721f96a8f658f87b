// What the RPC benchmarks share: a generic gRPC echo service and the loop that measures it, a
// generic unary call over a channel the caller dials, the loop that measures collect calls, a
// server on a loopback port the system chose, mutual TLS credentials made once per run, and the
// main every benchmark program runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "testing/certs/certs.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace benchmark {
class State;
}  // namespace benchmark

namespace zelk::bench::support {

// Test certificates (made with openssl in a temporary folder) and the gRPC credentials of the
// server and of a client signed by the same CA.
struct Tls {
  testing::certs::Certs certs;
  std::shared_ptr<::grpc::ServerCredentials> server;
  std::shared_ptr<::grpc::ChannelCredentials> client;
};

// Made on first use and kept for the run; nullptr when they cannot be made.
const Tls* GetTls();

// For a TLS variant without credentials: marks the benchmark skipped and returns true.
bool SkipWithoutTls(benchmark::State& state, bool tls);

// A gRPC server on 127.0.0.1 and a channel to it.
struct Endpoint {
  std::unique_ptr<::grpc::Server> server;
  std::shared_ptr<::grpc::Channel> channel;
};

// Serves `service` (plaintext, or mutual TLS with GetTls()'s credentials).
Endpoint Serve(::grpc::Service* service, bool tls);

// One unary call per iteration carrying `bytes` opaque bytes each way through a generic echo
// service (no message encoding); counts the bytes of both ways. Skips the benchmark when TLS is
// asked for without credentials or a call fails.
void RunEcho(benchmark::State& state, bool tls, size_t bytes);

// What RunUnary's server answers each call with: the request's bytes, or a message of no bytes
// (what an empty protobuf reply encodes to).
enum class Reply { kEcho, kEmpty };

// Makes RunUnary's channel to its server's "127.0.0.1:<port>": the credentials, compression,
// limits and authority under test are the dialler's. nullptr when it cannot.
using Dial = std::function<std::shared_ptr<::grpc::Channel>(const std::string& target)>;

// One blocking unary call per iteration carrying `request` (opaque bytes, no message encoding)
// through a generic service that listens on 127.0.0.1 with `server` credentials, over the
// channel `dial` makes, as a generated stub makes the call; the server answers as `reply` says.
// Counts the bytes of both ways as the application hands them over (before any compression) and
// the process's CPU time per call (`cpu_us`: client, server and the RPC framework's threads).
// Skips the benchmark when the channel cannot be made or a call fails or answers other bytes.
void RunUnary(benchmark::State& state, const std::string& request, Reply reply,
              std::shared_ptr<::grpc::ServerCredentials> server, const Dial& dial);

// One CollectMetrics call of `arg` per iteration whose reply must hold `count` metrics; counts
// the metrics, the reply's bytes and the bytes per metric. Skips the benchmark when a call fails.
void RunCollect(benchmark::State& state, rpc::Collector::Stub& stub, const rpc::MetricsArg& arg,
                int count);

// The main of a benchmark program: keeps the logger's info lines out of the report, reads the
// flags, calls `register_more` (for benchmarks whose set is made at run time), runs them all.
int RunBenchmarks(int argc, char** argv, const std::function<void()>& register_more = {});

}  // namespace zelk::bench::support
