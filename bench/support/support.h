// What the RPC benchmarks share: a generic gRPC echo service and the loop that measures it, the
// loop that measures collect calls, a server on a loopback port the system chose, mutual TLS
// credentials made once per run, and the main every benchmark program runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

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

// One CollectMetrics call of `arg` per iteration whose reply must hold `count` metrics; counts
// the metrics, the reply's bytes and the bytes per metric. Skips the benchmark when a call fails.
void RunCollect(benchmark::State& state, rpc::Collector::Stub& stub, const rpc::MetricsArg& arg,
                int count);

// The main of a benchmark program: keeps the logger's info lines out of the report, reads the
// flags, calls `register_more` (for benchmarks whose set is made at run time), runs them all.
int RunBenchmarks(int argc, char** argv, const std::function<void()>& register_more = {});

}  // namespace zelk::bench::support
