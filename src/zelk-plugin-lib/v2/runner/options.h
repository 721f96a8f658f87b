// The options of a v2 plugin process: filled from the command line and the environment by a
// plugin program, or handed in by plugin control v2 for a plugin that runs inside the daemon.
// The statistics document shows them in their JSON form.
//
//   Options o;
//   o.PluginIP = "127.0.0.1";
//   o.EnableStats = true;
//   Result<std::string> json = MarshalOptions(o);
//   // {"PluginIP":"127.0.0.1","GRPCPort":0,...,"EnableStats":true,...,"CollectChunkSize":0}
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"

namespace zelk::plugin_lib::v2::runner {

struct Options {
  // Address of the gRPC, profiling and statistics listeners.
  std::string PluginIP;
  // 0 lets the system choose.
  int64_t GRPCPort = 0;
  // Longest wait for the next ping; 0 switches the watch off.
  std::chrono::nanoseconds GRPCPingTimeout{0};
  // Consecutive missed pings after which the plugin ends; 0 switches the watch off.
  uint64_t GRPCPingMaxMissed = 0;
  bool EnableTLS = false;
  std::string TLSServerCertPath;
  std::string TLSServerKeyPath;
  // CA files and folders for client certificates, separated by ":".
  std::string TLSClientCAPath;
  // The command line's starting value.
  pkg::log::Level LogLevel = pkg::log::Level::kWarning;
  bool EnableProfiling = false;
  int64_t PProfPort = 0;
  // Whether statistics are gathered at all.
  bool EnableStats = false;
  bool EnableStatsServer = false;
  int64_t StatsPort = 0;
  // Accepted so that the daemon's "--plugin-api-v2" parses; nothing acts on it.
  bool UseAPIv2 = false;
  // Set only by the in-process start: serve over the in-process channel.
  bool AsThread = false;
  // Metrics per collect reply message.
  uint64_t CollectChunkSize = 0;

  // Not part of the JSON form.
  // What a streaming collect holds at most that the daemon has not taken, in metrics and in
  // bytes; past either the plugin's AddMetric waits. 0 takes the default.
  uint64_t StreamBufferMetrics = 0;
  uint64_t StreamBufferBytes = 0;
  bool PrintExampleTask = false;
  bool DebugMode = false;
  std::string PluginConfig;
  std::string PluginFilter;
  int64_t DebugCollectCounts = 0;
  std::chrono::nanoseconds DebugCollectInterval{0};
  bool PrintVersion = false;
};

// The JSON form: "PluginIP", "GRPCPort", "GRPCPingTimeout" (integer nanoseconds),
// "GRPCPingMaxMissed", "EnableTLS", "TLSServerCertPath", "TLSServerKeyPath", "TLSClientCAPath",
// "LogLevel" (its word: "panic" ... "trace"), "EnableProfiling", "PProfPort" (left out when 0),
// "EnableStats", "EnableStatsServer", "StatsPort" (left out when 0), "UseAPIv2", "AsThread",
// "CollectChunkSize", in this order. A log level without a word fails with "not a valid log level
// <n>".
Result<std::string> MarshalOptions(const Options& options);
// Writes the JSON form as the next value of `w` (for documents that embed it).
Result<void> WriteOptions(pkg::json::Writer& w, const Options& options);

}  // namespace zelk::plugin_lib::v2::runner
