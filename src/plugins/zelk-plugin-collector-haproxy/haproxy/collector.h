// The HAProxy collector of plugin API v1: on each collect call it reads the task's endpoints,
// fetches every endpoint's statistics page once, each on a thread of its own, and answers every
// requested metric from each endpoint's table as haproxy/<endpoint>/<proxy>/<service>/<column>,
// the endpoint named by its safe text (its URL without credentials).
//
//   plugin::StartCollector(std::make_shared<Collector>(), "haproxy", pluginVersion("v13.0.4"));
//
// Collect calls may run at once. Each endpoint's client is made the first time it is collected
// and kept for the life of the program, keyed by everything that sets it apart (URL with its
// credentials, time-out), so tasks whose endpoints differ only in credentials never share one.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::haproxy::haproxy {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

// The major number of a version text ("v13.0.4" gives 13); 1 for a text that does not read or
// whose major number is 0.
int64_t pluginVersion(std::string_view text);

class Collector : public plugin::Collector {
 public:
  Collector();
  ~Collector() override;

  // Errors: "no metrics requested" and the configuration's; a failing endpoint is logged and
  // costs only its own metrics.
  Result<std::vector<plugin::Metric>> CollectMetrics(
      std::vector<plugin::Metric> requested) override;
  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  // The 74 metric types, one per column that is not textual, in the columns' order.
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace zelk::plugins::haproxy::haproxy
