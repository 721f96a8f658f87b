// The listeners a v2 plugin opens before anything is served, and the handshake line that
// announces them. Because every listener is bound before the line is written, a reader may
// connect as soon as it has read the line.
//
//   auto res = acquireResources(ctx, options);     // gRPC listener, profiling and statistics
//   if (!res) return fail("Can't acquire resources for plugin services", res.error());
//   auto line = metaInformation(ctx, "example", "1.0.0", PluginType::kPublisher, options, *res,
//                               0, 0, write_stdout);
//   // {"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"example","Version":"1.0.0","Type":2},
//   //  "GRPC":{"IP":"127.0.0.1","Port":40123,"TLSEnabled":false},...}
//
// The profiling and statistics servers listen on `PluginIP` only when it is a loopback address;
// otherwise on 127.0.0.1, with a warning: they are for the host's own eyes, not the network's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/http_server.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/service/listener.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace zelk::plugin_lib::v2::runner {

// The RPC version every v2 handshake names.
inline constexpr char kRPCVersion[] = "2.0.0";
// The address text of a listener that does not exist (a plugin inside the daemon).
inline constexpr char kChannelAddress[] = "channel";

// The three listeners; each may be absent.
struct resources {
  std::unique_ptr<internal::service::Listener> grpcListener;
  std::unique_ptr<pkg::httpserver::HttpServer> pprofListener;
  std::unique_ptr<pkg::httpserver::HttpServer> statsListener;

  // The bound address of each; {"channel", 0} when absent.
  internal::service::ListenerAddr grpcListenerAddr() const;
  internal::service::ListenerAddr pprofListenerAddr() const;
  internal::service::ListenerAddr statsListenerAddr() const;
};

// Opens the listeners the options ask for: gRPC on PluginIP:GRPCPort unless AsThread or DebugMode
// ("can't create tcp connection for GRPC server (<reason>)"); profiling on PProfPort when
// EnableProfiling, which AsThread switches off in `options` ("... for PProf server (<reason>)");
// statistics on StatsPort when EnableStatsServer ("... for Stats server (<reason>)").
Result<resources> acquireResources(const pkg::sync::Context& ctx, Options& options);

// Writes a text to standard output (or wherever a test wants it).
using OutputFunc = std::function<void(std::string_view)>;

// Builds the handshake record from its arguments and the listeners' addresses, writes it as one
// compact JSON line through `out` and returns the JSON without the line break. Profiling.Location
// is the profiling listener's host and port, Stats.IP and Stats.Port the statistics listener's.
Result<std::string> metaInformation(const pkg::sync::Context& ctx, std::string_view name,
                                    std::string_view version, internal::PluginType type,
                                    const Options& options, const resources& res, int tasksLimit,
                                    int instancesLimit, const OutputFunc& out);

}  // namespace zelk::plugin_lib::v2::runner
