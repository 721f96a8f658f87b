// The Apache httpd sub-collector of tol, registered as "apache". For each configured server it
// reads the machine-readable page of mod_status ("/server-status?auto"), decodes its "Key: value"
// lines and scoreboard into an `apacheStatus` and adds one metric per row of the metric table:
// /apache/<server name>/<old name> (BusyWorkers, workers/Closing, ...) or, with
// "new_namespaces", the new names (busy_workers, workers/closing, ...); "safe" keeps the 23 rows
// marked safe and leaves out the server_version and server_mpm tags.
//
// Servers are fetched side by side; their metric lists are added by the collecting thread. A
// failing server is logged ("webserver <name>: <error>") and the others are still added; only
// 10 s without any server finishing fails the collection ("timed out collecting metrics"), and
// lists that arrive after that are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/form/form.h"
#include "plugins/zelk-plugin-collector-apache/v23/apache/config/config.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::apache {

namespace plugin = plugin_lib::v2::plugin;

struct MetricInfo {
  std::string Namespace;
  std::variant<int64_t, double> Value;
  plugin::Modifier Tags;        // or null
  plugin::Modifier MetricUnit;  // or null
  plugin::Modifier MetricType;  // or null
};

struct MetricData {
  std::string_view OldName;
  std::string_view NewName;
  enum class Type { kNone, kGauge, kSum } MetricType;
  bool Safe;
  std::string_view Unit;
  std::string_view Description;
};
// The 34 rows in the order metrics are added.
const std::vector<MetricData>& MetricTable();

class Status {
 public:
  virtual ~Status() = default;
  virtual Result<std::vector<MetricInfo>> Metrics(const config::WebServerConfig& ws) const = 0;
};

struct apacheStatus final : Status {
  std::string ServerVersion = "Not Found";
  std::string ServerMPM = "Not Found";
  double Load1 = 0, Load5 = 0, Load15 = 0, CPULoad = 0, ReqPerSec = 0, BytesPerSec = 0,
         BytesPerReq = 0, CPUUser = 0, CPUSystem = 0, CPUChildrenUser = 0, CPUChildrenSystem = 0,
         ParentServerConfigGeneration = 0, ParentServerMPMGeneration = 0, DurationPerReq = 0;
  int64_t TotalAccesses = 0, TotalkBytes = 0, ServerUptimeSeconds = 0, Uptime = 0, BusyWorkers = 0,
          IdleWorkers = 0, ConnsTotal = 0, ConnsAsyncWriting = 0, ConnsAsyncKeepAlive = 0,
          ConnsAsyncClosing = 0;
  int64_t Closing = 0, DNSLookup = 0, Finishing = 0, IdleCleanup = 0, Keepalive = 0, Logging = 0,
          Open = 0, Reading = 0, Sending = 0, Starting = 0, Waiting = 0;

  Result<std::vector<MetricInfo>> Metrics(const config::WebServerConfig& ws) const override;
};

// The key/value table of a status page: "Key Name: value" lines (blanks of the key made "_"),
// the scoreboard counted per worker state. Lines beyond 64 KiB end the reading.
pkg::form::Values parseMetrics(std::string_view body);

// Errors: the form decoder's (a worker-state count missing, a value that does not read).
Result<std::unique_ptr<apacheStatus>> NewStatus(const pkg::form::Values& values);

class ApacheClient {
 public:
  explicit ApacheClient(config::CollectorConfig cfg) : Cfg(std::move(cfg)) {}
  Result<void> Collect(plugin::CollectContext& ctx) const;

  config::CollectorConfig Cfg;
  // The wait for the next server; 10 s, shortened by tests.
  std::chrono::nanoseconds wait = std::chrono::seconds(10);
};

class collectorPlugin final : public plugin::Collector,
                              public plugin::LoadableCollector,
                              public plugin::UnloadableCollector,
                              public plugin::DefinableCollector {
 public:
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context&) override { return {}; }
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  std::string Name() const { return "apache"; }
  std::string Version() const { return "0.0.0"; }
};

// The registry's creator of this sub-collector.
std::shared_ptr<tol::CollectorCreator> NewCreator();

}  // namespace zelk::plugins::apache
