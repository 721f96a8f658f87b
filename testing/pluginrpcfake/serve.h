// Serving a scripted plugin to the daemon's clients: over gRPC on 127.0.0.1 (optionally with
// mutual TLS), over a new in-process channel, or as the program zelk-test-pluginrpc-fake.
//
//   auto server = LoopbackServer::Start(plugin, {.publisher = false});
//   ASSERT_TRUE(server) << server.error().Text();
//   std::string handshake = Handshake("fake", 0, "1.0.0", (*server)->port());
//
//   auto ch = ServeInProcess(plugin, /*publisher=*/false);   // a grpchan::Channel
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/common/security.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/errors/errors.h"
#include "testing/pluginrpcfake/scripted_plugin.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace zelk::testing::pluginrpcfake {

struct ServeOptions {
  // Serve the Publisher service instead of the Collector service (the Controller always).
  bool publisher = false;
  // Server-side TLS settings (client certificates required); none: plaintext.
  std::optional<grpc::common::GRPCSecurity> tls = std::nullopt;
};

class LoopbackServer {
 public:
  // Starts serving on 127.0.0.1 on a port of the system's choice.
  static Result<std::unique_ptr<LoopbackServer>> Start(std::shared_ptr<ScriptedPlugin> plugin,
                                                       ServeOptions options);
  ~LoopbackServer();

  int port() const { return port_; }
  // Stops serving at once; calls in flight are cancelled. Later connections are refused.
  void Shutdown();

 private:
  LoopbackServer() = default;
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

// A new in-process channel with the plugin's services registered.
std::shared_ptr<grpchan::inprocgrpc::Channel> ServeInProcess(std::shared_ptr<ScriptedPlugin> plugin,
                                                             bool publisher);

// The handshake document of a plugin of API v2 listening on 127.0.0.1:`port`.
std::string Handshake(std::string_view name, int type, std::string_view version, int port,
                      bool tls = false);

// The path of the built program zelk-test-pluginrpc-fake. It takes the daemon's command line for
// a plugin of API v2 ("--tls", "--cert-path", "--key-path" and "--root-cert-paths" switch on
// mutual TLS) and its settings from the JSON object in ZELK_PLUGINRPC_FAKE: "name" ("fake"),
// "version" ("1.0.0"), "type" (0), "metrics" per collect (3), "warnings" per collect (0),
// "preamble" (a line printed before the handshake), "silent" (no handshake at all) and "record"
// (a file that receives {"args":[...],"env":{...},"pid":n} with the variables ZELK_PLUGIN_OPT_*
// and ZELK_TRACEBACK). It prints its handshake, serves until Kill or SIGTERM, then exits 0.
std::string FakeProgramPath();

}  // namespace zelk::testing::pluginrpcfake
