// zelk-plugin-collector-bridge-consul: the consul input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/consul/consul.h"

namespace {

constexpr char kHelp[] =
    R"(zelk-plugin-collector-bridge-consul: reads the health checks of a Consul agent.

A task configures it under the key "consul": address (host:port, default 127.0.0.1:8500),
scheme (http or https), token (sent as X-Consul-Token), username and password (basic
authentication), datacenter, tls_ca, tls_cert, tls_key, insecure_skip_verify (false: the agent's
certificate is verified) and tag_delimiter (splits service tags into key and value). Each request
has 5 s. Metrics: /consul/consul_health_checks/passing, critical, warning (1 or 0), check_name,
service_id and status, tagged node, service_name, check_id and the service tags. Example:
examples/tasks/bridge-consul-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::consul::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "consul");
}
