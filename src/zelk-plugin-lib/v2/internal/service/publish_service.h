// The publishing service: plugin protocol v2's "pluginrpc.Publisher" for publisher plugins. The
// daemon sends the metrics of one publish as several request messages; the service gathers them
// all, converts them and hands them to the publisher context manager through its PublisherProxy as
// one publish, then answers with the warnings the publish produced.
//
//   auto service = NewPublishingService(ctx, manager);
//   pluginrpc::RegisterHandlerPublisher(registry, service);   // a gRPC server or the channel
//
// A metric that does not convert is left out with an error entry; a stream that breaks publishes
// nothing; the plugin's error is the call's error (a failed call carries no response, so the
// warnings of a failed publish do not reach the caller on either transport).
#pragma once

#include <memory>

#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/service/proxy.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugin_lib::v2::internal::service {

// `ctx` carries the logger (plugins::common::WithLogger).
std::shared_ptr<pluginrpc::PublisherServer> NewPublishingService(
    const pkg::sync::Context& ctx, std::shared_ptr<PublisherProxy> proxy);

}  // namespace zelk::plugin_lib::v2::internal::service
