#include "pkg/rpcutil/rpcutil.h"

#include <exception>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace zelk::pkg::rpcutil {

Result<std::shared_ptr<::grpc::Channel>> GetClientConnectionWithCreds(
    std::string_view host, int port, std::shared_ptr<::grpc::ChannelCredentials> creds) {
  const std::string target = fmt::format("{}:{}", host, port);
  if (creds == nullptr) creds = ::grpc::InsecureChannelCredentials();
  ::grpc::ChannelArguments args;
  // The dial time-out bounds how long one attempt to establish the connection may take; it never
  // makes channel creation wait. gRPC C++ has no per-dial deadline for a lazy channel: the
  // closest setting is the minimum connect time-out of each attempt, which this argument sets
  // (its default is 20 s). Calls still fail earlier when their own deadline passes.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kDialTimeoutMs);
  try {
    return ::grpc::CreateCustomChannel(target, creds, args);
  } catch (const std::exception& e) {
    return Failf("unable to create client connection to {}: {}", target, e.what());
  }
}

}  // namespace zelk::pkg::rpcutil
