// zelk-plugin-collector-bridge-redis: the redis input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/redis/redis.h"

namespace {

constexpr char kHelp[] = R"(zelk-plugin-collector-bridge-redis: reads INFO of redis servers.

A task configures it under the key "redis": servers (tcp://[:password@]host:port or
unix:///path) and password (for servers whose address has none). Metrics: /redis/<INFO value>
tagged server, port and replication_role, /redis/redis_keyspace/{keys,expires,avg_ttl} tagged
database, /redis/redis_cmdstat/{calls,usec,usec_per_call} tagged command. Passwords are never
shown. Example: examples/tasks/bridge-redis-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::redis::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "redis");
}
