// A metric's value written as JSON, as the publishers that print metrics write it.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugin_lib::v2::plugin {

// Numbers in their own width, texts, booleans, bytes in standard Base64 and a summary as
// {"Count","Sum"}; an empty value is null. A histogram's table is keyed by floats, which a JSON
// object cannot carry: "json: unsupported type: map[float64]float64". NaN and the infinities
// leave their error in the writer.
Result<void> PutValueJSON(pkg::json::Writer& w, const MetricValue& value);

}  // namespace zelk::plugin_lib::v2::plugin
