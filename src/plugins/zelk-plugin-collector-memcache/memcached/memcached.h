// The memcached collector of plugin API v1: on each collect call it reads every configured
// server's statistics, one server after another, and answers with the requested ones under
// memcached/<server address>/<statistic path>.
//
//   plugin::StartCollector(std::make_shared<Memcached>(), "memcached", 6);
//
// Collect calls may run at once; they share only the read-only statistics catalogue.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::memcache::memcached {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

struct endpointConfig {
  std::string address;
  std::string protocol;

  friend bool operator==(const endpointConfig&, const endpointConfig&) = default;
};

// The servers of "endpoints": one a line, each an address optionally preceded by "text|" or
// "binary|".
Result<std::vector<endpointConfig>> getConfig(const plugin::Config& cfg);

class Memcached : public plugin::Collector {
 public:
  Result<std::vector<plugin::Metric>> CollectMetrics(
      std::vector<plugin::Metric> requested) override;
  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override;
};

}  // namespace zelk::plugins::memcache::memcached
