// The text of a metric type: its name ("GAUGE"), or the number in decimal when it has none (a
// number read from a newer peer stays as read and is written back unchanged).
#pragma once

#include <string>

#include "zelk-plugin-lib/v2/pluginrpc/plugin_v2.pb.h"

namespace zelk::plugin_lib::v2::pluginrpc {

std::string MetricTypeString(int type);

}  // namespace zelk::plugin_lib::v2::pluginrpc
