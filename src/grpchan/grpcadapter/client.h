// The grpchan::Channel contract over a gRPC client connection, so that the same typed stubs run
// over TCP as over the in-process channel.
//
//   auto conn = pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", port, nullptr);
//   auto controller = pluginrpc::NewControllerChannelClient(grpcadapter::NewClientConn(*conn));
//
// The call's context gives the deadline and cancellation (ended calls read "context canceled" or
// "context deadline exceeded", as on the in-process channel), its outgoing metadata goes as the
// call's headers, and the call options receive the response headers, trailers and the peer.
// Messages are encoded with their own types on the wire.
#pragma once

#include <memory>

#include "grpchan/channel.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace zelk::grpchan::grpcadapter {

// `secure` tells whether the connection runs TLS: per-call credentials that require transport
// security are refused on a plaintext connection.
std::shared_ptr<Channel> NewClientConn(std::shared_ptr<::grpc::Channel> conn, bool secure = false);

}  // namespace zelk::grpchan::grpcadapter
