// The "oracledb" sub-collector of tol: per task the parsed configuration and a handle per
// connection string kept in the task's context, per collection every database read at once
// (client.h), and the definitions of the catalogue's metrics under |oracledb|[db_host]|.
//
//   tol::registerCollector("oracledb", oracledb::NewCreator());
#pragma once

#include <memory>
#include <string>

#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::oracledb::v5::oracledb {

namespace plugin = ::zelk::plugin_lib::v2::plugin;

class collectorPlugin final : public plugin::Collector,
                              public plugin::LoadableCollector,
                              public plugin::UnloadableCollector,
                              public plugin::DefinableCollector {
 public:
  // Error: "could not parse config <cause>".
  Result<void> Load(plugin::Context& ctx) override;
  // Closes the task's database handles; never fails.
  Result<void> Unload(plugin::Context& ctx) override;
  // Errors: "could not load OracleDB client with configuration from context: <cause>",
  // "error while collecting metrics: <cause>".
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  std::string Name() const { return "oracledb"; }
  std::string Version() const { return "0.0.0"; }
};

std::shared_ptr<tol::CollectorCreator> NewCreator();

}  // namespace zelk::plugins::oracledb::v5::oracledb
