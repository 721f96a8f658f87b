/*
 * Supplies the kind and unit modifiers, built on first use in function-local statics, whose
 * initialisation is thread-safe, and then reused by later calls.
 */
#include "plugins/zelk-plugin-collector-psutil/metrics/metrics.h"

#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::psutil {

const plugin::Modifier& gaugeType() {
  static const plugin::Modifier kGauge = plugin::MetricTypeGauge();
  return kGauge;
}

const plugin::Modifier& sumType() {
  static const plugin::Modifier kSum = plugin::MetricTypeSum();
  return kSum;
}

plugin::Modifier unitOf(std::string_view unit) {
  // All three are built on the first call, whichever unit it asks for; other units bypass them.
  static const plugin::Modifier kPercent = plugin::MetricUnit("%");
  static const plugin::Modifier kBytes = plugin::MetricUnit("B");
  static const plugin::Modifier kMilliseconds = plugin::MetricUnit("ms");
  if (unit == "%") return kPercent;
  if (unit == "B") return kBytes;
  if (unit == "ms") return kMilliseconds;
  return plugin::MetricUnit(std::string(unit));
}

}  // namespace zelk::plugins::psutil
