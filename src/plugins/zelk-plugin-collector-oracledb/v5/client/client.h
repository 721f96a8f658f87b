// One collection of tol's Oracle sub-collector: a worker per connection string, all at once,
// under the configured time-out. A worker takes the database handle the task keeps for its
// string (pinged, replaced when the ping fails), reads the instance's identity, status and
// round-trip time, decides the database's properties and runs the custom queries and the
// catalogue queries that suit its version and properties, adding every metric under
// |oracledb|<host>| with the tags db_id, db_version and db_instance_name.
//
//   auto client = std::make_shared<OracleDbClient>(*config::Parse(ctx.RawConfig()));
//   ctx.Store("collector_service", client);                 // Load
//   client->Collect(collect_ctx);                           // each collection
//   client->CloseHandles(ctx);                              // Unload
//
// Guarantees: Collect returns at the first worker's error, at the time-out or when every worker
// is done, whichever comes first, and never waits for a worker after that. A worker still running
// then goes on with what it owns (its handle, the configuration, a guard of the collect context
// that refuses its metrics once Collect returned) and ends on its own; its handle stays the task's
// and is closed by CloseHandles, or by the worker itself when CloseHandles came first.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/config/config.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::oracledb::v5::client {

namespace plugin = ::zelk::plugin_lib::v2::plugin;

class OracleDbClient {
 public:
  explicit OracleDbClient(config::CollectorConfig cfg)
      : cfg(std::make_shared<const config::CollectorConfig>(std::move(cfg))) {}

  // Errors: "timed out collecting metrics", or the first error a worker reported ("could not open
  // database <string without its password>: <cause>", "could not query database information:
  // <cause>", ...), which is logged.
  Result<void> Collect(plugin::CollectContext& ctx);

  // Closes the handle cached in the task's context for each connection string (at once when no
  // worker uses it, else when its worker lets go).
  void CloseHandles(plugin::Context& ctx) const;

  const config::CollectorConfig& config() const { return *cfg; }

 private:
  std::shared_ptr<const config::CollectorConfig> cfg;
};

}  // namespace zelk::plugins::oracledb::v5::client
