// A scripted plugin of API v2 for the daemon's protocol clients: every operation of the three
// services can be replaced by the test, and what the daemon sent (loads, publish chunks, task
// ids) is recorded. Served on 127.0.0.1 (serve.h), over an in-process channel, or by the program
// zelk-test-pluginrpc-fake.
//
//   auto plugin = std::make_shared<ScriptedPlugin>();
//   plugin->chunks = testing::pluginrpc::MakeChunks(250, 100);   // what Collect sends
//   plugin->on_collector_load = [](const rpc::LoadCollectorRequest&) -> Result<> {
//     return Fail(grpchan::StatusError(grpchan::Code::kInvalidArgument, "bad config"));
//   };
//   auto server = LoopbackServer::Start(plugin, {});
//
// Set the replacements before the plugin is served; the recordings may be read at any time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::testing::pluginrpcfake {

namespace rpc = plugin_lib::v2::pluginrpc;

class ScriptedPlugin final : public rpc::ControllerServer,
                             public rpc::CollectorServer,
                             public rpc::PublisherServer {
 public:
  using Ctx = pkg::sync::Context;

  // Replacements. Unset, Ping and Kill answer (Kill also closes `killed`), Collect sends
  // `chunks` in order, loads and unloads succeed, Info answers the task id, and Publish reads
  // every chunk and answers one warning "<n> metrics in <c> chunks".
  std::function<Result<>(const Ctx&)> on_ping;
  std::function<Result<>(const Ctx&)> on_kill;
  std::function<Result<>(const rpc::CollectRequest&, rpc::Collector_CollectServer&)> on_collect;
  std::function<Result<>(const rpc::LoadCollectorRequest&)> on_collector_load;
  std::function<Result<>(const rpc::UnloadCollectorRequest&)> on_collector_unload;
  std::function<rpc::Reply<rpc::InfoResponse>(const rpc::InfoRequest&)> on_info;
  std::function<Result<>(const rpc::LoadPublisherRequest&)> on_publisher_load;
  std::function<Result<>(const rpc::UnloadPublisherRequest&)> on_publisher_unload;
  std::function<Result<>(rpc::Publisher_PublishServer&)> on_publish;

  std::vector<rpc::CollectResponse> chunks;

  std::atomic<int> pings{0};
  std::atomic<int> kills{0};
  std::atomic<int> collects{0};
  // Closed by the first Kill.
  pkg::sync::Signal killed;

  // What arrived, in order.
  std::vector<rpc::LoadCollectorRequest> CollectorLoads() const;
  std::vector<std::string> CollectorUnloads() const;
  std::vector<rpc::LoadPublisherRequest> PublisherLoads() const;
  // The number of metrics of each publish request received.
  std::vector<int> PublishChunkSizes() const;
  // Every metric published, in order.
  std::vector<rpc::Metric> Published() const;

  rpc::Reply<rpc::KillResponse> Kill(const Ctx& ctx, const rpc::KillRequest& req) override;
  rpc::Reply<rpc::PingResponse> Ping(const Ctx& ctx, const rpc::PingRequest& req) override;
  Result<> Collect(const rpc::CollectRequest& req, rpc::Collector_CollectServer& stream) override;
  rpc::Reply<rpc::InfoResponse> Info(const Ctx& ctx, const rpc::InfoRequest& req) override;
  rpc::Reply<rpc::LoadCollectorResponse> Load(const Ctx& ctx,
                                              const rpc::LoadCollectorRequest& req) override;
  rpc::Reply<rpc::UnloadCollectorResponse> Unload(const Ctx& ctx,
                                                  const rpc::UnloadCollectorRequest& req) override;
  rpc::Reply<rpc::LoadPublisherResponse> Load(const Ctx& ctx,
                                              const rpc::LoadPublisherRequest& req) override;
  Result<> Publish(rpc::Publisher_PublishServer& stream) override;
  rpc::Reply<rpc::UnloadPublisherResponse> Unload(const Ctx& ctx,
                                                  const rpc::UnloadPublisherRequest& req) override;

 private:
  mutable std::mutex mu_;
  std::vector<rpc::LoadCollectorRequest> collector_loads_;
  std::vector<std::string> collector_unloads_;
  std::vector<rpc::LoadPublisherRequest> publisher_loads_;
  std::vector<int> publish_chunk_sizes_;
  std::vector<rpc::Metric> published_;
};

// A warning message of the protocol with a timestamp.
rpc::Warning MakeWarning(std::string message, int64_t sec, int64_t nsec = 0);

}  // namespace zelk::testing::pluginrpcfake
