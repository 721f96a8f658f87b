// The current call's transport stream, which a handler reaches through its call context to set
// the response headers and trailers, whatever the transport.
//
//   Result<std::unique_ptr<PingResponse>> Ping(const sync::Context& ctx, const PingRequest&) {
//     grpchan::SetHeader(ctx, grpchan::Metadata{{"plugin", "mine"}});
//     ...
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "grpchan/metadata.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::grpchan {

class ServerTransportStream {
 public:
  virtual ~ServerTransportStream() = default;
  // The full method, "/<service>/<method>".
  virtual std::string_view Method() const = 0;
  // Joins `md` into the headers to send; "headers already sent" once they left.
  virtual Result<> SetHeader(const Metadata& md) = 0;
  // As SetHeader, then sends them (a unary call sends them when its handler returns).
  virtual Result<> SendHeader(const Metadata& md) = 0;
  // Joins `md` into the trailers; "trailers already sent" once the call finished.
  virtual Result<> SetTrailer(const Metadata& md) = 0;
};

pkg::sync::Context NewContextWithServerTransportStream(
    const pkg::sync::Context& ctx, std::shared_ptr<ServerTransportStream> stream);
ServerTransportStream* ServerTransportStreamFromContext(const pkg::sync::Context& ctx);

// The helpers handlers call. Empty metadata does nothing; a context of no call fails with
// Internal (13) "grpc: failed to fetch the stream from the context".
Result<> SetHeader(const pkg::sync::Context& ctx, const Metadata& md);
Result<> SendHeader(const pkg::sync::Context& ctx, const Metadata& md);
Result<> SetTrailer(const pkg::sync::Context& ctx, const Metadata& md);
// The full method of the current call; std::nullopt outside a call.
std::optional<std::string_view> Method(const pkg::sync::Context& ctx);

}  // namespace zelk::grpchan
