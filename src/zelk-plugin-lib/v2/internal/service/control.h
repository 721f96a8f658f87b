// The control service of a v2 plugin: it answers the daemon's Ping and Kill, and its ping monitor
// ends the plugin when pings stop coming, so that a plugin never outlives the daemon that started
// it. Both ends are reported on the serving step's error queue, which the runner waits on.
//
//   pkg::sync::Channel<Error> errs(0);
//   auto control = newControlService(serving_ctx, errs, 6s, 3);   // the monitor starts
//   pluginrpc::RegisterHandlerController(server, control);
//   Error first = *errs.Recv();         // KillRequest(), or "ping message missed 3 times ..."
//   cancel_serving();                   // ends the monitor
//
// After GRPCPingMaxMissed periods of GRPCPingTimeout in a row without a ping the monitor reports
// "ping message missed <n> times (timeout: <T>)"; a ping starts a new period. A timeout or maximum
// of 0 switches the watch off (pings are still answered). Once serving has ended, Ping and Kill
// answer at once, so a late call never holds up the server's stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugin_lib::v2::internal::service {

// The error Kill puts on the error queue: "kill requested", recognised by identity.
const Error& KillRequest();

// The error queue of the serving step: unbuffered, so a sender waits until its error is taken.
using ErrorQueue = pkg::sync::Channel<Error>;

class controlService final : public pluginrpc::ControllerServer {
 public:
  struct pingSignal {};

  controlService(pkg::sync::Context ctx, ErrorQueue errCh, std::chrono::nanoseconds timeout,
                 uint64_t max_missed);
  // Ends the monitor (it also ends with the serving context).
  ~controlService() override;

  // Answers once the monitor took the ping, the call's context ended or serving ended.
  pluginrpc::Reply<pluginrpc::PingResponse> Ping(const pkg::sync::Context& ctx,
                                                 const pluginrpc::PingRequest& req) override;
  // Answers once the kill request was taken from the error queue, the call's context ended or
  // serving ended.
  pluginrpc::Reply<pluginrpc::KillResponse> Kill(const pkg::sync::Context& ctx,
                                                 const pluginrpc::KillRequest& req) override;

 private:
  const pkg::sync::Channel<pingSignal> pingCh;
  const pkg::sync::Context ctx;
  const ErrorQueue errCh;
  // "layer" = "lib", "module" = "plugin-rpc", "service" = "Control".
  const pkg::log::Entry logger;
  const pkg::sync::Signal stop;
  std::jthread monitorThread;
};

// Makes the service and starts its monitor with timeout T and maximum M on a thread of its own.
std::shared_ptr<controlService> newControlService(const pkg::sync::Context& ctx, ErrorQueue errCh,
                                                  std::chrono::nanoseconds timeout,
                                                  uint64_t max_missed);

}  // namespace zelk::plugin_lib::v2::internal::service
