/*
 * Answers Ping and Kill and runs the monitor thread that counts missed pings. Ping hands a signal
 * to the monitor over an unbuffered channel, while Kill and the monitor both report on the error
 * queue. The waits in the calls and in the monitor also watch the serving context, so none of them
 * outlasts serving.
 */
#include "zelk-plugin-lib/v2/internal/service/control.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

using pingSignal = controlService::pingSignal;

// Takes pings until serving ends; with a period and a maximum, also counts the periods without a
// ping and reports the end once `max_missed` of them came in a row.
void monitor(pkg::sync::Channel<pingSignal> pings, pkg::sync::Context ctx, ErrorQueue errs,
             pkg::sync::Signal stop, std::chrono::nanoseconds timeout, uint64_t max_missed,
             pkg::log::Entry logger) {
  // A period or maximum of 0 turns the counting off, but the loop still runs: the ping channel is
  // unbuffered, so without a receiver a Ping would wait until its call or serving ended.
  const bool watch = timeout.count() > 0 && max_missed > 0;
  uint64_t missed = 0;
  for (;;) {
    std::optional<pingSignal> ping;
    pkg::sync::Select select;
    // Run() returns the position of the case that fired: 0 ping, 1 context, 2 stop, 3 timeout. A
    // new order here needs new case labels below. The Select is rebuilt in each round, so After
    // measures a full period from the last ping or miss.
    select.Recv(pings, &ping).Done(ctx).Closed(stop);
    if (watch) select.After(timeout);
    switch (select.Run()) {
      case 0:
        if (!ping) return;  // the queue was closed
        missed = 0;
        continue;
      case 1:
      case 2:
        return;
      default:
        break;
    }
    ++missed;
    logger.With("missed", missed).With("max", max_missed).Warn("Ping timeout occurred");
    if (missed >= max_missed) {
      Error err = Errorf("ping message missed {} times (timeout: {})", max_missed,
                         pkg::duration::Format(timeout));
      // The send waits until the error is taken; the other two cases release the monitor if nobody
      // reads the queue any more.
      pkg::sync::Select().Send(errs, std::move(err)).Done(ctx).Closed(stop).Run();
      return;
    }
  }
}

}  // namespace

// The same object is returned on each call, which recognition by identity depends on. It is not
// deleted, so the reference stays valid while the process exits.
const Error& KillRequest() {
  static const Error* kill = new Error("kill requested");
  return *kill;
}

controlService::controlService(pkg::sync::Context ctx, ErrorQueue errCh,
                               std::chrono::nanoseconds timeout, uint64_t max_missed)
    : pingCh(0),
      ctx(std::move(ctx)),
      errCh(std::move(errCh)),
      logger(plugins::common::WithCtx(this->ctx)
                 .With("layer", "lib")
                 .With("module", "plugin-rpc")
                 .With("service", "Control")) {
  // Started last, when the fields it copies are built. The thread holds its own handles and not
  // `this`. The fields are read through this-> because the parameters were moved from.
  monitorThread = pkg::recovery::Go(
      "ping-monitor", logger,
      [pings = pingCh, c = this->ctx, errs = this->errCh, stop = stop, timeout, max_missed,
       lg = logger] { monitor(pings, c, errs, stop, timeout, max_missed, lg); });
}

// Closing `stop` has to come before the join; otherwise the join would wait for the serving
// context to end.
controlService::~controlService() {
  stop.Close();
  if (monitorThread.joinable()) monitorThread.join();
}

pluginrpc::Reply<pluginrpc::PingResponse> controlService::Ping(const pkg::sync::Context& call,
                                                               const pluginrpc::PingRequest&) {
  logger.Debug("GRPC Ping() received");
  // Which case fired does not matter: the answer is the same whether the ping was taken or one of
  // the contexts ended.
  pkg::sync::Select().Send(pingCh, pingSignal{}).Done(call).Done(ctx).Run();
  return std::make_unique<pluginrpc::PingResponse>();
}

pluginrpc::Reply<pluginrpc::KillResponse> controlService::Kill(const pkg::sync::Context& call,
                                                               const pluginrpc::KillRequest&) {
  logger.Debug("GRPC Kill() received");
  pkg::sync::Select().Send(errCh, KillRequest()).Done(call).Done(ctx).Run();
  return std::make_unique<pluginrpc::KillResponse>();
}

std::shared_ptr<controlService> newControlService(const pkg::sync::Context& ctx, ErrorQueue errCh,
                                                  std::chrono::nanoseconds timeout,
                                                  uint64_t max_missed) {
  return std::make_shared<controlService>(ctx, std::move(errCh), timeout, max_missed);
}

}  // namespace zelk::plugin_lib::v2::internal::service
