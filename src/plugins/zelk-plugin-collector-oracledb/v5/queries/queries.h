// What tol's Oracle sub-collector asks a database and how a result row becomes metrics: the
// query and metric records, the value of one metric from one scanned row (`Calculate`), the
// conversion of a configured custom query, and the fixed lists of the catalogue.
//
//   for (const MetricQuery& q : Queries()) {
//     auto rows = db->Query(q.Query);
//     while (rows->Next()) {
//       auto dest = q.Args();
//       if (!rows->Scan(dest)) continue;
//       for (const Metric& m : q.Mcs) {
//         Calculated c = m.Calculate(dest);   // name elements, modifiers, value
//         ...
//       }
//       if (q.SingleRow) break;
//     }
//   }
//
// The lists are built once, at their first use, and never change; every thread reads them
// without locking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/version/version.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::oracledb::v5::queries {

namespace plugin = ::zelk::plugin_lib::v2::plugin;

// The scan destinations of one row.
using Row = std::vector<dbaccess::Dest>;

// One metric computed from one row.
struct Calculated {
  std::vector<std::string> Name;
  plugin::Modifiers Modifiers;
  double Value = 0;
};

using CalcFn = std::function<Calculated(const std::vector<std::string>& name, const Row& row,
                                        plugin::Modifiers modifiers)>;

struct Metric {
  // Elements below the host element; "[process]", "[tablespace]" and "[user]" are filled in by
  // the calculation.
  std::vector<std::string> Name;
  // When empty, the value is the float at argNum.
  CalcFn calcFn;
  int argNum = 0;
  // Gauge or sum; none for the property records.
  plugin::Modifier MetricType;
  std::string Unit;
  // The modifier of Unit, made once; when none, Calculate makes one from Unit.
  plugin::Modifier UnitModifier;
  bool IsDefault = false;
  std::string Description;

  // The type modifier, then the unit's when there is a unit, and the value.
  Calculated Calculate(const Row& row) const;
};

struct QueryRequestedProperty {
  std::string Name;
  bool Value = false;
};

struct MetricQuery {
  std::vector<Metric> Mcs;
  // Fresh destinations for one row: a float or a text per column.
  std::function<Row()> Args;
  // Only the first row that scans counts.
  bool SingleRow = false;
  // The float columns of all rows are added up and the metrics computed once from the sums (one
  // row per ASM disk, summary metrics over all of them).
  bool SumRows = false;
  std::string Query;
  std::optional<version::OracleDbVersion> VersionMin;
  std::optional<version::OracleDbVersion> VersionMax;
  std::vector<QueryRequestedProperty> RequiredProperties;
};

// The custom query `sql` with one float column per metric name: the names become "custom"
// followed by the name's "."-separated parts, gauges, of the first row only.
MetricQuery ConvertCustomQuery(std::string sql, const std::vector<std::string>& metrics);

// IS_RAC_SQL, IS_EXADATA_SQL and ON_ASM_SQL, in this order: each record's first metric names the
// property, which holds when its value is greater than 0 (ON_ASM_SQL: when a first row scans).
const std::vector<MetricQuery>& PropertyQueries();
// instance_status, database_status and net|response_time, which the client computes itself.
const std::vector<Metric>& InstanceMetrics();
// The 39 catalogue queries, in catalogue order.
const std::vector<MetricQuery>& Queries();

}  // namespace zelk::plugins::oracledb::v5::queries
