// The RabbitMQ collector of plugin API v1, a streaming collector: the daemon sends a task's
// requested metrics over one stream; the collector reads the management API of a cluster node
// at once and then every "interval", maps the documents to metrics under rabbitmq/<kind>/... and
// sends each cycle's metrics as one list (a failed cycle as the error text "RabbitMq plugin was
// unable to gather metrics", its cause only in the log).
//
//   plugin::StartStreamCollector(std::make_shared<RabbitMQ>(
//       std::make_shared<client::ManagerAPI>(std::make_shared<client::APIClientFactory>())),
//       "rabbitmq", 24);
//
// One manager serves every stream of the process. Within a stream one cycle runs at a time: a
// tick that comes during a cycle is skipped, a new request during one runs as soon as it ends.
// The root virtual host "/" is named "default" in namespaces; exchanges and queues whose names
// begin with "amq." are left out unless "collect-system-exchanges" is set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/client/client.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::rabbitmq {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

inline constexpr char kPluginName[] = "rabbitmq";
inline constexpr char kCycleFailed[] = "RabbitMq plugin was unable to gather metrics";

class RabbitMQ : public plugin::StreamCollector {
 public:
  explicit RabbitMQ(std::shared_ptr<client::Manager> manager) : manager_(std::move(manager)) {}

  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  // The 102 metrics of the mappings, whatever the configuration.
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override;
  // Ends, with "closed requested metrics channel", once `requests` is closed.
  Result<void> StreamMetrics(const pkg::sync::Context& ctx,
                             pkg::sync::Channel<std::vector<plugin::Metric>> requests,
                             pkg::sync::Channel<std::vector<plugin::Metric>> metrics,
                             pkg::sync::Channel<std::string> errors) override;

  // One cycle over `requested` (not empty), configured by its first metric. Fails only when the
  // configuration cannot be read or the manager gets no documents.
  Result<std::vector<plugin::Metric>> DoCollectMetrics(
      const std::vector<plugin::Metric>& requested);

 private:
  std::shared_ptr<client::Manager> manager_;
};

// The documents with the root virtual host "/" named "default": the compact members
// "vhost":"/" of exchanges and queues and "name":"/" of vhosts.
void replaceDefaultVhostName(client::PackedApiResponse& docs);

// `collected` without the metrics of system exchanges and queues (a fourth namespace element
// beginning with "amq_"), unless the first metric's configuration sets collect-system-exchanges.
std::vector<plugin::Metric> collectMetricsByMapping(std::vector<plugin::Metric> collected);

}  // namespace zelk::plugins::rabbitmq
