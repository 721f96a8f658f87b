// The plugin server of plugin library v2: the object the plugin's protocol services are
// registered on and served from, a gRPC server on the runner's TCP listener (optionally with
// mutual TLS) or the in-process channel when the plugin runs inside the daemon; and the serving
// step that blocks until the plugin has to end, then stops the server within a bound.
//
//   auto server = NewGRPCServer(ctx, options);          // TLS settings are read here
//   if (!server) return fail("Can't initialize GRPC Server", server.error());
//   if (auto* ch = dynamic_cast<Channel*>(server->get())) hand_to_daemon(ch->Inner());
//   pluginrpc::RegisterHandlerCollector(**server, collect_service);
//   startGRPC(ctx, *server, listener, 6s, 3);   // returns after Kill, missed pings or a failure
//
// startGRPC registers the control service, serves on a thread of its own and waits for the first
// error: the kill request ends serving quietly, missed pings or a failed accept loop with the error
// entry "Major error occurred - plugin will be shut down". Then running calls get 10 s to end
// (new connections are refused at once); calls still running after that are cancelled and the
// warning says that metrics might have been lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "grpchan/channel.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/service/listener.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace grpc {
class ServerCredentials;
}  // namespace grpc

namespace zelk::grpchan::inprocgrpc {
class Channel;
}  // namespace zelk::grpchan::inprocgrpc

namespace zelk::plugin_lib::v2::internal::service {

// How long a stop waits for running calls before it cancels them.
inline constexpr std::chrono::nanoseconds kGracefulStopTimeout = std::chrono::seconds(10);

// What the library needs of a server object. Servers are held by shared pointer: a stop that
// gives up on a graceful stop leaves it running on a thread that holds the server.
class Server : public grpchan::ServiceRegistry {
 public:
  // Refuses new calls and waits for the running ones to end.
  virtual void GracefulStop() = 0;
  // Serves until stopped; an error when the accept loop failed. `listener` may be null for a
  // server without one (the in-process channel).
  virtual Result<void> Serve(Listener* listener) = 0;
  // Closes everything and cancels running calls.
  virtual void Stop() = 0;
};

// The plugin's side of the in-process channel: registration goes to the channel, Serve returns at
// once and the stops drop this wrapper's reference. The channel and its services live on with the
// daemon, which holds its handle.
class Channel final : public Server {
 public:
  explicit Channel(std::shared_ptr<grpchan::inprocgrpc::Channel> channel);

  // The in-process channel, with all its operations; null once stopped.
  std::shared_ptr<grpchan::inprocgrpc::Channel> Inner() const;

  Result<> RegisterService(const grpchan::ServiceDesc& desc,
                           std::shared_ptr<grpchan::Service> impl) override;
  Result<void> Serve(Listener* listener) override;
  void GracefulStop() override;
  void Stop() override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<grpchan::inprocgrpc::Channel> channel_;
};

// In-process (options.AsThread): a new in-process channel that expects 2 services (the plugin's
// and the control service). Otherwise a gRPC server, with the credentials of tlsCredentials when
// options.EnableTLS.
Result<std::shared_ptr<Server>> NewGRPCServer(const pkg::sync::Context& ctx,
                                              const runner::Options& options);

// Mutual TLS from TLSServerCertPath and TLSServerKeyPath ("invalid TLS certificate: <reason>")
// and the client CAs of TLSClientCAPath ("can't read client CA Cert(s)"): TLS 1.2 or later, client
// certificates required and verified against those CAs only; with none given, no client is
// trusted.
Result<std::shared_ptr<::grpc::ServerCredentials>> tlsCredentials(const pkg::sync::Context& ctx,
                                                                  const runner::Options& options);

// Serves until the plugin has to end, then stops `server` (see above). Returns nothing.
void startGRPC(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
               Listener* listener, std::chrono::nanoseconds ping_timeout, uint64_t max_missed);

// The bounded stop: a graceful stop for at most `timeout`, then a forced one.
void shutdownPlugin(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
                    std::chrono::nanoseconds timeout = kGracefulStopTimeout);

}  // namespace zelk::plugin_lib::v2::internal::service
