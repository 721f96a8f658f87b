#include "zelk-plugin-lib/v2/runner/resources.h"

#include <arpa/inet.h>

#include <utility>

#include "pkg/json/writer.h"
#include "pkg/netutil/netutil.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugin_lib::v2::runner {
namespace {

using internal::service::Listener;
using internal::service::ListenerAddr;
using pkg::httpserver::HttpServer;

pkg::log::Entry Logger(const pkg::sync::Context& ctx) {
  return internal::plugins::common::WithCtx(ctx)
      .With("layer", "lib")
      .With("module", "plugin-runner");
}

bool IsLoopback(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

ListenerAddr HttpAddr(const std::unique_ptr<HttpServer>& s) {
  if (!s) return ListenerAddr{.IP = kChannelAddress, .Port = 0, .Zone = ""};
  return ListenerAddr{.IP = s->Host(), .Port = s->Port(), .Zone = ""};
}

}  // namespace

ListenerAddr resources::grpcListenerAddr() const {
  if (!grpcListener) return ListenerAddr{.IP = kChannelAddress, .Port = 0, .Zone = ""};
  return grpcListener->Addr();
}
ListenerAddr resources::pprofListenerAddr() const { return HttpAddr(pprofListener); }
ListenerAddr resources::statsListenerAddr() const { return HttpAddr(statsListener); }

Result<resources> acquireResources(const pkg::sync::Context& ctx, Options& options) {
  resources res;
  if (!options.AsThread && !options.DebugMode) {
    auto l = Listener::Listen(options.PluginIP, options.GRPCPort);
    if (!l) {
      return Unexpected(Wrapf(l.error(), "can't create tcp connection for GRPC server ({})"));
    }
    res.grpcListener = std::move(*l);
  }
  if (options.AsThread) options.EnableProfiling = false;
  std::string http_host = options.PluginIP;
  if ((options.EnableProfiling || options.EnableStatsServer) && !IsLoopback(http_host)) {
    Logger(ctx)
        .With("plugin-ip", options.PluginIP)
        .With("address", "127.0.0.1")
        .Warn("Profiling and statistics servers listen on the loopback address only");
    http_host = "127.0.0.1";
  }
  if (options.EnableProfiling) {
    auto l = HttpServer::Listen(http_host, std::to_string(options.PProfPort));
    if (!l) {
      return Unexpected(Wrapf(l.error(), "can't create tcp connection for PProf server ({})"));
    }
    res.pprofListener = std::move(*l);
  }
  if (options.EnableStatsServer) {
    auto l = HttpServer::Listen(http_host, std::to_string(options.StatsPort));
    if (!l) {
      return Unexpected(Wrapf(l.error(), "can't create tcp connection for Stats server ({})"));
    }
    res.statsListener = std::move(*l);
  }
  return res;
}

Result<std::string> metaInformation(const pkg::sync::Context& ctx, std::string_view name,
                                    std::string_view version, internal::PluginType type,
                                    const Options& options, const resources& res, int tasksLimit,
                                    int instancesLimit, const OutputFunc& out) {
  const ListenerAddr grpc = res.grpcListenerAddr();
  std::string location;
  if (options.EnableProfiling && res.pprofListener) {
    const ListenerAddr p = res.pprofListenerAddr();
    location = pkg::netutil::JoinHostPort(p.IP, std::to_string(p.Port));
  }
  const bool stats = options.EnableStatsServer && res.statsListener;
  const ListenerAddr s = stats ? res.statsListenerAddr() : ListenerAddr{};

  pkg::json::Writer w;
  w.BeginObject();
  w.Key("Meta").BeginObject().Field("RPCVersion", kRPCVersion).EndObject();
  w.Key("Plugin")
      .BeginObject()
      .Field("Name", name)
      .Field("Version", version)
      .Field("Type", static_cast<int>(type))
      .EndObject();
  w.Key("GRPC")
      .BeginObject()
      .Field("IP", grpc.IP)
      .Field("Port", grpc.Port)
      .Field("TLSEnabled", options.EnableTLS)
      .EndObject();
  w.Key("Constraints")
      .BeginObject()
      .Field("InstancesLimit", instancesLimit)
      .Field("TasksLimit", tasksLimit)
      .EndObject();
  w.Key("Profiling")
      .BeginObject()
      .Field("Enabled", options.EnableProfiling)
      .Field("Location", location)
      .EndObject();
  w.Key("Stats")
      .BeginObject()
      .Field("Enabled", options.EnableStatsServer)
      .Field("IP", stats ? s.IP : std::string())
      .Field("Port", stats ? s.Port : 0)
      .EndObject();
  w.EndObject();
  auto json = std::move(w).Finish();
  if (!json) {
    Logger(ctx)
        .With("service", "meta")
        .WithError(json.error())
        .Error("Can't provide plugin metadata information");
    return json;
  }
  out(*json + "\n");
  return json;
}

}  // namespace zelk::plugin_lib::v2::runner
