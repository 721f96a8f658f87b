// zelk-plugin-collector-bridge-cassandra: the cassandra input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/cassandra/cassandra.h"

namespace {

constexpr char kHelp[] =
    R"(zelk-plugin-collector-bridge-cassandra: reads Cassandra's MBeans through Jolokia agents.

A task configures it under the key "cassandra": context (the agent's read path, default
/jolokia/read), servers (texts "[user:password@]host:port"; the user information logs in with
basic authentication) and metrics (texts "/<mbean>/<attribute>", MBean patterns with "*"
allowed). Each request has 5 s. Metrics: /cassandra/java<type>/<attribute> for java.lang MBeans
and /cassandra/cassandra<type>/<attribute> for the Cassandra metrics domain, map values as
<attribute>_<key>, tagged host and the MBean's other properties (keyspace, scope, name). Both
lists are texts, so tasks of either plugin library set them. Example:
examples/tasks/bridge-cassandra-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::cassandra::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "cassandra");
}
