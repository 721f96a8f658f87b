#include "plugins/zelk-plugin-collector-oracledb/entry.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "pkg/recovery/recovery.h"
#include "pkg/semverutil/semverutil.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/oracledb.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace zelk::plugins::oracledb {

namespace {

constexpr char kHelp[] =
    R"(zelk-plugin-collector-oracledb: the Oracle database collector "oracledb".

The daemon starts this program when the plugin is loaded. On every collect it opens each
configured database, all side by side, reads its identity, status and response time, finds out
whether it is a cluster instance, uses engineered storage or sits on ASM disks, and runs the
statistics queries that suit its version and the requested metrics, then the custom queries; it
answers with the requested ones as oracledb/<database host>/<metric>, tagged db_id, db_version
and db_instance_name. A collect waits up to 40 s for its databases: what came by then is the
answer. A database that cannot be read fails the whole collect with its error. Every statement
runs read-only. The Oracle client library (libclntsh.so) is loaded when a database is first
opened; without it every collect fails with "Oracle client library not available".

Task configuration (namespace oracledb):
  oracle_connection_strings  required: the databases, one a line, either
                               oracle://user:password@host:port/service?ssl=true&wallet=/dir
                               user/password@host:port/service
                             (port 1521 when left out); passwords never reach the log
  custom_sql_queries         optional: a YAML list of queries of your own, each one SELECT or
                             WITH statement with a metric name per result column, read from
                             the first row (a.b is the metric oracledb/<host>/custom/a/b):
                               - sql: select reads, writes from app_stats
                                 metrics: [reads.total, writes]

The plugin library's options follow.

)";

}  // namespace

int64_t pluginVersion(std::string_view text) {
  namespace semverutil = pkg::semverutil;
  const auto safeParseVersion = [](std::string_view t) {
    return semverutil::FromString(t).value_or(semverutil::FromString("0.0.0").value());
  };
  const uint64_t major = safeParseVersion(text).major;
  return major == 0 ? 1 : static_cast<int64_t>(major);
}

int Run(int argc, char** argv, std::chrono::nanoseconds wait) {
  pkg::recovery::IgnoreSigpipe();
  // The library prints its own options after this text.
  if (std::any_of(argv + 1, argv + argc, [](std::string_view a) {
        return a == "-h" || a == "--h" || a == "-help" || a == "--help";
      })) {
    std::fputs(kHelp, stdout);
    std::fflush(stdout);
  }
  const int64_t version = pluginVersion(kVersion);
  // Built before the library serves, so no call waits on it.
  (void)oracledb::DefinitionTree();
  return plugin_lib::v1::plugin::StartCollector(std::make_shared<oracledb::Collector>(wait),
                                                "oracledb", version);
}

}  // namespace zelk::plugins::oracledb
