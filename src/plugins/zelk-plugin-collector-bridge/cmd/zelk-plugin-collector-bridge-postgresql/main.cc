// zelk-plugin-collector-bridge-postgresql: the postgresql input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/postgresql/postgresql.h"

namespace {

constexpr char kHelp[] =
    R"(zelk-plugin-collector-bridge-postgresql: reads pg_stat_database and pg_stat_bgwriter.

A task configures it under the key "postgresql": address (a libpq connection string or URL),
outputaddress (the server tag instead of the address), max_lifetime, databases and
ignored_databases. It connects when the task is loaded. Metrics: /postgresql/<column> tagged db
and server (the address without its password). Example:
examples/tasks/bridge-postgresql-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::postgresql::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "postgresql");
}
