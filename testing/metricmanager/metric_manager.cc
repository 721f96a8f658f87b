/*
 * Implements the metric-manager gRPC service with replies that a test sets beforehand. The
 * handlers share one pattern: Arrive counts the call and waits out the delay, then the handler
 * takes the mutex again, records the request and copies the stored reply. One mutex guards the
 * replies, the settings, the counter and the recorded requests, since gRPC runs handlers on its
 * own threads. The destructor must wake the waiting handlers before it shuts the server down.
 */
#include "testing/metricmanager/metric_manager.h"

#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

namespace zelk::testing::metricmanager {

Result<std::unique_ptr<FakeMetricManager>> FakeMetricManager::Start(std::string_view host) {
  std::unique_ptr<FakeMetricManager> s(new FakeMetricManager());
  ::grpc::ServerBuilder builder;
  const std::string address = host.find(':') != std::string_view::npos
                                  ? "[" + std::string(host) + "]:0"
                                  : std::string(host) + ":0";
  // The chosen port is written to port_ during BuildAndStart, so it must not be read before that;
  // it stays 0 if the bind fails.
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &s->port_);
  builder.RegisterService(s.get());
  s->server_ = builder.BuildAndStart();
  if (s->server_ == nullptr || s->port_ == 0) return Fail("cannot start the metric-manager fake");
  return s;
}

// The flag is set under the mutex so that a waiting handler cannot miss it. The mutex is released
// before Shutdown, which waits for running handlers, and those need the mutex to finish.
FakeMetricManager::~FakeMetricManager() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A deadline of now cancels the calls still in progress instead of giving them time. server_ is
  // null when Start failed.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

// Like the other reply setters, this also affects calls still waiting in Arrive, because handlers
// read the reply after the delay.
void FakeMetricManager::SetCollectReply(rpc::CollectMetricsResponse reply) {
  std::lock_guard lock(mu_);
  collect_reply_ = std::move(reply);
}
void FakeMetricManager::SetPublishReply(rpc::ErrorReply reply) {
  std::lock_guard lock(mu_);
  publish_reply_ = std::move(reply);
}
void FakeMetricManager::SetProcessReply(rpc::ProcessMetricsReply reply) {
  std::lock_guard lock(mu_);
  process_reply_ = std::move(reply);
}
void FakeMetricManager::SetValidateReply(rpc::ValidateDepsReply reply) {
  std::lock_guard lock(mu_);
  validate_reply_ = std::move(reply);
}
void FakeMetricManager::SetSubscribeReply(rpc::SubscribeDepsReply reply) {
  std::lock_guard lock(mu_);
  subscribe_reply_ = std::move(reply);
}
void FakeMetricManager::SetUnsubscribeReply(rpc::UnsubscribeDepsReply reply) {
  std::lock_guard lock(mu_);
  unsubscribe_reply_ = std::move(reply);
}
void FakeMetricManager::SetAutodiscoverReply(rpc::GetAutodiscoverPathsReply reply) {
  std::lock_guard lock(mu_);
  autodiscover_reply_ = std::move(reply);
}
// A call already waiting keeps the end time it computed on arrival.
void FakeMetricManager::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
// Turning it off keeps what was stored so far, and Calls goes on counting.
void FakeMetricManager::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

// Returns a copy taken under the lock, so the caller can inspect it while more calls come in.
Requests FakeMetricManager::Received() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeMetricManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Counts before waiting, so a test can see through Calls that a delayed call has arrived while
// Received does not show it yet.
void FakeMetricManager::Arrive(::grpc::ServerContext* ctx) {
  std::unique_lock lock(mu_);
  ++calls_;
  if (delay_.count() <= 0) return;
  // Wakes every few milliseconds to notice a caller that gave up.
  const auto until = std::chrono::steady_clock::now() + delay_;
  while (!stopping_ && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
    // wait_for releases the mutex while it sleeps, so other calls and the setters go on. The end
    // time is checked after each wake-up, so a 50 ms delay ends near 60 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

::grpc::Status FakeMetricManager::CollectMetrics(::grpc::ServerContext* ctx,
                                                 const rpc::CollectMetricsRequest* req,
                                                 rpc::CollectMetricsResponse* reply) {
  // Arrive has released the mutex by the time it returns, so taking it again below does not
  // deadlock.
  Arrive(ctx);
  std::lock_guard lock(mu_);
  if (recording_) requests_.collect.push_back(*req);
  *reply = collect_reply_;
  return ::grpc::Status::OK;
}

::grpc::Status FakeMetricManager::PublishMetrics(::grpc::ServerContext* ctx,
                                                 const rpc::PubProcMetricsRequest* req,
                                                 rpc::ErrorReply* reply) {
  Arrive(ctx);
  std::lock_guard lock(mu_);
  if (recording_) requests_.publish.push_back(*req);
  *reply = publish_reply_;
  return ::grpc::Status::OK;
}

::grpc::Status FakeMetricManager::ProcessMetrics(::grpc::ServerContext* ctx,
                                                 const rpc::PubProcMetricsRequest* req,
                                                 rpc::ProcessMetricsReply* reply) {
  Arrive(ctx);
  std::lock_guard lock(mu_);
  if (recording_) requests_.process.push_back(*req);
  *reply = process_reply_;
  return ::grpc::Status::OK;
}

::grpc::Status FakeMetricManager::ValidateDeps(::grpc::ServerContext* ctx,
                                               const rpc::ValidateDepsRequest* req,
                                               rpc::ValidateDepsReply* reply) {
  Arrive(ctx);
  std::lock_guard lock(mu_);
  if (recording_) requests_.validate.push_back(*req);
  *reply = validate_reply_;
  return ::grpc::Status::OK;
}

::grpc::Status FakeMetricManager::SubscribeDeps(::grpc::ServerContext* ctx,
                                                const rpc::SubscribeDepsRequest* req,
                                                rpc::SubscribeDepsReply* reply) {
  Arrive(ctx);
  std::lock_guard lock(mu_);
  if (recording_) requests_.subscribe.push_back(*req);
  *reply = subscribe_reply_;
  return ::grpc::Status::OK;
}

::grpc::Status FakeMetricManager::UnsubscribeDeps(::grpc::ServerContext* ctx,
                                                  const rpc::UnsubscribeDepsRequest* req,
                                                  rpc::UnsubscribeDepsReply* reply) {
  Arrive(ctx);
  std::lock_guard lock(mu_);
  if (recording_) requests_.unsubscribe.push_back(*req);
  *reply = unsubscribe_reply_;
  return ::grpc::Status::OK;
}

::grpc::Status FakeMetricManager::GetAutodiscoverPaths(::grpc::ServerContext* ctx,
                                                       const common::Empty*,
                                                       rpc::GetAutodiscoverPathsReply* reply) {
  Arrive(ctx);
  std::lock_guard lock(mu_);
  // The request carries no data, so a count stands in for the list kept for the other methods.
  if (recording_) ++requests_.autodiscover;
  *reply = autodiscover_reply_;
  return ::grpc::Status::OK;
}

}  // namespace zelk::testing::metricmanager
