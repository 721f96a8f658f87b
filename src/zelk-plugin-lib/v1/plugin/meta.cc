#include "zelk-plugin-lib/v1/plugin/meta.h"

#include "pkg/json/bind.h"
#include "pkg/json/writer.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace json = pkg::json;

const json::Record<Arg>& ArgRecord() {
  static const auto* record = new json::Record<Arg>(
      json::Record<Arg>("Arg")
          .Field("LogLevel", &Arg::LogLevel, json::IntCodec<int64_t>().Named("int"))
          .Field("PingTimeoutDuration", &Arg::PingTimeoutDuration,
                 json::IntCodec<int64_t>().Named("time.Duration"))
          .Field("ListenPort", &Arg::ListenPort)
          .Field("Pprof", &Arg::Pprof)
          .Field("CertPath", &Arg::CertPath)
          .Field("KeyPath", &Arg::KeyPath)
          .Field("RootCertPaths", &Arg::RootCertPaths)
          .Field("TLSEnabled", &Arg::TLSEnabled)
          .Field("MaxCollectDuration", &Arg::MaxCollectDuration)
          .Field("MaxMetricsBuffer", &Arg::MaxMetricsBuffer));
  return *record;
}

}  // namespace

std::string RPCTypeString(int rpc_type) {
  switch (rpc_type) {
    case kRPCTypeGRPC:
      return "gRPC";
    case kRPCTypeStreamGRPC:
      return "streaming gRPC";
    default:
      return "unknown";
  }
}

Meta NewMeta(PluginType type, std::string name, int64_t version, const std::vector<MetaOpt>& opts) {
  Meta m;
  m.Type = static_cast<int>(type);
  m.Name = std::move(name);
  m.Version = version;
  for (const MetaOpt& opt : opts) {
    if (opt) opt(m);
  }
  return m;
}

Result<void> DecodeArg(std::string_view text, Arg& arg) {
  return json::Decode(text, arg, ArgRecord());
}

std::string HandshakeLine(const Meta& meta, const std::string& listen_address,
                          const std::string& pprof_address) {
  json::Writer w;
  w.BeginObject().Key("Meta").BeginObject();
  w.Field("Type", meta.Type)
      .Field("Name", meta.Name)
      .Field("Version", meta.Version)
      .Field("RPCType", meta.RPCType)
      .Field("RPCVersion", meta.RPCVersion)
      .Field("ConcurrencyCount", meta.ConcurrencyCount)
      .Field("Exclusive", meta.Exclusive)
      .Field("Unsecure", meta.Unsecure)
      .Field("CacheTTL", meta.CacheTTL)
      .Field("RoutingStrategy", meta.RoutingStrategy)
      .Field("CertPath", meta.CertPath)
      .Field("KeyPath", meta.KeyPath)
      .Field("TLSEnabled", meta.TLSEnabled)
      .Field("RootCertPaths", meta.RootCertPaths);
  w.EndObject()
      .Field("ListenAddress", listen_address)
      .Field("PprofAddress", pprof_address)
      .Field("Type", meta.Type)
      .Field("State", 0)
      .Field("ErrorMessage", "")
      .EndObject();
  return w.text();
}

}  // namespace zelk::plugin_lib::v1::plugin
