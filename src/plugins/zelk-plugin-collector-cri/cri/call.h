// What every runtime call shares: the deadline of the caller's context on the RPC, the
// containerd namespace it runs in, and the failure text of the RPC framework ("rpc error: code =
// DeadlineExceeded desc = ...").
//
//   ::grpc::Status st = Invoke(ctx, [&](::grpc::ClientContext* call) {
//     return stub->Version(call, request, &reply);
//   });
//   if (!st.ok()) return Fail(CallError(st));
#pragma once

#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::plugins::cri::cri {

// Gives the call the context's deadline and, unless `ns` is empty, the containerd namespace.
// False when the context has already ended or its deadline passed.
bool Prepare(::grpc::ClientContext& call, const pkg::sync::Context& ctx, const std::string& ns);

// The framework's answer to a call whose deadline has passed.
::grpc::Status Expired();

// Runs `rpc` with a prepared call; a context that has ended fails at once, and no call leaves.
template <typename F>
::grpc::Status Invoke(const pkg::sync::Context& ctx, F&& rpc, const std::string& ns = {}) {
  ::grpc::ClientContext call;
  if (!Prepare(call, ctx, ns)) return Expired();
  return rpc(&call);
}

Error CallError(const ::grpc::Status& status);

}  // namespace zelk::plugins::cri::cri
