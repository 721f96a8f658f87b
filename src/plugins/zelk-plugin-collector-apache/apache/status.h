// The status record of one Apache httpd mod_status page, the metric names the collector offers
// with their units, and the metrics a task asks one server for.
//
//   auto status = NewStatus(values);     // the page's key/value table
//   auto metrics = (*status)->ReturnDesignatedMetrics(requested, "web1");
//
// Namespaces: apache / [webserver] / <name>, or apache / [webserver] / workers / <state>, and
// the same without the dynamic element, which every server answers alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/form/form.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::plugins::collector_apache::apache {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

// Metric name to unit, in the order the catalogue lists them.
using UnitTable = std::vector<std::pair<std::string_view, std::string_view>>;
// Always offered.
const UnitTable& generalMetricUnits();
// The worker states, after the element "workers"; always offered.
const UnitTable& workerStateUnits();
// Offered unless the task is "safe".
const UnitTable& extendedMetricUnits();

class Status {
 public:
  virtual ~Status() = default;
  // The requested metrics this server answers, in request order, stamped with one time. A
  // request whose dynamic element names another server is left out; a name no table knows
  // fails the whole call with "metric does not exist: [<namespace values>]".
  virtual Result<std::vector<plugin::Metric>> ReturnDesignatedMetrics(
      const std::vector<plugin::Metric>& requested, const std::string& server_name) const = 0;
};

struct apacheStatus final : Status {
  std::string ServerVersion = "Not Found";
  std::string ServerMPM = "Not Found";
  std::string ServerBuilt = "Not Found";
  std::string CurrentTime = "Not Found";
  std::string RestartTime = "Not Found";
  std::string ServerUptime = "Not Found";
  double Load1 = 0, Load5 = 0, Load15 = 0, CPULoad = 0, ReqPerSec = 0, BytesPerSec = 0,
         BytesPerReq = 0, CPUUser = 0, CPUSystem = 0, CPUChildrenUser = 0, CPUChildrenSystem = 0,
         ParentServerConfigGeneration = 0, ParentServerMPMGeneration = 0;
  int64_t TotalAccesses = 0, TotalkBytes = 0, ServerUptimeSeconds = 0, Uptime = 0, BusyWorkers = 0,
          IdleWorkers = 0, ConnsTotal = 0, ConnsAsyncWriting = 0, ConnsAsyncKeepAlive = 0,
          ConnsAsyncClosing = 0;
  // Worker states counted on the scoreboard; required.
  int64_t Closing = 0, DNSLookup = 0, Finishing = 0, IdleCleanup = 0, Keepalive = 0, Logging = 0,
          Open = 0, Reading = 0, Sending = 0, Starting = 0, Waiting = 0;

  Result<std::vector<plugin::Metric>> ReturnDesignatedMetrics(
      const std::vector<plugin::Metric>& requested, const std::string& server_name) const override;
};

// Decodes a page's values. Errors: the form decoder's (a worker-state count missing, which a page
// without a scoreboard gives, or a value that does not read as its number).
Result<std::unique_ptr<apacheStatus>> NewStatus(const pkg::form::Values& values);

// The catalogue: per name the entry with the dynamic element, then, unless several servers are
// configured, the one without; extended names only when not `safe`. Entries carry only their
// namespace and unit: 76 for one server (46 safe), 38 for several (23 safe).
std::vector<plugin::Metric> getApacheMetrics(bool safe, bool more_than_one_server);

}  // namespace zelk::plugins::collector_apache::apache
