/*
 * Carries a caller's context over to one RPC as its deadline and metadata, and turns the RPC's
 * outcome into the collector's errors.
 */
#include "plugins/zelk-plugin-collector-cri/cri/call.h"

#include "grpc/common/rpc_error.h"

namespace zelk::plugins::cri::cri {

namespace {
// The metadata that puts a call under one of containerd's namespaces.
constexpr const char* kNamespaceHeader = "containerd-namespace";
}  // namespace

bool Prepare(::grpc::ClientContext& call, const pkg::sync::Context& ctx, const std::string& ns) {
  if (!ns.empty()) call.AddMetadata(kNamespaceHeader, ns);
  if (ctx.IsDone()) return false;
  if (auto deadline = ctx.Deadline()) {
    // The context's deadline is on the steady clock and the RPC's on the system clock, so the time
    // left is carried over: 3 s left becomes system time plus 3 s.
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  return true;
}

::grpc::Status Expired() {
  return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

Error CallError(const ::grpc::Status& status) { return grpc::common::RPCError(status); }

}  // namespace zelk::plugins::cri::cri
