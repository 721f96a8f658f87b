// A fake OTLP collector for tests: the metrics and logs export services over gRPC on a loopback
// port it chose, with TLS under a certificate for a DNS name of the test's choice (signed by the
// testing/certs CA), recording every export request with the authority and "authorization" it
// came with.
//
//   auto certs = certs::Certs::Make();
//   auto fake = otlp::FakeCollector::Start(*certs, {.dns_name = "metrics-collector"});
//   ... dial "127.0.0.1:" + port with authority "metrics-collector", trusting certs->ca.cert ...
//   ASSERT_TRUE((*fake)->WaitFor([&] { return (*fake)->Metrics().size() == 1; }, 10s));
//   EXPECT_EQ((*fake)->Metrics()[0].authorization, std::vector<std::string>{"Bearer T"});
//   (*fake)->Refuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
//
// Without TLS (`tls` false) it listens in plain text. A refused export is recorded as well.
// Every method is safe to call from any thread; Stop (also at destruction) ends the server.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "pkg/errors/errors.h"
#include "testing/certs/certs.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace zelk::testing::otlp {

using ExportMetricsServiceRequest =
    ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using ExportLogsServiceRequest =
    ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

// One export call as the collector saw it.
template <typename Request>
struct Export {
  std::string authority;
  // Every value of the "authorization" metadata, in order.
  std::vector<std::string> authorization;
  Request request;
};

struct Options {
  // The name the server certificate carries (subjectAltName DNS:<name>).
  std::string dns_name = "metrics-collector";
  bool tls = true;
};

class FakeCollector {
 public:
  static Result<std::unique_ptr<FakeCollector>> Start(const certs::Certs& certs,
                                                      Options options = {});
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;
  ~FakeCollector();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // The certificate the server presents, in PEM.
  const std::string& server_cert_file() const { return server_.cert; }

  // Every later export answers `status`; OK accepts again.
  void Refuse(grpc::Status status);

  std::vector<Export<ExportMetricsServiceRequest>> Metrics() const;
  std::vector<Export<ExportLogsServiceRequest>> Logs() const;
  // Waits until `pred` holds (checked whenever an export arrives) or the time passes.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  void Stop();

  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    uint64_t version = 0;  // counts the exports
    grpc::Status answer = grpc::Status::OK;
    std::vector<Export<ExportMetricsServiceRequest>> metrics;
    std::vector<Export<ExportLogsServiceRequest>> logs;
  };

 private:
  FakeCollector() = default;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  certs::Pair server_;
  std::unique_ptr<grpc::Service> metrics_service_;
  std::unique_ptr<grpc::Service> logs_service_;
  std::unique_ptr<grpc::Server> server_handle_;
  int port_ = 0;
};

// Makes a server certificate for `dns_name` signed by the CA of `certs`, as <file_name>.crt and
// <file_name>.key in its folder.
Result<certs::Pair> MakeServerCert(const certs::Certs& certs, const std::string& dns_name,
                                   const std::string& file_name);

}  // namespace zelk::testing::otlp
