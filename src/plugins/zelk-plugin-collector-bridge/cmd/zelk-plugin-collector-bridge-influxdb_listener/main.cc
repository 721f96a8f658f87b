// zelk-plugin-collector-bridge-influxdb_listener: the socket_listener input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/socket_listener/socket_listener.h"

namespace {

constexpr char kHelp[] =
    R"(zelk-plugin-collector-bridge-influxdb_listener: receives line protocol on a socket.

A streaming collector. A task configures it under the key "influxdb_listener": service_address
(tcp://, udp://, unix:// or unixgram://; default tcp://127.0.0.1:8094), max_connections,
read_timeout, read_buffer_size, socket_mode, keep_alive_period and the TLS keys tls_cert,
tls_key and tls_allowed_cacerts. Each line "name,tag=v field=1.5,n=2i <ns>" becomes
/influxdb_listener/<name>/<field> with the line's tags and time. Example:
examples/tasks/bridge-influxdb_listener-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::socket_listener::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "influxdb_listener");
}
