// The client set of one plugin instance of API v2: the controller and, by plugin type, one data
// client, all over one connection, together with the instance's state. A plugin kind sets it up
// once its plugin has started and answered; a restart closes the connection and sets the same
// set up again, and the new data client starts with the remembered load parameters of the old.
//
//   Plugin clients;                                     // state initialized, no clients
//   clients.Setup(PluginType::kCollector, conn);        // state running
//   clients.Controller()->Ping();
//   clients.Collector()->Collect(task_id);
//   clients.Close();                                     // restart: Close, then Setup again
//
// Clients, connection and state are swapped whole under a short lock, so actions may read the set
// while a start replaces it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "control/v2/plugin/communication/communication.h"
#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "control/v2/plugin/communication/grpc/clients.h"
#include "control/v2/plugin/communication/grpc/controller.h"
#include "control/v2/plugin/data/plugin_base.h"
#include "core/plugin/types.h"

namespace zelk::control::v2::plugin::communication::grpc {

class Plugin {
 public:
  // `timeout`: the limit of every call of the clients Setup makes.
  explicit Plugin(std::chrono::nanoseconds timeout = kDefaultCallTimeout);

  // Keeps `conn` (also when the type is refused), makes the data client of `type` (none for a
  // processor) starting with the previous client's remembered parameters, a new controller, and
  // sets the state to running. A type outside 0 to 3 fails with "invalid plugin type" and
  // changes neither the clients nor the state.
  Result<> Setup(core::plugin::PluginType type, std::shared_ptr<ClientConn> conn);
  // Closes the connection of the last Setup; "no connection to close" before any.
  Result<> Close();

  // The current controller: before the first Setup one whose Ping and Kill fail with "No
  // controller".
  std::shared_ptr<communication::Controller> Controller() const;
  // The data client of each kind; null when no Setup has made one.
  std::shared_ptr<communication::Collector> Collector() const;
  std::shared_ptr<communication::Publisher> Publisher() const;
  std::shared_ptr<communication::Streamer> Streamer() const;

  core::plugin::PluginState State() const { return state_.State(); }
  void SetState(core::plugin::PluginState state) { state_.SetState(state); }

 private:
  const std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Controller> controller_;
  std::shared_ptr<grpc::Collector> collector_;
  std::shared_ptr<grpc::Publisher> publisher_;
  std::shared_ptr<grpc::Streamer> streamer_;
  data::PluginWithState state_;
  std::shared_ptr<ClientConn> conn_;
};

}  // namespace zelk::control::v2::plugin::communication::grpc
