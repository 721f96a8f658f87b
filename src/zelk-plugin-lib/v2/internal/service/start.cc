#include "zelk-plugin-lib/v2/internal/service/start.h"

#include <utility>

#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/service/collect_service.h"
#include "zelk-plugin-lib/v2/internal/service/publish_service.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

// A registration that fails leaves the plugin without its service: it ends as after any major
// error, before serving.
bool Registered(const pkg::sync::Context& ctx, const Result<>& r) {
  if (r) return true;
  plugins::common::WithCtx(ctx)
      .With("layer", "lib")
      .With("module", "plugin-rpc")
      .WithError(r.error())
      .Error("Major error occurred - plugin will be shut down");
  return false;
}

}  // namespace

void StartCollectorGRPC(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
                        std::shared_ptr<CollectorProxy> proxy, Listener* listener,
                        std::chrono::nanoseconds pingTimeout, uint64_t maxMissedPings,
                        uint64_t chunkSize) {
  auto collect = NewCollectService(ctx, std::move(proxy), chunkSize);
  if (!Registered(ctx, pluginrpc::RegisterHandlerCollector(*server, std::move(collect)))) {
    shutdownPlugin(ctx, server);
    return;
  }
  startGRPC(ctx, server, listener, pingTimeout, maxMissedPings);
}

void StartPublisherGRPC(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
                        std::shared_ptr<PublisherProxy> proxy, Listener* listener,
                        std::chrono::nanoseconds pingTimeout, uint64_t maxMissedPings) {
  auto publish = NewPublishingService(ctx, std::move(proxy));
  if (!Registered(ctx, pluginrpc::RegisterHandlerPublisher(*server, std::move(publish)))) {
    shutdownPlugin(ctx, server);
    return;
  }
  startGRPC(ctx, server, listener, pingTimeout, maxMissedPings);
}

}  // namespace zelk::plugin_lib::v2::internal::service
