/*
 * Answers gRPC calls for three kinds of plugin: converts the request, runs the plugin and turns
 * its result into a reply or a status. A call first takes a guard from Track; a stop refuses new
 * calls with BeginStop, then waits in WaitForCalls until the guards are gone. The unary batch
 * calls go through ServeOffThread to a pool thread, while the streams and smaller calls run the
 * plugin directly in their handler. Beside the calls, Kill and HeartbeatWatch both feed the halt
 * channel that WaitForHalt reads.
 */
#include "zelk-plugin-lib/v1/plugin/proxy.h"

#include <mutex>
#include <optional>
#include <utility>

#include "grpchan/handler_pool.h"
#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v1/plugin/convert.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace log = pkg::log;
using pkg::value::Value;

Value TimeValue(pkg::chrono::TimePoint t) {
  return Value::Stringer(pkg::timefmt::FormatRFC3339Nano(t), "time.Time");
}

}  // namespace

::grpc::Status PluginError(const Error& err) {
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, err.Text());
}

::grpc::ServerUnaryReactor* ServeOffThread(::grpc::CallbackServerContext* ctx,
                                           std::optional<PluginProxy::CallGuard> guard,
                                           std::move_only_function<::grpc::Status()> serve) {
  ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  if (!guard) {
    reactor->Finish(PluginProxy::Stopping());
    return reactor;
  }
  // The closure owns the guard and `serve`, as this function returns without waiting for them.
  // Moving the guard leaves the parameter without an owner, so the count drops just once.
  grpchan::HandlerPool::Default().Run(
      [reactor, guard = std::move(*guard), serve = std::move(serve)]() mutable {
        ::grpc::Status status;
        // An exception leaving the closure would skip Finish, and the client would wait for an
        // answer that does not come.
        try {
          status = serve();
        } catch (...) {
          status = ::grpc::Status(::grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
        }
        // Counted until here: a stop that saw no running call finds every answer handed over.
        reactor->Finish(std::move(status));
        // As a local, the guard dies when this body ends, not whenever the pool destroys the
        // closure.
        PluginProxy::CallGuard done = std::move(guard);
      });
  return reactor;
}

PluginProxy::PluginProxy(std::shared_ptr<Plugin> plugin, std::chrono::nanoseconds ping_timeout,
                         pkg::chrono::Clock* clock)
    : plugin_(std::move(plugin)), ping_timeout_(ping_timeout), clock_(clock) {}

PluginProxy::CallGuard::~CallGuard() {
  // A moved-from guard stops here, before the lock. Track depends on that: it destroys the emptied
  // temporary while it still holds the mutex.
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->calls_mu_);
  if (--owner_->running_calls_ == 0) owner_->calls_cv_.notify_all();
}

// The flag is tested and the count raised under one lock, so a call is either refused or seen by
// WaitForCalls.
std::optional<PluginProxy::CallGuard> PluginProxy::Track(bool always) {
  std::lock_guard lock(calls_mu_);
  if (stopping_ && !always) return std::nullopt;
  ++running_calls_;
  return CallGuard(this);
}

// Leaves running calls alone. It belongs before WaitForCalls; otherwise a call could start just
// after the count was seen at 0. Kill is still let in.
void PluginProxy::BeginStop() {
  std::lock_guard lock(calls_mu_);
  stopping_ = true;
}

// The condition is tested before waiting and again at the deadline, so a count of 0 gives true
// even if the deadline has already passed.
bool PluginProxy::WaitForCalls(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(calls_mu_);
  return calls_cv_.wait_until(lock, deadline, [&] { return running_calls_ == 0; });
}

::grpc::Status PluginProxy::Stopping() {
  return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the plugin is stopping");
}

::grpc::Status PluginProxy::Ping(rpc::ErrReply*) {
  auto call = Track();
  if (!call) return Stopping();
  pkg::chrono::TimePoint now;
  {
    // Reading the clock under the lock keeps two concurrent pings from storing their times in the
    // wrong order.
    std::unique_lock lock(last_ping_mu_);
    last_ping_ = now = clock_->Now();
  }
  log::Entry().With("timestamp", TimeValue(now)).Debug("Heartbeat received");
  return ::grpc::Status::OK;
}

::grpc::Status PluginProxy::Kill(rpc::ErrReply*) {
  // With `always` set there is no refusal to test for; the guard still makes the stop wait for
  // this answer.
  auto call = Track(true);
  // The signal goes to WaitForHalt; once the plugin halts for any reason there is nobody to take
  // it, and the call answers at once instead.
  pkg::sync::Select().Send(halt_, Halt{}).Closed(halted_).Run();
  return ::grpc::Status::OK;
}

::grpc::Status PluginProxy::GetConfigPolicy(rpc::GetConfigPolicyReply* reply) {
  auto call = Track();
  if (!call) return Stopping();
  Result<ConfigPolicy> policy = plugin_->GetConfigPolicy();
  if (!policy) return PluginError(policy.error());
  ToProtoPolicy(*policy, reply);
  return ::grpc::Status::OK;
}

void PluginProxy::HeartbeatWatch(std::stop_token stop) {
  {
    // The start of the watch counts as a ping. Measured from the default time instead, the first
    // check could be a miss before the daemon had a chance to ping.
    std::unique_lock lock(last_ping_mu_);
    last_ping_ = clock_->Now();
  }
  log::Entry().Debug("Heartbeat started");
  int misses = 0;
  for (;;) {
    std::chrono::nanoseconds elapsed;
    {
      std::shared_lock lock(last_ping_mu_);
      elapsed = clock_->Now() - last_ping_;
    }
    // A ping exactly one timeout old is a miss. With 6 s and a ping at 7 s, the check at 12 s sees
    // 5 s and resets the count; those at 18, 24 and 30 s see 11, 17 and 23 s and count 1, 2, 3.
    if (elapsed < ping_timeout_) {
      misses = 0;
    } else {
      ++misses;
      log::Entry()
          .With("check-duration", ping_timeout_)
          .With("count", misses)
          .With("ping-timeout-limit", kPingTimeoutLimit)
          .Warn("Heartbeat timeout");
      if (misses >= kPingTimeoutLimit) break;
    }
    // A stop request ends the watch without giving the halt signal.
    if (!clock_->SleepFor(ping_timeout_, stop)) return;
  }
  log::Entry().Error("heartbeat timeout expired!");
  // Closing needs no receiver, unlike a send without a buffer, so the watch can end before
  // WaitForHalt is called.
  halt_.Close();
}

// A value from Kill and a closed channel both mean halt, so the result of Recv is not looked at.
// `halted_` must close second: closed earlier, it could let a Kill answer without handing its
// signal over.
void PluginProxy::WaitForHalt() {
  halt_.Recv();
  halted_.Close();
}

CollectorProxy::CollectorProxy(std::shared_ptr<PluginProxy> common,
                               std::shared_ptr<Collector> plugin)
    : ServiceWithCommonCalls(std::move(common)), plugin_(std::move(plugin)) {
  // The service keeps a bare pointer to the allocator, so messages_ must live as long as calls are
  // served.
  SetMessageAllocatorFor_CollectMetrics(&messages_);
}

::grpc::ServerUnaryReactor* CollectorProxy::CollectMetrics(::grpc::CallbackServerContext* ctx,
                                                           const rpc::MetricsArg* req,
                                                           rpc::MetricsReply* reply) {
  // Counted before the hand-over, so a stop also waits for calls still queued in the pool. The
  // closure holds bare pointers: request and reply last until the call is finished, and the proxy
  // must outlive its running calls.
  return ServeOffThread(ctx, common_->Track(), [this, req, reply] { return Collect(*req, reply); });
}

::grpc::Status CollectorProxy::Collect(const rpc::MetricsArg& req, rpc::MetricsReply* reply) {
  auto metrics = plugin_->CollectMetrics(ConvertProtoToMetrics(req.metrics()));
  if (!metrics) return PluginError(metrics.error());
  // One metric that cannot be converted fails the whole call, whatever the others hold.
  if (auto r = ConvertMetricsToProto(std::move(*metrics), reply->mutable_metrics()); !r) {
    return PluginError(r.error());
  }
  log::Entry()
      .With("function", "CollectMetrics")
      .With("length", req.metrics_size())
      .Debug("Metrics will be sent to zelk");
  return ::grpc::Status::OK;
}

::grpc::Status CollectorProxy::CollectMetricsAsStream(
    ::grpc::ServerContext*, const rpc::MetricsArg* req,
    ::grpc::ServerWriter<rpc::MetricsReply>* writer) {
  auto call = common_->Track();
  if (!call) return PluginProxy::Stopping();
  auto metrics = plugin_->CollectMetrics(ConvertProtoToMetrics(req->metrics()));
  if (!metrics) return PluginError(metrics.error());
  // Each chunk is filled on an arena, where its metrics share the parts they have in common, and
  // freed once written (a write has encoded the chunk when it returns).
  google::protobuf::Arena arena(zelk::grpc::common::BatchArenaOptions());
  rpc::MetricsReply* chunk = nullptr;
  std::optional<MetricsWriter> fill;
  auto start_chunk = [&] {
    // The order matters: the writer is bound to the old chunk, so it goes before the arena frees
    // that chunk.
    fill.reset();
    arena.Reset();
    chunk = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    fill.emplace(chunk->mutable_metrics());
  };
  start_chunk();
  const size_t total = metrics->size();
  for (size_t i = 0; i < total; ++i) {
    if (auto r = fill->Add(std::move((*metrics)[i])); !r) return PluginError(r.error());
    // A chunk goes out when full or at the last metric: 250 metrics make 100, 100 and 50; 100 make
    // one chunk with no empty one after it; 0 send nothing. A metric that fails to convert drops
    // the chunk being filled, but earlier chunks have already gone out.
    if (chunk->metrics_size() == kCollectChunkSize || i + 1 == total) {
      if (!writer->Write(*chunk)) {
        return ::grpc::Status(::grpc::StatusCode::UNKNOWN, "failed to send metrics chunk");
      }
      log::Entry()
          .With("function", "CollectMetricsAsStream")
          .With("length", chunk->metrics_size())
          .Debug("Metrics chunk has been sent to zelk");
      start_chunk();
    }
  }
  return ::grpc::Status::OK;
}

::grpc::Status CollectorProxy::GetMetricTypes(::grpc::ServerContext*,
                                              const rpc::GetMetricTypesArg* req,
                                              rpc::MetricsReply* reply) {
  auto call = common_->Track();
  if (!call) return PluginProxy::Stopping();
  // An unset config is passed as null, because config() would return a default message that looks
  // like an empty one.
  auto metrics =
      plugin_->GetMetricTypes(FromProtoConfig(req->has_config() ? &req->config() : nullptr));
  if (!metrics) return PluginError(metrics.error());
  if (auto r = ConvertMetricsToProto(std::move(*metrics), reply->mutable_metrics()); !r) {
    return PluginError(r.error());
  }
  return ::grpc::Status::OK;
}

ProcessorProxy::ProcessorProxy(std::shared_ptr<PluginProxy> common,
                               std::shared_ptr<Processor> plugin)
    : ServiceWithCommonCalls(std::move(common)), plugin_(std::move(plugin)) {
  SetMessageAllocatorFor_Process(&messages_);
}

::grpc::ServerUnaryReactor* ProcessorProxy::Process(::grpc::CallbackServerContext* ctx,
                                                    const rpc::PubProcArg* req,
                                                    rpc::MetricsReply* reply) {
  return ServeOffThread(ctx, common_->Track(), [this, req, reply] { return Serve(*req, reply); });
}

::grpc::Status ProcessorProxy::Serve(const rpc::PubProcArg& req, rpc::MetricsReply* reply) {
  auto metrics = plugin_->Process(ConvertProtoToMetrics(req.metrics()),
                                  FromProtoConfig(req.has_config() ? &req.config() : nullptr));
  if (!metrics) return PluginError(metrics.error());
  if (auto r = ConvertMetricsToProto(std::move(*metrics), reply->mutable_metrics()); !r) {
    return PluginError(r.error());
  }
  return ::grpc::Status::OK;
}

PublisherProxy::PublisherProxy(std::shared_ptr<PluginProxy> common,
                               std::shared_ptr<Publisher> plugin)
    : ServiceWithCommonCalls(std::move(common)), plugin_(std::move(plugin)) {
  SetMessageAllocatorFor_Publish(&messages_);
}

::grpc::ServerUnaryReactor* PublisherProxy::Publish(::grpc::CallbackServerContext* ctx,
                                                    const rpc::PubProcArg* req,
                                                    rpc::ErrReply* reply) {
  return ServeOffThread(ctx, common_->Track(), [this, req, reply] { return Serve(*req, reply); });
}

::grpc::Status PublisherProxy::Serve(const rpc::PubProcArg& req, rpc::ErrReply* reply) {
  std::vector<Metric> metrics = ConvertProtoToMetrics(req.metrics());
  Config cfg = FromProtoConfig(req.has_config() ? &req.config() : nullptr);
  log::Entry()
      .With("function", "Publish")
      .With("length", metrics.size())
      .Debug("Metrics will be sent to nuvalto");
  // An error returned by the plugin leaves the status OK and travels as text; an exception reaches
  // ServeOffThread and fails the call.
  if (auto r = plugin_->Publish(std::move(metrics), std::move(cfg)); !r) {
    reply->set_error(r.error().Text());
  }
  return ::grpc::Status::OK;
}

::grpc::Status PublisherProxy::PublishAsStream(::grpc::ServerContext* ctx,
                                               ::grpc::ServerReader<rpc::PubProcArg>* reader,
                                               rpc::ErrReply* reply) {
  auto call = common_->Track();
  if (!call) return PluginProxy::Stopping();
  const log::Entry lg = log::Entry().With("function", "PublishAsStream");
  std::vector<Metric> metrics;
  // Each chunk is read onto an arena and converted as it comes. Two arenas take turns, so the
  // last chunk read is still there when the stream ends: the publish takes its configuration,
  // read once then rather than for every chunk.
  google::protobuf::Arena arenas[2] = {
      google::protobuf::Arena(zelk::grpc::common::BatchArenaOptions()),
      google::protobuf::Arena(zelk::grpc::common::BatchArenaOptions())};
  const rpc::PubProcArg* last = nullptr;
  // For three chunks the reads use arenas 0, 1 and 0, and the read that finds the end resets arena
  // 1, so `last` on arena 0 stays intact.
  for (size_t turn = 0;; turn ^= 1) {
    arenas[turn].Reset();
    auto* chunk = google::protobuf::Arena::CreateMessage<rpc::PubProcArg>(&arenas[turn]);
    if (!reader->Read(chunk)) break;
    if (lg.Enabled(log::Level::kDebug)) {
      lg.With("length", chunk->metrics_size()).Debug("Metrics chunk received from Zelk");
    }
    for (const rpc::Metric& m : chunk->metrics()) metrics.push_back(FromProtoMetric(m));
    last = chunk;
  }
  // A read ends either at the regular end of the stream or because the call was cancelled.
  if (ctx->IsCancelled()) {
    // What was gathered is dropped, so a cancelled stream does not publish part of a batch.
    return ::grpc::Status(::grpc::StatusCode::UNKNOWN,
                          "failure when reading from stream: context canceled");
  }
  // Covers a stream without chunks, where `last` is null, and one whose chunks held no metrics.
  // Past this point a chunk has been read, so `last` can be used.
  if (metrics.empty()) {
    lg.Info("Nothing to publish, request will be ignored.");
    return ::grpc::Status::OK;
  }
  lg.With("length", metrics.size()).Debug("Metrics will be published");
  Config cfg = FromProtoConfig(last->has_config() ? &last->config() : nullptr);
  if (auto r = plugin_->Publish(std::move(metrics), std::move(cfg)); !r) {
    reply->set_error(r.error().Text());
  }
  return ::grpc::Status::OK;
}

}  // namespace zelk::plugin_lib::v1::plugin
