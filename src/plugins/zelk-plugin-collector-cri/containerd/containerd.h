// containerd's task statistics beside a CRI runtime service on the same connection.
//
//   Result<std::shared_ptr<api::CRIWrapper>> ctd = NewClient(channel, cri);
//   Result<std::string> stats = (*ctd)->ContainerStats(ctx, id);
//   // the CRI statistics' members (attributes, cpu, memory, writable_layer) over containerd's
//   // document of the container's cgroup (pids, blkio, hugetlb, ... or io, memory_events, ...)
//
// The version, the container list and the statuses are the CRI wrapper's; Version asks
// containerd's version service first, so it fails where containerd does not answer. A container
// that no namespace holds, or whose task is gone (created, exited), gets the CRI statistics
// alone. Close lets go of containerd's services on the connection, which closes when the last
// holder (the client, dropping this wrapper) lets go too; later statistics and version calls fail
// as on a closing connection.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-cri/api/api.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace zelk::plugins::cri::containerd {

// Fails with "failed to create containerd client: ..." without a CRI wrapper to serve beside.
Result<std::shared_ptr<api::CRIWrapper>> NewClient(std::shared_ptr<::grpc::Channel> conn,
                                                   std::shared_ptr<api::CRIWrapper> cri);

// Asks containerd's version service alone: whether the endpoint speaks containerd's API.
Result<void> CheckVersion(const std::shared_ptr<::grpc::Channel>& conn,
                          const pkg::sync::Context& ctx);

}  // namespace zelk::plugins::cri::containerd
