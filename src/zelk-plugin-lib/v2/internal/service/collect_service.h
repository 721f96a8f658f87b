// The collect service: plugin protocol v2's "pluginrpc.Collector" for collector and
// streaming-collector plugins. Every call goes to the collector context manager through its
// CollectorProxy; the chunks of a collect go back converted to protocol metrics, in reply messages
// of at most `collectChunkSize` metrics each, followed by one message with the chunk's warnings.
//
//   auto service = NewCollectService(ctx, manager, options.CollectChunkSize);
//   pluginrpc::RegisterHandlerCollector(registry, service);   // a gRPC server or the channel
//
// The service keeps no task state. A collect whose caller has gone (its call context ended or a
// send failed) stops reading, which ends the request in the context manager.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/service/proxy.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugin_lib::v2::internal::service {

// The number of metrics per reply message when none is given.
inline constexpr uint64_t kDefaultCollectChunkSize = 100;

// `ctx` carries the logger (plugins::common::WithLogger). A chunk size of 0 means the default.
std::shared_ptr<pluginrpc::CollectorServer> NewCollectService(const pkg::sync::Context& ctx,
                                                              std::shared_ptr<CollectorProxy> proxy,
                                                              uint64_t collectChunkSize);

}  // namespace zelk::plugin_lib::v2::internal::service
