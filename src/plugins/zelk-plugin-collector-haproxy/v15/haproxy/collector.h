// The HAProxy sub-collector of tol, registered as "haproxy". Load keeps the task's endpoints
// (config::Parse) in the task's context under "config"; each Collect fetches every endpoint on a
// worker of its own, at the same time, and adds each endpoint's values as
// |haproxy|<endpoint>|<pxname>|<svname>|<field> with the field's unit and type. A failing
// endpoint is logged ("Fetching data failed", "Reading data failed", "Parsing data failed", with
// the endpoint without its credentials) and never hides the others; Collect fails only without
// a loaded configuration. The catalogue holds the 133 columns, none of them default metrics.
#pragma once

#include <memory>
#include <string>

#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::haproxy {

namespace plugin = plugin_lib::v2::plugin;

class collector final : public plugin::Collector,
                        public plugin::LoadableCollector,
                        public plugin::DefinableCollector {
 public:
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  std::string Name() const { return "haproxy"; }
  std::string Version() const { return "0.0.0"; }
};

// The registry's creator of this sub-collector.
std::shared_ptr<tol::CollectorCreator> NewCreator();

}  // namespace zelk::plugins::haproxy
