// A v2 plugin for tests of the protocol's transports: it serves the three services with behaviour
// a test can replace operation by operation, and the in-process start order of a compiled-in
// plugin. No gRPC library: suites that use it can run under ThreadSanitizer.
//
//   auto plugin = std::make_shared<FakePlugin>();
//   plugin->chunks = MakeChunks(300, 100);                     // what Collect sends
//   plugin->on_ping = [](const sync::Context& ctx) { ... };     // replace one operation
//   PluginChannel f;                                            // a channel, the three clients
//   f.Register();                                               // serve f.plugin on f.ch
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "grpchan/inprocgrpc/channel.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::testing::pluginrpc {

namespace rpc = plugin_lib::v2::pluginrpc;

class FakePlugin final : public rpc::ControllerServer,
                         public rpc::CollectorServer,
                         public rpc::PublisherServer {
 public:
  using Ctx = pkg::sync::Context;

  // Replacements; when unset the operation answers an empty response (Info: the task id as
  // info; Collect: `chunks` in order; Publish: every chunk read, then one response whose one
  // warning reads "<n> metrics in <c> chunks").
  std::function<rpc::Reply<rpc::PingResponse>(const Ctx&, const rpc::PingRequest&)> on_ping;
  std::function<rpc::Reply<rpc::KillResponse>(const Ctx&, const rpc::KillRequest&)> on_kill;
  std::function<Result<>(const rpc::CollectRequest&, rpc::Collector_CollectServer&)> on_collect;
  std::function<Result<>(rpc::Publisher_PublishServer&)> on_publish;
  std::function<rpc::Reply<rpc::InfoResponse>(const Ctx&, const rpc::InfoRequest&)> on_info;

  std::vector<rpc::CollectResponse> chunks;
  // Whether its collect and publish streams take objects beside the messages (in process only).
  bool takes_local = false;

  std::atomic<int> pings{0};
  std::atomic<int> collects{0};

  bool TakesLocalRecords() const override { return takes_local; }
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
};

// One metric of the benchmark's shape: 5 namespace elements (the fourth dynamic), a double
// value, 3 tags, a timestamp, unit and description.
rpc::Metric MakeMetric(int i);
// `total` metrics in chunks of at most `per_chunk`.
std::vector<rpc::CollectResponse> MakeChunks(int total, int per_chunk);

// A FakePlugin served over one in-process channel, with the three clients the daemon would hold.
struct PluginChannel {
  std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
  std::shared_ptr<grpchan::inprocgrpc::Channel> ch =
      std::make_shared<grpchan::inprocgrpc::Channel>();
  std::unique_ptr<rpc::ControllerClient> controller = rpc::NewControllerChannelClient(ch);
  std::unique_ptr<rpc::CollectorClient> collector = rpc::NewCollectorChannelClient(ch);
  std::unique_ptr<rpc::PublisherClient> publisher = rpc::NewPublisherChannelClient(ch);

  // Serves the plugin's controller and collector services on the channel (a failed registration
  // fails the running test).
  PluginChannel& RegisterControllerAndCollector();
  // Serves all three of the plugin's services on the channel.
  PluginChannel& Register();
};

// The in-process start of a compiled-in plugin, in the library's order: announce 2 services on a
// new channel, send the handshake line on `handshake` and close it, send the channel on
// `channels`, then (after `before_register`, when given, returns) register the collector or
// publisher service and then the controller. Runs on the calling thread.
void StartInProcess(std::shared_ptr<FakePlugin> plugin, bool publisher, std::string handshake,
                    pkg::sync::Channel<std::string> handshake_queue,
                    pkg::sync::Channel<std::shared_ptr<grpchan::inprocgrpc::Channel>> channels,
                    const std::function<void()>& before_register = {});

}  // namespace zelk::testing::pluginrpc
