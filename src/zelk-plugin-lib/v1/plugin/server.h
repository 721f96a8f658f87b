// The RPC server of a v1 plugin: security settings from the launch argument (mutual TLS or
// plaintext), listening on the announced address, and the stop (gracefully, by force after a
// grace period).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/meta.h"
#include "zelk-plugin-lib/v1/plugin/proxy.h"

namespace zelk::plugin_lib::v1::plugin {

// The TLS 1.2 cipher suites the server allows (TLS_RSA_WITH_AES_128_GCM_SHA256 and
// TLS_RSA_WITH_AES_256_GCM_SHA384, in OpenSSL's names); TLS 1.3 keeps its own suites.
inline constexpr char kServerCipherSuites[] = "AES128-GCM-SHA256:AES256-GCM-SHA384";
// How long a stop waits for running calls before it cancels them.
inline constexpr std::chrono::nanoseconds kDefaultStopGrace = std::chrono::seconds(10);
// How long answers already handed to the RPC framework get to leave when the server stops.
inline constexpr std::chrono::milliseconds kAnswerFlush{100};

// What the server is built with; it binds and serves in Listen.
struct ServerSetup {
  // The kind whose service is served (a meta option may have changed meta.Type).
  PluginType type = PluginType::kCollector;
  Meta meta;
  // Null for plaintext.
  std::shared_ptr<::grpc::ServerCredentials> credentials;
  std::vector<std::function<void(::grpc::ServerBuilder&)>> options;
};

// Copies the launch argument's security settings into `meta`. TLS needs both certificate and
// key; without TLS neither may be given.
Result<void> ApplySecurityArgsToMeta(Meta& meta, const Arg& arg);
// Mutual TLS credentials of `meta` (null without TLS): the plugin's key pair, and clients
// verified against the root certificates of meta.RootCertPaths (files and folders separated by
// ":"), or against the system's trusted store, read from `system_roots`, when there are none.
Result<std::shared_ptr<::grpc::ServerCredentials>> MakeGRPCCredentials(
    const Meta& meta, const std::string& system_roots);
Result<ServerSetup> BuildGRPCServer(PluginType type, std::string name, int64_t version,
                                    const Arg& arg, const std::vector<MetaOpt>& opts,
                                    const std::string& system_roots);

struct Listening {
  // Answers the calls `service` has no method for; declared first, so it outlives the server.
  std::unique_ptr<::grpc::CallbackGenericService> unknown_calls;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
};

// Binds "<addr>:<port>" (an empty port or "0": any free port) and starts serving `service`, the
// service of setup.type. Calls to another service, or to a method the service
// lacks, fail with UNIMPLEMENTED and "unknown service <service>" or "unknown method <method> for
// service <service>" (full service names, as "rpc.Processor").
Result<Listening> Listen(const ServerSetup& setup, ::grpc::Service* service,
                         const std::string& addr, const std::string& port);

// The address to announce for a listen address: for "0.0.0.0" the host's first non-loopback
// IPv4 address (or "0.0.0.0" when it has none), any other address unchanged.
Result<std::string> AnnouncedAddress(const std::string& listen_addr);

// Stops the server: new calls are refused and running calls may finish within `grace`; then the
// server and `service` are destroyed and "stopped gracefully" is logged at debug level. When calls
// still run after `grace`, the warning that metrics might have been lost is logged, the framework
// cancels every call and closes the connections on a thread of its own, and the server and
// `service` are kept alive for the rest of the process: the framework's stop and their destructors
// would wait for handlers that may never return. Returns true after a graceful stop. Either way it
// returns within `grace` plus a moment.
bool StopServer(Listening listening, std::unique_ptr<::grpc::Service> service, PluginProxy& calls,
                std::chrono::nanoseconds grace);

}  // namespace zelk::plugin_lib::v1::plugin
