// zelk-plugin-collector-bridge-jolokia: the jolokia input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/jolokia/jolokia.h"

namespace {

constexpr char kHelp[] =
    R"(zelk-plugin-collector-bridge-jolokia: reads MBean attributes of Java servers through
Jolokia agents, one request per server.

A task configures it under the key "jolokia": context (default /jolokia/), mode (local, or
proxy: the table proxy {host, port, username, password} is the agent and each server its
target), delimiter (default _), response_header_timeout (3s, bounds the connection),
client_timeout (4s, the whole request), servers (tables name, host, port, username, password)
and metrics (tables name, mbean, attribute, path).

Servers and metrics are lists of tables: they need plugin library v2 (a version 2 task; the
program then runs with --plugin-api-v2). Plugin library v1 cannot set them, and the input
collects nothing there. Metrics: /jolokia/<metric name>, map values as
<name><delimiter><key>, tagged jolokia_name, jolokia_host and jolokia_port. Example:
examples/tasks/bridge-jolokia-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::jolokia::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "jolokia");
}
