#include "grpchan/transport_stream.h"

#include <utility>

#include "grpchan/status.h"

namespace zelk::grpchan {

namespace {

namespace sync = pkg::sync;

const sync::ContextKey<std::shared_ptr<ServerTransportStream>> kStreamKey{
    "grpchan-server-transport-stream"};

Error NoStream() {
  return StatusError(Code::kInternal, "grpc: failed to fetch the stream from the context");
}

}  // namespace

sync::Context NewContextWithServerTransportStream(const sync::Context& ctx,
                                                  std::shared_ptr<ServerTransportStream> stream) {
  return sync::WithValue(ctx, kStreamKey, std::move(stream));
}

ServerTransportStream* ServerTransportStreamFromContext(const sync::Context& ctx) {
  const auto* stream = ctx.Value(kStreamKey);
  return stream != nullptr ? stream->get() : nullptr;
}

Result<> SetHeader(const sync::Context& ctx, const Metadata& md) {
  if (md.empty()) return {};
  ServerTransportStream* stream = ServerTransportStreamFromContext(ctx);
  if (stream == nullptr) return Fail(NoStream());
  return stream->SetHeader(md);
}

Result<> SendHeader(const sync::Context& ctx, const Metadata& md) {
  ServerTransportStream* stream = ServerTransportStreamFromContext(ctx);
  if (stream == nullptr) return Fail(NoStream());
  return stream->SendHeader(md);
}

Result<> SetTrailer(const sync::Context& ctx, const Metadata& md) {
  if (md.empty()) return {};
  ServerTransportStream* stream = ServerTransportStreamFromContext(ctx);
  if (stream == nullptr) return Fail(NoStream());
  return stream->SetTrailer(md);
}

std::optional<std::string_view> Method(const sync::Context& ctx) {
  ServerTransportStream* stream = ServerTransportStreamFromContext(ctx);
  if (stream == nullptr) return std::nullopt;
  return stream->Method();
}

}  // namespace zelk::grpchan
