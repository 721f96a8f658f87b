/*
 * Sends Ping and Kill to a plugin over a shared connection, each call under its own timeout and
 * trace. Kill then closes the connection whatever the plugin answered. A controller that has no
 * client refuses both calls before touching the connection.
 */
#include "control/v2/plugin/communication/grpc/controller.h"

#include <utility>

#include <fmt/core.h>

#include "control/v2/plugin/communication/grpc/tracing.h"

namespace zelk::control::v2::plugin::communication::grpc {

namespace sync = pkg::sync;
namespace rpc = plugin_lib::v2::pluginrpc;

// The client takes a copy of conn before conn_ takes the original by move, which holds only while
// controllerClient_ is declared first.
Controller::Controller(std::shared_ptr<ClientConn> conn, std::chrono::nanoseconds timeout)
    : controllerClient_(rpc::NewControllerChannelClient(conn)),
      conn_(std::move(conn)),
      timeout_(timeout) {}

Result<> Controller::Ping() {
  if (!controllerClient_) return Fail("No controller");
  CallTrace trace("Ping", *conn_);
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), timeout_);
  auto r = controllerClient_->Ping(ctx, rpc::PingRequest(), {});
  cancel();
  if (!r) {
    trace.SetError(r.error());
    return Fail(r.error());
  }
  if (trace.active()) trace.SetResponse(r->ShortDebugString());
  return {};
}

Result<> Controller::Kill() {
  if (!controllerClient_) return Fail("No controller");
  Result<> killed;
  {
    CallTrace trace("Kill", *conn_);
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), timeout_);
    auto r = controllerClient_->Kill(ctx, rpc::KillRequest(), {});
    cancel();
    if (!r) {
      trace.SetError(r.error());
      // A plugin that is already gone counts as killed, so killed stays a success.
      if (!IsGone(r.error())) killed = Fail(r.error());
    } else if (trace.active()) {
      trace.SetResponse(r->ShortDebugString());
    }
  }
  Result<> closed = conn_->Close();
  if (!closed) {
    if (killed) return closed;
    // With both steps failed, the text names both errors and the wrapped cause is the plugin's.
    return Fail(Error::Wrap(fmt::format("{}, closing connection has also failed: {}",
                                        killed.error().Text(), closed.error().Text()),
                            killed.error()));
  }
  return killed;
}

}  // namespace zelk::control::v2::plugin::communication::grpc
