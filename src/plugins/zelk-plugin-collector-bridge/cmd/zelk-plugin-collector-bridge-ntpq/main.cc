// zelk-plugin-collector-bridge-ntpq: the ntpq input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/ntpq/ntpq.h"

namespace {

constexpr char kHelp[] = R"(zelk-plugin-collector-bridge-ntpq: reads the peers table of ntpq -p.

A task configures it under the key "ntpq": dns_lookup (false runs ntpq -p -n). ntpq is found on
the PATH. Metrics: /ntpq/{stratum,when,poll,reach,delay,offset,jitter} tagged remote, refid,
type and state_prefix. Example: examples/tasks/bridge-ntpq-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::ntpq::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "ntpq");
}
