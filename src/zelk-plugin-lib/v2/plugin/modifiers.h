// The modifiers plugin code hands to AddMetric and AlwaysApply. Each calls one setter of the
// metric it is applied to.
//
//   auto tags = std::make_shared<plugin::TagMap>();
//   auto by_host = plugin::MetricTags(tags);   // reads *tags each time it is applied
//   (*tags)["host"] = hostname;
//   ctx.AddMetric("/app/requests", n, {by_host, plugin::MetricTypeSum()});
#pragma once

#include <memory>
#include <string>

#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugin_lib::v2::plugin {

// Adds the one tag `key`=`value`.
Modifier MetricTag(std::string key, std::string value);
// Adds the tags of `tags`. The table is shared, not copied: changes the caller makes before the
// modifier is applied are the tags it adds.
Modifier MetricTags(std::shared_ptr<const TagMap> tags);
// Adds the tags of a table of its own.
Modifier MetricTags(TagMap tags);
// Sets the unit.
Modifier MetricUnit(std::string unit);
// Sets the kind to gauge (1).
Modifier MetricTypeGauge();
// Sets the kind to sum (2).
Modifier MetricTypeSum();

}  // namespace zelk::plugin_lib::v2::plugin
