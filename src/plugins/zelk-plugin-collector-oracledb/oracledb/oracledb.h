// The Oracle collector of plugin API v1: on each collect call it reads every configured database
// side by side, a thread each, and answers with the requested metrics under
// oracledb/<host>/<metric>, each tagged with the database's id, version and instance name.
//
//   plugin::StartCollector(std::make_shared<oracledb::Collector>(), "oracledb", 4);
//
// One connection string's collection opens the database, reads its identity, status, response
// time and properties, runs the catalogue's queries the server's version, properties and the
// request call for and then the task's custom queries, and closes the database on every path.
// A call waits for its databases up to a limit (40 s by default): what came within it is the
// answer, and a database that answers later finds nobody waiting, drops its result, closes its
// handle and ends. Any failing database costs the call its metrics: it answers with the error.
//
// Collect calls may run at once; they share only the read-only catalogue and definitions.
// Connection strings are never logged; an error that names one has its password masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/config/config.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/version/version.h"
#include "zelk-nvutils/metrictree/metric_tree.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::oracledb::oracledb {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

// How long a collect call waits for its databases.
inline constexpr std::chrono::nanoseconds kCollectWait = std::chrono::seconds(40);

// Every metric the program defines, below oracledb/*db_host: net/response_time, instance_status,
// database_status, custom/# and the catalogue's; built at the first use.
const nvutils::metrictree::MetricTree& DefinitionTree();
// oracledb, *db_host.
const nvutils::metrictree::Path& DefinitionPrefix();

// What the instance query tells of a database.
struct dbInfo {
  std::string version;
  version::OracleDbVersion dbVersion;
  std::string instanceName;
  std::string hostName;
  std::string dbID;
  std::string dbStatus;
  std::string instanceStatus;
};

Result<dbInfo> getDbInfo(dbaccess::DB& db);
// The time a trivial statement takes, its rows read.
Result<std::chrono::nanoseconds> getResponseTime(dbaccess::DB& db);
// Property name to whether it holds; a property that could not be asked is absent.
std::map<std::string, bool> getDBProperties(dbaccess::DB& db, const pkg::log::Entry& lg,
                                            const version::OracleDbVersion& server);
// started 1, mounted 2, open 3, open migrate 4, else 0 (any case).
int64_t instanceStatusToInt(std::string_view status);
// active 1, suspended 2, instance recovery 3, else 0 (any case).
int64_t databaseStatusToInt(std::string_view status);

// The requested metrics of one database, or why it could not be read.
Result<std::vector<plugin::Metric>> collect(std::string_view conn,
                                            const std::vector<config::CustomQuery>& custom,
                                            const std::vector<plugin::Metric>& requested);

class Collector : public plugin::Collector {
 public:
  explicit Collector(std::chrono::nanoseconds wait = kCollectWait) : wait_(wait) {}

  Result<std::vector<plugin::Metric>> CollectMetrics(
      std::vector<plugin::Metric> requested) override;
  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override;

 private:
  std::chrono::nanoseconds wait_;
};

}  // namespace zelk::plugins::oracledb::oracledb
