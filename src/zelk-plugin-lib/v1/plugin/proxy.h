// The service proxies: they serve one service of plugin protocol v1 for plugin code, converting
// messages to the plugin data model and back and deciding how failures reach the daemon.
//
// PluginProxy is the part every service shares: Ping, Kill, GetConfigPolicy, the halt signal and
// the heartbeat watch that halts a plugin whose daemon stopped pinging.
//
// The calls that carry a batch of metrics (CollectMetrics, Process, Publish) are served through
// the framework's callback interface: their request and reply live on one arena per call, so a
// batch is made and freed in a few large blocks instead of a dozen allocations per metric. The
// plugin's code may block, so it never runs on the framework's callback threads: each such call
// is handed to a thread of the handler pool, which finishes the call when the plugin returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "grpc/common/batch_arena.h"
#include "pkg/chrono/clock.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace zelk::plugin_lib::v1::plugin {

class PluginProxy {
 public:
  // One running call, from its start to its answer; the stop waits for all of them.
  class CallGuard {
   public:
    explicit CallGuard(PluginProxy* owner) : owner_(owner) {}
    CallGuard(CallGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    CallGuard& operator=(CallGuard&&) = delete;
    ~CallGuard();

   private:
    PluginProxy* owner_;
  };

  explicit PluginProxy(std::shared_ptr<Plugin> plugin,
                       std::chrono::nanoseconds ping_timeout = kDefaultPingTimeout,
                       pkg::chrono::Clock* clock = &pkg::chrono::SystemClock());

  ::grpc::Status Ping(rpc::ErrReply* reply);
  // Gives the halt signal and waits until WaitForHalt has taken it; once the plugin is halting,
  // answers at once.
  ::grpc::Status Kill(rpc::ErrReply* reply);
  ::grpc::Status GetConfigPolicy(rpc::GetConfigPolicyReply* reply);

  // Checks every ping timeout whether the last ping is older than that; after kPingTimeoutLimit
  // such checks in a row, gives the halt signal and returns. Returns early when `stop` is asked.
  void HeartbeatWatch(std::stop_token stop);
  // Blocks until the halt signal: the first Kill, or the heartbeat watch giving up.
  void WaitForHalt();

  std::chrono::nanoseconds ping_timeout() const { return ping_timeout_; }

  // Counts a call that starts; nothing once the stop has begun (the call is then refused with
  // Stopping()), unless `always`.
  std::optional<CallGuard> Track(bool always = false);
  // From now on new calls are refused.
  void BeginStop();
  // Waits until no call runs; false when `deadline` came first.
  bool WaitForCalls(std::chrono::steady_clock::time_point deadline);
  // The status of a call refused during the stop.
  static ::grpc::Status Stopping();

 private:
  struct Halt {};

  std::shared_ptr<Plugin> plugin_;
  const std::chrono::nanoseconds ping_timeout_;
  pkg::chrono::Clock* clock_;
  // No buffer: Kill hands its signal to WaitForHalt; the heartbeat closes it.
  pkg::sync::Channel<Halt> halt_{0};
  // Closed once WaitForHalt has returned, so later Kill calls never wait.
  pkg::sync::Signal halted_;
  std::shared_mutex last_ping_mu_;
  pkg::chrono::TimePoint last_ping_{};

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  int running_calls_ = 0;
  bool stopping_ = false;
};

// The status of a failed plugin operation: UNKNOWN with the error's text.
::grpc::Status PluginError(const Error& err);

// Runs `serve` (which calls plugin code) on a thread of the handler pool and finishes the call
// with its status; the call is counted by `guard` until its status has been handed over. An
// exception escaping `serve` fails the call with UNKNOWN, as the synchronous server does. Without
// a guard (the plugin is stopping) the call is refused at once.
//
//   return ServeOffThread(ctx, common_->Track(), [=] { return Serve(*req, reply); });
::grpc::ServerUnaryReactor* ServeOffThread(::grpc::CallbackServerContext* ctx,
                                           std::optional<PluginProxy::CallGuard> guard,
                                           std::move_only_function<::grpc::Status()> serve);

// A plugin type's service whose Ping, Kill and GetConfigPolicy are the common part's.
template <typename Service>
class ServiceWithCommonCalls : public Service {
 public:
  explicit ServiceWithCommonCalls(std::shared_ptr<PluginProxy> common)
      : common_(std::move(common)) {}

  ::grpc::Status Ping(::grpc::ServerContext*, const rpc::Empty*, rpc::ErrReply* reply) override {
    return common_->Ping(reply);
  }
  ::grpc::Status Kill(::grpc::ServerContext*, const rpc::KillArg*, rpc::ErrReply* reply) override {
    return common_->Kill(reply);
  }
  ::grpc::Status GetConfigPolicy(::grpc::ServerContext*, const rpc::Empty*,
                                 rpc::GetConfigPolicyReply* reply) override {
    return common_->GetConfigPolicy(reply);
  }

 protected:
  std::shared_ptr<PluginProxy> common_;
};

class CollectorProxy final
    : public ServiceWithCommonCalls<
          rpc::Collector::WithCallbackMethod_CollectMetrics<rpc::Collector::Service>> {
 public:
  CollectorProxy(std::shared_ptr<PluginProxy> common, std::shared_ptr<Collector> plugin);

  ::grpc::ServerUnaryReactor* CollectMetrics(::grpc::CallbackServerContext* ctx,
                                             const rpc::MetricsArg* req,
                                             rpc::MetricsReply* reply) override;
  // Sends the collected metrics in chunks of kCollectChunkSize.
  ::grpc::Status CollectMetricsAsStream(::grpc::ServerContext* ctx, const rpc::MetricsArg* req,
                                        ::grpc::ServerWriter<rpc::MetricsReply>* writer) override;
  ::grpc::Status GetMetricTypes(::grpc::ServerContext* ctx, const rpc::GetMetricTypesArg* req,
                                rpc::MetricsReply* reply) override;

  static constexpr int kCollectChunkSize = 100;

 private:
  ::grpc::Status Collect(const rpc::MetricsArg& req, rpc::MetricsReply* reply);

  std::shared_ptr<Collector> plugin_;
  zelk::grpc::common::ArenaMessages<rpc::MetricsArg, rpc::MetricsReply> messages_;
};

class ProcessorProxy final
    : public ServiceWithCommonCalls<
          rpc::Processor::WithCallbackMethod_Process<rpc::Processor::Service>> {
 public:
  ProcessorProxy(std::shared_ptr<PluginProxy> common, std::shared_ptr<Processor> plugin);

  ::grpc::ServerUnaryReactor* Process(::grpc::CallbackServerContext* ctx,
                                      const rpc::PubProcArg* req,
                                      rpc::MetricsReply* reply) override;

 private:
  ::grpc::Status Serve(const rpc::PubProcArg& req, rpc::MetricsReply* reply);

  std::shared_ptr<Processor> plugin_;
  zelk::grpc::common::ArenaMessages<rpc::PubProcArg, rpc::MetricsReply> messages_;
};

class PublisherProxy final
    : public ServiceWithCommonCalls<
          rpc::Publisher::WithCallbackMethod_Publish<rpc::Publisher::Service>> {
 public:
  PublisherProxy(std::shared_ptr<PluginProxy> common, std::shared_ptr<Publisher> plugin);

  // A failure of the plugin is the reply's error text; the call itself succeeds.
  ::grpc::ServerUnaryReactor* Publish(::grpc::CallbackServerContext* ctx,
                                      const rpc::PubProcArg* req, rpc::ErrReply* reply) override;
  // Gathers every chunk of the stream and publishes them once, with the last chunk's
  // configuration.
  ::grpc::Status PublishAsStream(::grpc::ServerContext* ctx,
                                 ::grpc::ServerReader<rpc::PubProcArg>* reader,
                                 rpc::ErrReply* reply) override;

 private:
  ::grpc::Status Serve(const rpc::PubProcArg& req, rpc::ErrReply* reply);

  std::shared_ptr<Publisher> plugin_;
  zelk::grpc::common::ArenaMessages<rpc::PubProcArg, rpc::ErrReply> messages_;
};

}  // namespace zelk::plugin_lib::v1::plugin
