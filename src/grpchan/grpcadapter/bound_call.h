// The gRPC context of one call made by a stub, bound to the caller's context: its deadline, and
// a watcher that cancels the call when the caller's context ends first.
#pragma once

#include <memory>

#include <grpcpp/client_context.h>

#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"

namespace zelk::grpchan::grpcadapter {

struct BoundCall {
  ::grpc::ClientContext cc;
  ::zelk::pkg::sync::Context ctx;
  // Closed when the call is over; ends the watcher.
  ::zelk::pkg::sync::Signal over;
  ~BoundCall() { over.Close(); }
};

// A call context for `ctx`: cancelled at once when `ctx` already ended. The watcher holds only a
// weak reference, so it ends with the call without keeping it.
std::shared_ptr<BoundCall> BindCall(const ::zelk::pkg::sync::Context& ctx);

}  // namespace zelk::grpchan::grpcadapter
