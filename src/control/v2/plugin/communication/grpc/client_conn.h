// The connection to a started plugin of API v2: a gRPC client connection over TCP to the address
// the plugin's handshake names (mutual TLS when the plugin's details ask for it), or `channel`,
// the wrapper of a compiled-in plugin's in-process channel. The protocol clients see either only
// as a grpchan::Channel.
//
//   auto conn = NewClientConn(nullptr, base);          // TCP, after the handshake
//   auto conn = NewClientConn(inproc_channel, base);   // in process
//   auto controller = pluginrpc::NewControllerChannelClient(*conn);
//   (*conn)->Close();
//
// Closing ends the connection for good: calls in flight end (TCP) or are waited for (in
// process), later calls fail at once. IsGone tells from a call's status that the plugin at the
// other end has gone away.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "control/v2/plugin/data/plugin_base.h"
#include "core/details.h"
#include "grpc/common/security.h"
#include "grpchan/channel.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/rwmutex.h"

namespace zelk::control::v2::plugin::communication::grpc {

// The connectivity states of a connection.
enum class ConnectivityState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view String(ConnectivityState s);

class ClientConn : public grpchan::Channel {
 public:
  // Closes the connection. Closing a TCP connection twice fails with ErrConnClosing().
  virtual Result<> Close() = 0;
  virtual ConnectivityState GetState() = 0;
  // How calls travel, as traces name it: "channels" in process, "native" over TCP.
  virtual std::string_view Transport() const = 0;
};

// "transport is closing: in-process grpc shutdown": a call over a closed in-process connection.
const Error& ErrInProcShutdown();
// Canceled (1) "grpc: the client connection is closing": a call over a closed TCP connection,
// or one that its connection's closing ended.
const Error& ErrConnClosing();

// True when a call's error says the plugin is no longer there: the status Unavailable (refused,
// reset, the process gone) or a connection of ours that is closed.
bool IsGone(const Error& err);

// The wrapper of an in-process channel: any number of calls run together under the read lock;
// Close takes the write lock, so it waits for unary calls and stream openings in progress, and
// drops the channel. An exception thrown on the calling thread inside a call is logged ("panic
// from inprocess plugin on gRPC call", then the stack) and becomes the error "panic: <crash>".
class channel final : public ClientConn {
 public:
  explicit channel(std::shared_ptr<grpchan::Channel> ch) : ch_(std::move(ch)) {}

  Result<> Invoke(const pkg::sync::Context& ctx, std::string_view method,
                  const grpchan::Message* request, grpchan::Message* response,
                  const grpchan::CallOptionList& opts) override;
  Result<std::unique_ptr<grpchan::ClientStream>> NewStream(
      const pkg::sync::Context& ctx, const grpchan::StreamDesc& desc, std::string_view method,
      const grpchan::CallOptionList& opts) override;
  // Ready while the channel is held, shutdown after Close.
  ConnectivityState GetState() override;
  // Never fails; later calls fail with ErrInProcShutdown().
  Result<> Close() override;
  std::string_view Transport() const override { return "channels"; }

 private:
  pkg::sync::RWMutex mu_;
  std::shared_ptr<grpchan::Channel> ch_;
};

// The TLS settings of a plugin's connection from its details: client side, the details'
// certificate and key, and the CA paths text split at ":" (an empty text gives none, so the
// system's trust store is used).
::zelk::grpc::common::GRPCSecurity securityFromDetails(const core::Details& details);

// With an in-process channel: its wrapper (the plugin record is not read). Otherwise a gRPC
// connection to the handshake's "<GRPC.IP>:<GRPC.Port>" with the details' TLS credentials (or
// plaintext) and retries off; nothing is contacted until the first call. Fails with "not enough
// data to establish new connection" without a handshake and "invalid tls credentials: <error>"
// when the TLS material cannot be read.
Result<std::shared_ptr<ClientConn>> NewClientConn(std::shared_ptr<grpchan::Channel> inproc,
                                                  const data::PluginBase& plugin);

}  // namespace zelk::control::v2::plugin::communication::grpc
