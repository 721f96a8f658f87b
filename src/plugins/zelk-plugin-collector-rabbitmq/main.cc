// zelk-plugin-collector-rabbitmq: the RabbitMQ collector, a streaming plugin of API v1 named
// "rabbitmq".
#include <memory>
#include <string_view>

#include "pkg/recovery/recovery.h"
#include "pkg/semverutil/semverutil.h"
#include "plugins/zelk-plugin-collector-rabbitmq/envfile.h"
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/client/client.h"
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/rabbitmq.h"
#include "zelk-plugin-lib/args/args.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

constexpr std::string_view kVersion = "v24.0.4";

constexpr char kHelp[] = R"(zelk-plugin-collector-rabbitmq: the RabbitMQ collector "rabbitmq".

The daemon starts this program when the plugin is loaded; a task streams from it. Once a task's
requested metrics arrive it reads the management HTTP API of a cluster node (rabbitmq_management)
at once and then every "interval": the running nodes, the overview, the cluster name, exchanges,
each node's statistics, queues and virtual hosts. It sends each cycle's metrics as one list:
  rabbitmq/exchanges/<vhost_name>/<exchange_name>/..., rabbitmq/nodes/<node_name>/...,
  rabbitmq/queues/<vhost_name>/<queue_name>/..., rabbitmq/vhosts/<vhost_name>/...
(102 metrics; names lower case with punctuation as "_"; the root virtual host "/" is "default"),
tagged cluster_name, and queue metrics master_node. A failed cycle is reported as "RabbitMq
plugin was unable to gather metrics" and the next one tries again. No request waits more than
5 s; HTTP_PROXY, HTTPS_PROXY and NO_PROXY of the environment apply.

Task configuration (namespace rabbitmq, none required):
  url                       the node's management API (default http://localhost:15672)
  user                      user name (default guest)
  password                  password (default: DEFAULT_DB_PASSWORD of the environment, base64)
  autorecover               when the node fails, go on with another management node of the
                            cluster (default false)
  collect-system-exchanges  keep exchanges and queues named amq.* (default false)
  interval                  time between cycles, a duration such as 30s or 1m30s (default 60s)

DEFAULT_DB_PASSWORD may also be set in the file default.env of the working folder
(DEFAULT_DB_PASSWORD=<base64>), read only when it is a regular file owned by root or this
program's user and writable by nobody else.

The plugin library's options follow.

)";

int64_t pluginVersion() {
  namespace semverutil = ::zelk::pkg::semverutil;
  const uint64_t major = semverutil::FromString(kVersion).value_or(semverutil::Version{}).major;
  return major == 0 ? 1 : static_cast<int64_t>(major);
}

}  // namespace

int main(int argc, char** argv) {
  namespace rabbitmq = ::zelk::plugins::rabbitmq;
  zelk::pkg::recovery::IgnoreSigpipe();
  zelk::plugin_lib::args::PrintIfHelpAsked(argc, argv, kHelp);
  rabbitmq::LoadEnvFile("default.env");
  auto manager = std::make_shared<rabbitmq::client::ManagerAPI>(
      std::make_shared<rabbitmq::client::APIClientFactory>());
  return zelk::plugin_lib::v1::plugin::StartStreamCollector(
      std::make_shared<rabbitmq::RabbitMQ>(std::move(manager)), rabbitmq::kPluginName,
      pluginVersion());
}
