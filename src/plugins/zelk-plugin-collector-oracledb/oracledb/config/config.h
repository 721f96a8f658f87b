// The task configuration of the Oracle collector program: its policy (namespace "oracledb") and
// the reading of the connection strings and custom queries every collect call carries.
//
//   auto cfg = config::ParseConfig(requested[0].Config);
//   if (!cfg) return std::unexpected(cfg.error());
//   for (const std::string& conn : cfg->ConnStrings) ...
//
// Connection strings are used as written and never logged: they may hold a password.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"

namespace zelk::plugins::oracledb::oracledb::config {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

inline constexpr char kConnStringsKey[] = "oracle_connection_strings";
inline constexpr char kCustomQueriesKey[] = "custom_sql_queries";

// A query the user adds: one SELECT or WITH statement, one metric name per result column ("a.b"
// is custom/a/b).
struct CustomQuery {
  std::string Sql;
  std::vector<std::string> Metrics;
};

struct OracleCfg {
  std::vector<std::string> ConnStrings;
  std::vector<CustomQuery> CustomQueries;
};

// oracle_connection_strings (required) and custom_sql_queries (optional), both texts.
plugin::ConfigPolicy GetPolicy();

// The connection strings (one a line, empty lines dropped) and the custom queries (a YAML list
// of {sql, metrics}). Errors: "could not read oracle_connection_strings: <getter's error>", "no
// valid configuration found", "invalid configuration of custom queries: <why>", the last also
// for a custom query that is not one SELECT or WITH statement (naming its index), which is never
// run. Missing custom queries are a warning only.
Result<OracleCfg> ParseConfig(const plugin::Config& cfg);

}  // namespace zelk::plugins::oracledb::oracledb::config
