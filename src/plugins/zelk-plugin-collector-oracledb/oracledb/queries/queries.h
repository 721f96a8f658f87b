// What the Oracle collector program asks a database: the property queries that tell what kind of
// installation it is, the 39 metric queries with the versions their SQL suits, the properties
// they need and how each metric is computed from a scanned row, and the conversion of a user's
// custom query into the same form.
//
//   for (const MetricQuery& q : MetricQueries()) {
//     auto rows = db->Query(q.Shared->Query);
//     while (rows->Next()) {
//       Destinations d = q.Shared->Args();
//       if (!rows->Scan(d)) continue;
//       for (const MetricCalc& c : q.Mcs) {
//         auto [names, value] = c.CalcFn(d);   // {"tablespace", "*tablespace|users", "size"}
//       }
//     }
//   }
//
// The catalogue is the one tol's Oracle sub-collector reads (the same texts, bounds and
// calculations), seen through this program's records: a dynamic element is written "*process",
// and a calculation hands back the element filled in, "*process|freeable". Its lists are built
// once, at their first use, and only read afterwards, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/version/version.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/queries.h"

namespace zelk::plugins::oracledb::oracledb::queries {

// The scan destinations of one row.
using Destinations = std::vector<dbaccess::Dest>;

// A property a query needs (the catalogue always asks for true).
using QueryRequestedProperty = ::zelk::plugins::oracledb::v5::queries::QueryRequestedProperty;

struct MetricCalc {
  // The definition path under oracledb/*db_host; "*process", "*tablespace" and "*user" are
  // dynamic elements.
  std::vector<std::string> Name;
  // The path of this row's metric (dynamic elements filled in) and its value.
  std::function<std::pair<std::vector<std::string>, double>(const Destinations&)> CalcFn;
  std::string Description;
};

struct MetricQuery {
  std::vector<MetricCalc> Mcs;
  // The rest of the query as both collectors hold it: `Query` (the SQL text), `Args` (fresh
  // destinations, one per column), `SingleRow`, `SumRows` (the numbers of all rows added up and
  // the metrics computed once, as for the ASM disks), `VersionMin`, `VersionMax` and
  // `RequiredProperties`.
  std::shared_ptr<const ::zelk::plugins::oracledb::v5::queries::MetricQuery> Shared;
};

// A custom query: the SQL as given, one float column per metric name, the first row only; the
// name "a.b" is the path custom/a/b.
MetricQuery ConvertCustomQuery(std::string sql, const std::vector<std::string>& metrics);

// IS_RAC_SQL, IS_EXADATA_SQL and ON_ASM_SQL: the first calculation names the property, which
// holds when its value is above 0 (ON_ASM_SQL: when the first disk's row scans).
const std::vector<MetricQuery>& PropertyQueries();
// The 39 metric queries, in catalogue order.
const std::vector<MetricQuery>& MetricQueries();

}  // namespace zelk::plugins::oracledb::oracledb::queries
