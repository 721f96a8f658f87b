#include "control/v2/plugin/management/embedded/embedded.h"

#include <chrono>
#include <utility>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "control/v2/plugin/inprocess/run.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::control::v2::plugin::management::embedded {

namespace log = pkg::log;
using core::plugin::PluginType;
using pkg::stringutils::SanitizeError;

namespace {
// How long the kill request of a start nobody waits for any more may take.
constexpr auto kUndoKillTimeout = std::chrono::seconds(10);
}  // namespace

plugin_lib::v2::runner::Options inprocessOptions(const core::Details& details) {
  plugin_lib::v2::runner::Options o;
  o.PluginIP = "127.0.0.1";
  o.GRPCPort = 0;
  o.GRPCPingTimeout = details.PluginsHealthCheckTimeout;
  o.GRPCPingMaxMissed = 0;
  o.LogLevel = details.LogLevel;
  o.EnableProfiling = details.ProfilingEnabled;
  o.PProfPort = 0;
  o.EnableStats = details.StatsEnabled;
  o.EnableStatsServer = details.StatsEnabled;
  o.StatsPort = 0;
  o.UseAPIv2 = true;
  o.AsThread = true;
  o.CollectChunkSize = 0;
  return o;
}

Plugin::Plugin(data::PluginBase base)
    : Instance(std::move(base), core::plugin::RuntimeKind::kEmbedded, /*with_monitor=*/true) {}

Result<> Plugin::Run() {
  const log::Entry lg = logF_.With("_function", "Run");
  lg.Info("Running plugin");
  const auto details = base_.PluginDetails();
  if (!details) return Fail("plugin has no details");
  // A new run, not dead; a watcher of an earlier run no longer matches it.
  uint64_t cur = run_.load(std::memory_order_acquire);
  uint64_t next = 0;
  do {
    next = ((cur >> 1) + 1) << 1;
  } while (!run_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));

  auto hand = std::make_shared<startHandOver>();
  auto self = std::static_pointer_cast<Plugin>(shared_from_this());
  const auto deadline = std::chrono::steady_clock::now() + details->LoadTimeout;
  pkg::recovery::GoDetached("embedded-start", lg, [self, hand, run = next >> 1, d = *details] {
    self->Start(hand, run, d);
  });
  auto outcome = hand->Wait(details->LoadTimeout);
  if (!outcome) return Fail(std::string(kStartTimeout));
  // The start keeps a timer of the same length, begun a little later; when this thread is late
  // to look, that timer's failure can be handed over first. A start that failed once the load
  // time-out had passed failed because of it, whichever timer saw it.
  if (!*outcome && std::chrono::steady_clock::now() >= deadline) {
    return Fail(std::string(kStartTimeout));
  }
  return *outcome;
}

void Plugin::Start(std::shared_ptr<startHandOver> hand, uint64_t run, core::Details details) {
  const log::Entry lg = logF_.With("_function", "Run");
  plugin_lib::v2::runner::InProcessChannel channel;
  std::shared_ptr<communication::grpc::ClientConn> conn;
  // A start nobody takes the outcome of any more asks its plugin to end.
  auto finish = [&](Result<> outcome) {
    if (hand->Finish(std::move(outcome)) || !channel) return;
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), kUndoKillTimeout);
    (void)plugin_lib::v2::pluginrpc::NewControllerChannelClient(channel)->Kill(ctx, {}, {});
    cancel();
    if (conn) (void)conn->Close();
  };

  pkg::sync::Channel<Error> exits(0);
  auto self = std::static_pointer_cast<Plugin>(shared_from_this());
  pkg::recovery::GoDetached("embedded-exit", lg,
                            [self, exits, run] { self->WatchExit(exits, run); });

  std::shared_ptr<const data::Response> handshake;
  auto ran = inprocess::Run(Name(), Type(), details.LoadTimeout, handshake,
                            inprocessOptions(details), exits);
  if (!ran) {
    lg.WithError(SanitizeError(ran.error())).Error("running plugin failed");
    finish(Fail(ran.error()));
    return;
  }
  channel = *ran;
  base_.SetResponse(handshake);
  auto made = communication::grpc::NewClientConn(channel, base_);
  if (!made) {
    finish(Fail(Wrapf(made.error(), "cannot setup client connection: {}")));
    return;
  }
  conn = *made;
  if (auto set = clients_.Setup(Type(), conn); !set) {
    lg.WithError(SanitizeError(set.error())).Error("cannot setup connection");
    finish(Fail(set.error()));
    return;
  }
  if (auto ping = clients_.Controller()->Ping(); !ping) {
    lg.WithError(SanitizeError(ping.error())).Error("plugin ping failed");
    finish(Fail(ping.error()));
    return;
  }
  finish({});
}

void Plugin::WatchExit(pkg::sync::Channel<Error> exits, uint64_t run) {
  const std::optional<Error> crash = exits.Recv();
  logF_.With("error", crash ? SanitizeError(*crash).Text() : std::string()).Info("Plugin exited");
  uint64_t expected = run << 1;
  run_.compare_exchange_strong(expected, expected | 1, std::memory_order_acq_rel);
}

Result<> Plugin::Verify(int, const pkg::psigning::SigningManager&) {
  base_.UpdateDetails([](core::Details& d) { d.Signed = true; });
  return {};
}

void Plugin::Kill() {
  const log::Entry lg = logF_.With("_function", "Kill");
  lg.Info("Stopping plugin");
  if (auto killed = clients_.Controller()->Kill(); !killed) {
    logF_.With("err", killed.error()).Error("Failed to terminate plugin process");
    return;
  }
  lg.Info("Plugin terminated successfully");
}

std::shared_ptr<management::Plugin> NewPlugin(std::string name, PluginType type,
                                              pkg::semverutil::Version version,
                                              std::shared_ptr<core::Details> details,
                                              std::shared_ptr<const data::Response> response) {
  return std::make_shared<Plugin>(data::PluginBase(std::move(name), type, std::move(version),
                                                   std::move(details), std::move(response)));
}

}  // namespace zelk::control::v2::plugin::management::embedded
