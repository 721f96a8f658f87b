// The metrics plugin library v1's benchmarks convert and serve: `count` metrics of four namespace
// elements, three tags (one differing per metric), unit, description and a float64; about 200
// bytes each on the wire.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::bench::plib1 {

inline std::vector<plugin_lib::v1::plugin::Metric> MakeMetrics(int count) {
  namespace plugin = ::zelk::plugin_lib::v1::plugin;
  std::vector<plugin::Metric> out(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    plugin::Metric& m = out[static_cast<size_t>(i)];
    m.Namespace = plugin::NewNamespace({"zelk", "host", "cpu", "utilization_percent"});
    m.Version = 1;
    m.Tags = {{"hostname", "bench-host-01"},
              {"plugin_running_on", "bench-host-01"},
              {"core", std::to_string(i)}};
    m.Timestamp = plugin::TimePoint(std::chrono::seconds(1700000000 + i));
    m.Unit = "percent";
    m.Description = "Share of time the core spent running user code";
    m.Data = 42.5 + i;
  }
  return out;
}

}  // namespace zelk::bench::plib1
