// The controller client of a plugin of API v2: liveness (Ping) and termination (Kill) through
// the protocol's Controller service, each call traced and limited to the client's time-out.
//
//   Controller controller(conn, kDefaultCallTimeout);
//   if (auto r = controller.Ping(); !r) ...;
//   controller.Kill();   // a plugin that is already gone counts as killed; the connection is
//   closed
#pragma once

#include <chrono>
#include <memory>

#include "control/v2/plugin/communication/communication.h"
#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::control::v2::plugin::communication::grpc {

// The time limit of every call the daemon makes to a plugin of API v2.
inline constexpr std::chrono::seconds kDefaultCallTimeout{50};

class Controller final : public communication::Controller {
 public:
  // A controller without a connection (what a client set holds before its first Setup): Ping
  // and Kill fail with "No controller".
  Controller() = default;
  Controller(std::shared_ptr<ClientConn> conn, std::chrono::nanoseconds timeout);

  // Sends an empty ping; the call's error unchanged.
  Result<> Ping() override;
  // Sends the kill request, then closes the connection whatever the answer. A plugin that is
  // already gone (IsGone) counts as killed. A failed close is reported alone, or after the kill
  // error as "<kill error>, closing connection has also failed: <close error>".
  Result<> Kill() override;

 private:
  std::unique_ptr<plugin_lib::v2::pluginrpc::ControllerClient> controllerClient_;
  std::shared_ptr<ClientConn> conn_;
  std::chrono::nanoseconds timeout_{kDefaultCallTimeout};
};

}  // namespace zelk::control::v2::plugin::communication::grpc
