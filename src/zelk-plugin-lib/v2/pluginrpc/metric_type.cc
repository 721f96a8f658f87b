/*
 * Gives a metric type's generated enum name, falling back to decimal digits for numbers the enum
 * lacks.
 */
#include "zelk-plugin-lib/v2/pluginrpc/metric_type.h"

namespace zelk::plugin_lib::v2::pluginrpc {

std::string MetricTypeString(int type) {
  if (::pluginrpc::MetricType_IsValid(type)) {
    return ::pluginrpc::MetricType_Name(static_cast<::pluginrpc::MetricType>(type));
  }
  return std::to_string(type);
}

}  // namespace zelk::plugin_lib::v2::pluginrpc
