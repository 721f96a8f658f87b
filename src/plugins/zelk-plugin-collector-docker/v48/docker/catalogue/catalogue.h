// The Docker sub-collector's metric catalogue: the dynamic elements (groups) and every metric the
// sub-collector reports, each with its description, declared to the plugin library when it asks
// for the plugin's definition.
//
//   Result<void> collectorPlugin::PluginDefinition(plugin::CollectorDefinition& def) {
//     catalogue::Define(def);
//     return {};
//   }
//
// Every definition has an empty unit (units travel on the metrics themselves) and is collected by
// default. Groups and metrics only: no prefix, example configuration or limits.
#pragma once

#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::docker::catalogue {

// Declares the 7 groups, then the 389 metric definitions.
void Define(plugin_lib::v2::plugin::CollectorDefinition& def);

}  // namespace zelk::plugins::docker::catalogue
