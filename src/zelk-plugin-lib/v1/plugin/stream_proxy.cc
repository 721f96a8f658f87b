#include "zelk-plugin-lib/v1/plugin/stream_proxy.h"

#include <condition_variable>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "zelk-plugin-lib/v1/plugin/convert.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace log = pkg::log;
namespace sync = pkg::sync;

// One StreamMetrics call: the framework's reactor, turned into the blocking reads and writes the
// session's tasks use. Operations are started under ops_mu_ (so none starts after Finish), one
// read and one write at a time (read_mu_, write_mu_), and their completions are waited for under
// mu_; the framework's callbacks take only mu_.
class StreamCall final : public ::grpc::ServerBidiReactor<rpc::CollectArg, rpc::CollectReply>,
                         public StreamEndpoint {
 public:
  explicit StreamCall(sync::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  bool Read(rpc::CollectArg* msg) override {
    // The framework allows one read in flight per call.
    std::lock_guard one(read_mu_);
    {
      std::lock_guard ops(ops_mu_);
      if (finished_ || read_closed_) return false;
      {
        std::lock_guard lk(mu_);
        read_done_ = false;
      }
      StartRead(msg);
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return read_done_; });
    if (!read_ok_) read_closed_ = true;
    return read_ok_;
  }

  bool Write(const rpc::CollectReply& msg) override {
    // The send and the error tasks both write; the framework allows one write in flight per
    // call, so a write holds write_mu_ until its completion arrives.
    std::lock_guard one(write_mu_);
    {
      std::lock_guard ops(ops_mu_);
      if (finished_) return false;
      {
        std::lock_guard lk(mu_);
        write_done_ = false;
      }
      StartWrite(&msg);
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return write_done_; });
    return write_ok_;
  }

  void End(const ::grpc::Status& status) {
    std::lock_guard ops(ops_mu_);
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  // Keeps the call alive, and counted as running, until the framework is done with it.
  void Hold(std::shared_ptr<StreamCall> self, PluginProxy::CallGuard guard) {
    self_ = std::move(self);
    guard_.emplace(std::move(guard));
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lk(mu_);
    read_ok_ = ok;
    read_done_ = true;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    write_ok_ = ok;
    write_done_ = true;
    cv_.notify_all();
  }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    cancel_();
    guard_.reset();
    std::shared_ptr<StreamCall> keep = std::move(self_);
  }

 private:
  sync::CancelFunc cancel_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::mutex ops_mu_;
  bool finished_ = false;
  // Set by a failed read: the daemon's side is closed (only the receive task reads).
  bool read_closed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool read_done_ = false;
  bool read_ok_ = false;
  bool write_done_ = false;
  bool write_ok_ = false;
  std::shared_ptr<StreamCall> self_;
  std::optional<PluginProxy::CallGuard> guard_;
};

// Answers a stream that opens while the plugin stops.
class RefusedCall final : public ::grpc::ServerBidiReactor<rpc::CollectArg, rpc::CollectReply> {
 public:
  RefusedCall() { Finish(PluginProxy::Stopping()); }
  void OnDone() override { delete this; }
};

}  // namespace

StreamProxy::StreamProxy(std::shared_ptr<PluginProxy> common,
                         std::shared_ptr<StreamCollector> plugin, int64_t max_metrics_buffer,
                         std::chrono::nanoseconds max_collect_duration)
    : ServiceWithCommonCalls(std::move(common)), plugin_(std::move(plugin)) {
  settings_.max_metrics_buffer.store(max_metrics_buffer);
  settings_.max_collect_duration.store(max_collect_duration.count());
}

StreamProxy::~StreamProxy() {
  std::lock_guard lock(runners_mu_);
  runners_.clear();  // joins
}

::grpc::ServerBidiReactor<rpc::CollectArg, rpc::CollectReply>* StreamProxy::StreamMetrics(
    ::grpc::CallbackServerContext* ctx) {
  auto guard = common_->Track();
  if (!guard) return new RefusedCall();
  log::Entry().With("_block", "StreamMetrics").Debug("streaming started");
  std::vector<std::string> task_ids;
  const auto& metadata = ctx->client_metadata();
  for (auto [it, end] = metadata.equal_range("task-id"); it != end; ++it) {
    task_ids.emplace_back(it->second.data(), it->second.size());
  }
  std::string task_id = StreamTaskId(!metadata.empty(), task_ids);

  auto [call_ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto call = std::make_shared<StreamCall>(cancel);
  call->Hold(call, std::move(*guard));

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(runners_mu_);
  // Streams that have ended leave their threads here; take them away first.
  for (auto it = runners_.begin(); it != runners_.end();) {
    it = it->done->load() ? runners_.erase(it) : std::next(it);
  }
  std::jthread thread = pkg::recovery::Go(
      "stream", log::Entry().With("task-id", task_id),
      [this, call, call_ctx = call_ctx, cancel = cancel, task_id, done] {
        RunStreamSession(*plugin_, settings_, *call, call_ctx, cancel, task_id,
                         [&](const Result<void>& r) {
                           call->End(r ? ::grpc::Status::OK : PluginError(r.error()));
                         });
        done->store(true);
      });
  runners_.push_back(Runner{std::move(thread), done});
  return call.get();
}

::grpc::Status StreamProxy::GetMetricTypes(::grpc::ServerContext*,
                                           const rpc::GetMetricTypesArg* req,
                                           rpc::MetricsReply* reply) {
  auto call = common_->Track();
  if (!call) return PluginProxy::Stopping();
  auto metrics =
      plugin_->GetMetricTypes(FromProtoConfig(req->has_config() ? &req->config() : nullptr));
  if (!metrics) return PluginError(metrics.error());
  if (auto r = ConvertMetricsToProto(std::move(*metrics), reply->mutable_metrics()); !r) {
    return PluginError(r.error());
  }
  return ::grpc::Status::OK;
}

}  // namespace zelk::plugin_lib::v1::plugin
