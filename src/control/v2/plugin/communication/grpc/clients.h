// The data clients of plugin API v2 over the protocol: Collector for collectors, Streamer for
// streaming collectors (both speak the protocol's Collector service) and Publisher for
// publishers. Each turns one daemon operation into one protocol call with the client's time-out
// (50 s; for collect and publish it covers the whole stream, a stream has none), converts metrics
// (conversion.h) and traces the call (tracing.h). A client never fails because of one metric: a
// metric that does not convert is logged and left out.
//
//   Collector c(conn, kDefaultCallTimeout, nullptr);
//   c.Load("task-1", R"({"x":1})", {"/zelk/*"});
//   CollectResult r = c.Collect("task-1");
//
//   Publisher p(conn, kDefaultCallTimeout, nullptr);
//   auto warnings = p.Publish("task-1", metrics);   // requests of at most 100 metrics
//
// The clients remember no load parameters by themselves: callers store them after a successful
// Load and remove them after a successful Unload.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/v2/plugin/communication/base/reloadable.h"
#include "control/v2/plugin/communication/communication.h"
#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::control::v2::plugin::communication::grpc {

// The most metrics one publish request carries.
inline constexpr int kPublishChunkSize = 100;

class Collector final : public communication::Collector {
 public:
  // `previous`: the store whose remembered parameters the new client starts with, or null.
  Collector(std::shared_ptr<ClientConn> conn, std::chrono::nanoseconds timeout,
            const base::ReloadableCollector* previous);

  // Every metric and warning received in order; a failed receive keeps what came before and
  // gives "error when receiving part of GRPC collect response: <error>"; a stream that cannot be
  // opened gives "couldn't receive GRPC collect response from plugin: <error>".
  CollectResult Collect(const std::string& task_id) override;
  // "couldn't receive GRPC load response from plugin: <error>".
  Result<> Load(const std::string& task_id, const std::string& json_config,
                const std::vector<std::string>& selectors) override;
  // "couldn't receive GRPC unload response from plugin: <error>".
  Result<> Unload(const std::string& task_id) override;
  // The plugin's bytes unchanged; "couldn't receive GRPC info response from plugin: <error>".
  Result<std::string> Info(const std::string& task_id) override;

  void StoreLoadParameters(const std::string& task_id, std::string json_config,
                           std::vector<std::string> selectors) override {
    store_.StoreLoadParameters(task_id, std::move(json_config), std::move(selectors));
  }
  void RemoveLoadParameters(const std::string& task_id) override {
    store_.RemoveLoadParameters(task_id);
  }
  void ForEachLoadParameters(const CollectorLoadParamsFn& fn) const override {
    store_.ForEachLoadParameters(fn);
  }
  const base::ReloadableCollector& store() const { return store_; }

 private:
  base::ReloadableCollector store_;
  std::shared_ptr<plugin_lib::v2::pluginrpc::CollectorClient> collectorClient_;
  std::shared_ptr<ClientConn> conn_;
  std::chrono::nanoseconds timeout_;
};

class Streamer final : public communication::Streamer {
 public:
  Streamer(std::shared_ptr<ClientConn> conn, std::chrono::nanoseconds timeout,
           const base::ReloadableCollector* previous);
  // Ends every stream this client started that is still running.
  ~Streamer() override;

  // Opens the stream on a thread of its own and returns its three queues at once. Per response
  // the thread hands over one metric batch, then one warning batch (each waits for its
  // consumer); at the end one value on the error queue (none for the normal end, else the
  // receive or opening error unchanged), then the three queues close. The stream also ends when
  // its context is cancelled (cancelStreamFn of the latest stream, or this client going).
  Result<StreamQueues> Stream(const std::string& task_id) override;
  Result<> Load(const std::string& task_id, const std::string& json_config,
                const std::vector<std::string>& selectors) override;
  Result<> Unload(const std::string& task_id) override;
  Result<std::string> Info(const std::string& task_id) override;

  void StoreLoadParameters(const std::string& task_id, std::string json_config,
                           std::vector<std::string> selectors) override {
    store_.StoreLoadParameters(task_id, std::move(json_config), std::move(selectors));
  }
  void RemoveLoadParameters(const std::string& task_id) override {
    store_.RemoveLoadParameters(task_id);
  }
  void ForEachLoadParameters(const CollectorLoadParamsFn& fn) const override {
    store_.ForEachLoadParameters(fn);
  }
  const base::ReloadableCollector& store() const { return store_; }

  // Cancels the latest stream, which ends its thread.
  void cancelStreamFn();

 private:
  struct Streams;

  base::ReloadableCollector store_;
  std::shared_ptr<plugin_lib::v2::pluginrpc::CollectorClient> collectorClient_;
  std::shared_ptr<ClientConn> conn_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<Streams> streams_;
};

class Publisher final : public communication::Publisher {
 public:
  Publisher(std::shared_ptr<ClientConn> conn, std::chrono::nanoseconds timeout,
            const base::ReloadablePublisher* previous);

  // Sends the metrics that convert, in order, in requests of at most 100 (no empty request),
  // then closes the sending side and returns the warnings of the plugin's one answer. Errors of
  // opening, sending and the answer are returned unchanged; requests already sent stay sent.
  Result<Warnings> Publish(const std::string& task_id, const CoreMetrics& metrics) override;
  // As Publish, with no time limit; the call is cancelled when `until` ends.
  Result<Warnings> PublishUntil(const std::string& task_id, const CoreMetrics& metrics,
                                const pkg::sync::Context& until) override;
  Result<> Load(const std::string& task_id, const std::string& json_config) override;
  Result<> Unload(const std::string& task_id) override;
  Result<std::string> Info(const std::string& task_id) override;

  void StoreLoadParameters(const std::string& task_id, std::string json_config) override {
    store_.StoreLoadParameters(task_id, std::move(json_config));
  }
  void RemoveLoadParameters(const std::string& task_id) override {
    store_.RemoveLoadParameters(task_id);
  }
  void ForEachLoadParameters(const PublisherLoadParamsFn& fn) const override {
    store_.ForEachLoadParameters(fn);
  }
  const base::ReloadablePublisher& store() const { return store_; }

 private:
  Result<Warnings> publish(const std::string& task_id, const CoreMetrics& metrics,
                           const pkg::sync::Context& ctx);

 private:
  base::ReloadablePublisher store_;
  std::shared_ptr<plugin_lib::v2::pluginrpc::PublisherClient> publisherClient_;
  std::shared_ptr<ClientConn> conn_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace zelk::control::v2::plugin::communication::grpc
