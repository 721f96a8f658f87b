// What every runtime call shares: the deadline of the caller's context on the RPC, and the
// failure text of the RPC framework ("rpc error: code = DeadlineExceeded desc = ...").
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace grpc {
class ClientContext;
class Status;
}  // namespace grpc

namespace zelk::plugins::cri::cri {

// Gives the call the context's deadline; a context that has already ended makes the call fail
// at once.
void BindDeadline(::grpc::ClientContext& call, const pkg::sync::Context& ctx);

Error CallError(const ::grpc::Status& status);

}  // namespace zelk::plugins::cri::cri
