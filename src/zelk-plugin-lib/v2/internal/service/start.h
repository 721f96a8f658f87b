// Serving a plugin's context manager: the collect or publishing service registered on the plugin
// server, then the serving step of server.h (control service, first error, bounded stop).
//
//   StartCollectorGRPC(ctx, server, manager, listener, 6s, 3, 100);   // returns after Kill
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/service/listener.h"
#include "zelk-plugin-lib/v2/internal/service/proxy.h"
#include "zelk-plugin-lib/v2/internal/service/server.h"

namespace zelk::plugin_lib::v2::internal::service {

// Registers the collect service of `proxy` (replies of at most `chunkSize` metrics) under
// "pluginrpc.Collector" and serves until the plugin has to end.
void StartCollectorGRPC(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
                        std::shared_ptr<CollectorProxy> proxy, Listener* listener,
                        std::chrono::nanoseconds pingTimeout, uint64_t maxMissedPings,
                        uint64_t chunkSize);

// Registers the publishing service of `proxy` under "pluginrpc.Publisher" and serves until the
// plugin has to end.
void StartPublisherGRPC(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
                        std::shared_ptr<PublisherProxy> proxy, Listener* listener,
                        std::chrono::nanoseconds pingTimeout, uint64_t maxMissedPings);

}  // namespace zelk::plugin_lib::v2::internal::service
