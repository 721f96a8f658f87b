// The runtime service of the container runtime interface, versions v1 and v1alpha2, as the
// collector's CRIWrapper over one connection.
//
//   std::shared_ptr<api::CRIWrapper> cri = NewClientV1(channel);
//   auto version = cri->Version(ctx);                      // the runtime's name and version
//   Result<std::string> stats = cri->ContainerStats(ctx, id);  // {"cpu":{...},"memory":{...}}
//
// Every call ends at the context's deadline; errors are the RPC framework's, unchanged, except
// "empty container stats" for a statistics reply without statistics. Close releases nothing: the
// connection belongs to whoever made it.
#pragma once

#include <memory>

#include "plugins/zelk-plugin-collector-cri/api/api.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace zelk::plugins::cri::cri {

std::shared_ptr<api::CRIWrapper> NewClientV1(std::shared_ptr<::grpc::Channel> conn);
std::shared_ptr<api::CRIWrapper> NewClientV1alpha2(std::shared_ptr<::grpc::Channel> conn);

// The name of a container state value: "CONTAINER_CREATED", "CONTAINER_RUNNING",
// "CONTAINER_EXITED", "CONTAINER_UNKNOWN".
std::string StateName(int state);

}  // namespace zelk::plugins::cri::cri
