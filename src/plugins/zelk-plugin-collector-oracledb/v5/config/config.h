// The configuration of tol's Oracle sub-collector, its member "oracledb" of a tol task:
//
//   oracledb:
//     connection_strings: ["oracle://zelk:secret@db1:1521/ORCL"]
//     collect_timeout: 30000000000          # nanoseconds; absent, zero or negative: 40 s
//     custom_sql_queries:
//       - sql: select reads, writes from app_stats
//         metrics: [reads.total, writes]
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::plugins::oracledb::v5::config {

inline constexpr int64_t defaultCollectTimeout = 40'000'000'000;

struct CustomQuery {
  std::string Sql;
  // One name per result column, in column order; elements separated by ".".
  std::vector<std::string> Metrics;
};

struct CollectorConfig {
  // Nanoseconds.
  int64_t CollectTimeout = 0;
  // Each one a database; they hold passwords and are never logged.
  std::vector<std::string> ConnStrings;
  std::vector<CustomQuery> CustomQueries;
};

// Reads the configuration (keys matched without regard to case, others ignored). Errors: the JSON
// reader's (logged as "Could not parse config"), "list of connections strings should contain at
// least one string", "custom query at index <i> refused: <why>" for a query that is not one
// SELECT or WITH statement. A time-out that is absent, zero or negative becomes 40 s, with a
// warning.
Result<CollectorConfig> Parse(std::string_view raw);

}  // namespace zelk::plugins::oracledb::v5::config
