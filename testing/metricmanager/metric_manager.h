// A MetricManager server of our own for tests: it serves the metric-manager service on a
// loopback port the system chose, keeps every request it receives and answers each call with
// the reply a test set for that method (an empty reply until one is set).
//
//   auto server = FakeMetricManager::Start();
//   ASSERT_TRUE(server) << server.error().Text();
//   rpc::ErrorReply reply;
//   reply.add_errors("a");
//   (*server)->SetPublishReply(reply);
//   ... point the client under test at "127.0.0.1", (*server)->Port() ...
//   auto got = (*server)->Requests().publish;   // what the client sent, in order
//
// SetDelay makes every later call wait before it answers (the wait ends early when the server
// stops), for tests of deadlines. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "grpc/controlproxy/rpc/control.grpc.pb.h"
#include "pkg/errors/errors.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace zelk::testing::metricmanager {

// What the server received, per method, in order of arrival.
struct Requests {
  std::vector<rpc::CollectMetricsRequest> collect;
  std::vector<rpc::PubProcMetricsRequest> publish;
  std::vector<rpc::PubProcMetricsRequest> process;
  std::vector<rpc::ValidateDepsRequest> validate;
  std::vector<rpc::SubscribeDepsRequest> subscribe;
  std::vector<rpc::UnsubscribeDepsRequest> unsubscribe;
  int autodiscover = 0;
};

class FakeMetricManager final : public rpc::MetricManager::Service {
 public:
  // Listens on `host` (127.0.0.1 unless given; "::1" for IPv6), plaintext, and starts serving.
  static Result<std::unique_ptr<FakeMetricManager>> Start(std::string_view host = "127.0.0.1");
  // Stops serving: calls in progress end, waiting calls stop waiting.
  ~FakeMetricManager() override;

  int Port() const { return port_; }

  void SetCollectReply(rpc::CollectMetricsResponse reply);
  void SetPublishReply(rpc::ErrorReply reply);
  void SetProcessReply(rpc::ProcessMetricsReply reply);
  void SetValidateReply(rpc::ValidateDepsReply reply);
  void SetSubscribeReply(rpc::SubscribeDepsReply reply);
  void SetUnsubscribeReply(rpc::UnsubscribeDepsReply reply);
  void SetAutodiscoverReply(rpc::GetAutodiscoverPathsReply reply);
  // Every later call waits `delay` (or until the caller gives up or the server stops) first.
  void SetDelay(std::chrono::milliseconds delay);
  // Whether to keep the requests (on by default; a benchmark turns it off).
  void SetRecording(bool on);

  Requests Received() const;
  // Calls that arrived, all methods together, including those still waiting.
  int Calls() const;

  ::grpc::Status CollectMetrics(::grpc::ServerContext* ctx, const rpc::CollectMetricsRequest* req,
                                rpc::CollectMetricsResponse* reply) override;
  ::grpc::Status PublishMetrics(::grpc::ServerContext* ctx, const rpc::PubProcMetricsRequest* req,
                                rpc::ErrorReply* reply) override;
  ::grpc::Status ProcessMetrics(::grpc::ServerContext* ctx, const rpc::PubProcMetricsRequest* req,
                                rpc::ProcessMetricsReply* reply) override;
  ::grpc::Status ValidateDeps(::grpc::ServerContext* ctx, const rpc::ValidateDepsRequest* req,
                              rpc::ValidateDepsReply* reply) override;
  ::grpc::Status SubscribeDeps(::grpc::ServerContext* ctx, const rpc::SubscribeDepsRequest* req,
                               rpc::SubscribeDepsReply* reply) override;
  ::grpc::Status UnsubscribeDeps(::grpc::ServerContext* ctx, const rpc::UnsubscribeDepsRequest* req,
                                 rpc::UnsubscribeDepsReply* reply) override;
  ::grpc::Status GetAutodiscoverPaths(::grpc::ServerContext* ctx, const common::Empty* req,
                                      rpc::GetAutodiscoverPathsReply* reply) override;

 private:
  FakeMetricManager() = default;
  // Counts the call and waits out the delay.
  void Arrive(::grpc::ServerContext* ctx);

  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool recording_ = true;
  int calls_ = 0;
  std::chrono::milliseconds delay_{0};
  Requests requests_;
  rpc::CollectMetricsResponse collect_reply_;
  rpc::ErrorReply publish_reply_;
  rpc::ProcessMetricsReply process_reply_;
  rpc::ValidateDepsReply validate_reply_;
  rpc::SubscribeDepsReply subscribe_reply_;
  rpc::UnsubscribeDepsReply unsubscribe_reply_;
  rpc::GetAutodiscoverPathsReply autodiscover_reply_;
};

}  // namespace zelk::testing::metricmanager
