// zelk-plugin-collector-bridge-nginx: the nginx input as a collector plugin.
#include "plugins/zelk-plugin-collector-bridge/bridge/entry.h"
#include "plugins/zelk-plugin-collector-bridge/cmd/help.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/nginx/nginx.h"

namespace {

constexpr char kHelp[] = R"(zelk-plugin-collector-bridge-nginx: reads nginx stub status pages.

A task configures it under the key "nginx": urls (the status pages), response_timeout, and the
TLS keys tls_ca, tls_cert, tls_key and insecure_skip_verify (false: servers are verified).
Metrics: /nginx/active, accepts, handled, requests, reading, writing and waiting, tagged server
and port. Example: examples/tasks/bridge-nginx-file.yaml.
)";

}  // namespace

int main(int argc, char** argv) {
  zelk::plugins::bridge::cmd::HelpIfAsked(argc, argv, kHelp);
  zelk::plugins::bridge::inputs::nginx::Register();
  return zelk::plugins::bridge::RunProgram(argc, argv, "nginx");
}
