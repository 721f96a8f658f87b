/*
 * Writes an Options record as one JSON object, either into a caller's writer or, through
 * MarshalOptions, as a string of its own.
 */
#include "zelk-plugin-lib/v2/runner/options.h"

#include "pkg/json/writer.h"

namespace zelk::plugin_lib::v2::runner {

Result<void> WriteOptions(pkg::json::Writer& w, const Options& o) {
  // The level is checked before anything is written, so a refused record leaves the writer as it
  // was, and LevelName is only asked about levels in range.
  int level = static_cast<int>(o.LogLevel);
  if (level < static_cast<int>(pkg::log::Level::kPanic) ||
      level > static_cast<int>(pkg::log::Level::kTrace)) {
    return Failf("not a valid log level {}", level);
  }
  // The order of the calls is the order of the keys. The timeout goes out as a plain count, so 6s
  // appears as 6000000000.
  w.BeginObject()
      .Field("PluginIP", o.PluginIP)
      .Field("GRPCPort", o.GRPCPort)
      .Field("GRPCPingTimeout", static_cast<int64_t>(o.GRPCPingTimeout.count()))
      .Field("GRPCPingMaxMissed", o.GRPCPingMaxMissed)
      .Field("EnableTLS", o.EnableTLS)
      .Field("TLSServerCertPath", o.TLSServerCertPath)
      .Field("TLSServerKeyPath", o.TLSServerKeyPath)
      .Field("TLSClientCAPath", o.TLSClientCAPath)
      .Field("LogLevel", pkg::log::LevelName(o.LogLevel))
      .Field("EnableProfiling", o.EnableProfiling)
      .FieldOmitEmpty("PProfPort", o.PProfPort)
      .Field("EnableStats", o.EnableStats)
      .Field("EnableStatsServer", o.EnableStatsServer)
      .FieldOmitEmpty("StatsPort", o.StatsPort)
      .Field("UseAPIv2", o.UseAPIv2)
      .Field("AsThread", o.AsThread)
      .Field("CollectChunkSize", o.CollectChunkSize)
      .EndObject();
  return {};
}

Result<std::string> MarshalOptions(const Options& o) {
  pkg::json::Writer w;
  if (auto written = WriteOptions(w, o); !written) return Unexpected(written.error());
  // Finish is called on an rvalue, so the writer must not be used afterwards.
  return std::move(w).Finish();
}

}  // namespace zelk::plugin_lib::v2::runner
