// What a v1 plugin announces about itself (Meta), the launch argument the daemon hands it (Arg)
// and the handshake line it prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace zelk::plugin_lib::v1::plugin {

// Plugin kinds as the handshake numbers them.
enum class PluginType : int {
  kCollector = 0,
  kProcessor = 1,
  kPublisher = 2,
  kStreamCollector = 3,
};

// Protocol flavours: 2 gRPC, 3 streaming gRPC.
inline constexpr int kRPCTypeGRPC = 2;
inline constexpr int kRPCTypeStreamGRPC = 3;
// "gRPC", "streaming gRPC", or "unknown".
std::string RPCTypeString(int rpc_type);

// The plugin's self-description, announced in the handshake.
struct Meta {
  int Type = 0;
  std::string Name;
  int64_t Version = 0;
  int RPCType = kRPCTypeGRPC;
  std::string RPCVersion = "1.0.1";
  // Task subscriptions one plugin process takes before the daemon starts another instance.
  int64_t ConcurrencyCount = 5;
  bool Exclusive = false;
  bool Unsecure = true;
  // Lifetime of the daemon's result cache in nanoseconds; 0 leaves the daemon's default.
  int64_t CacheTTL = 0;
  int RoutingStrategy = 0;
  std::string CertPath;
  std::string KeyPath;
  bool TLSEnabled = false;
  std::string RootCertPaths;
  // Extra settings of the RPC server; never written to the handshake.
  std::vector<std::function<void(::grpc::ServerBuilder&)>> grpcServerOptions;
};

// Changes the meta record in place; applied in order after the defaults.
using MetaOpt = std::function<void(Meta&)>;

// The defaults with kind, name and version set, then `opts` applied.
Meta NewMeta(PluginType type, std::string name, int64_t version, const std::vector<MetaOpt>& opts);

// The launch argument: the JSON object the daemon passes as the last command-line argument,
// completed by flags.
struct Arg {
  int64_t LogLevel = 0;
  int64_t PingTimeoutDuration = 0;  // nanoseconds; the heartbeat keeps its own period
  std::string ListenPort;
  bool Pprof = false;
  std::string CertPath;
  std::string KeyPath;
  std::string RootCertPaths;  // ":"-separated files and folders
  bool TLSEnabled = false;
  std::string MaxCollectDuration;
  int64_t MaxMetricsBuffer = 0;
};

// Reads `text` (a JSON object) over `arg`: keys match fields exactly, else without regard to
// case; unknown keys are ignored; null leaves a field (or, alone, the whole record) unchanged.
// A value of the wrong JSON type fails with the decoder's text.
Result<void> DecodeArg(std::string_view text, Arg& arg);

// The handshake: one compact JSON object with the keys Meta, ListenAddress, PprofAddress, Type,
// State (0) and ErrorMessage (empty), without the newline.
std::string HandshakeLine(const Meta& meta, const std::string& listen_address,
                          const std::string& pprof_address);

}  // namespace zelk::plugin_lib::v1::plugin
