// For the library's own use, not for plugin code: the tag table of a modifier that records may
// share instead of copying.
//
//   if (const auto* table = FixedTagTable(*modifier)) {
//     record.AddTagTable(*table);   // a record without tags shares it
//   } else {
//     modifier->UpdateMetric(record);
//   }
#pragma once

#include <memory>

#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugin_lib::v2::plugin {

// The table of a modifier made by MetricTag or MetricTags(TagMap), which nothing changes once the
// modifier exists; nullptr for any other modifier. MetricTags over a caller's table gives nullptr:
// the caller may still change that table, and a metric takes its tags as they are when added.
const std::shared_ptr<const TagMap>* FixedTagTable(const MetricModifier& modifier);

}  // namespace zelk::plugin_lib::v2::plugin
