// The one way the daemon opens an RPC client connection to a host and port.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace zelk::pkg::rpcutil {

// Initial connect time-out of every connection made here.
inline constexpr int kDialTimeoutMs = 2000;

// Opens a connection to "<host>:<port>" (written as given; no brackets are added around a
// host). `creds` null means plaintext. The connection is lazy: nothing is contacted here, so a
// server that is down shows up as the failure of the first call, under that call's deadline.
Result<std::shared_ptr<::grpc::Channel>> GetClientConnectionWithCreds(
    std::string_view host, int port, std::shared_ptr<::grpc::ChannelCredentials> creds);

}  // namespace zelk::pkg::rpcutil
