#include "plugins/zelk-plugin-collector-cri/cri/call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "grpc/common/rpc_error.h"

namespace zelk::plugins::cri::cri {

void BindDeadline(::grpc::ClientContext& call, const pkg::sync::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (ctx.IsDone()) {
    call.set_deadline(std::chrono::system_clock::now());
  } else if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

Error CallError(const ::grpc::Status& status) { return grpc::common::RPCError(status); }

}  // namespace zelk::plugins::cri::cri
