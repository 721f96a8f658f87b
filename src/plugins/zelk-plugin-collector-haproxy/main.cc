// zelk-plugin-collector-haproxy: the HAProxy collector, a plugin of API v1 named "haproxy".
#include <memory>
#include <string_view>

#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/collector.h"
#include "zelk-plugin-lib/args/args.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

constexpr std::string_view kVersion = "v13.0.4";

constexpr char kHelp[] = R"(zelk-plugin-collector-haproxy: the HAProxy collector "haproxy".

The daemon starts this program when the plugin is loaded. On every collect it reads the
statistics page of each configured HAProxy once, all endpoints side by side, and answers with the
requested columns as haproxy/<endpoint>/<proxy>/<service>/<column>, "*" standing for every
endpoint, proxy, service or column; the endpoint is named by its URL without credentials.
Numbers are sent as they stand; mode, status, agent_status and check_status become integers
(status: UP 5, OPEN 4, MAINT 3, NOLB 2, DOWN 1), and a cell that is no number also becomes a tag
of its column. An endpoint that fails is logged and the others are read.

Task configuration (namespace haproxy):
  endpoint  the endpoints (default unix:///run/haproxy/admin.sock), either one URL a line:
              unix:///run/haproxy/admin.sock               the stats socket
              http://user:password@127.0.0.1:8404/stats;csv  the statistics page's CSV export
              https://...                                  verified against the system's roots
                                                           or the bundle SSL_CERT_FILE names
              mock://v1.7, mock://v1.5.19                  canned pages for trying it out
            or a YAML document listing them with their own credentials and time-outs:
              list:
                - endpoint: http://127.0.0.1:8404/stats;csv
                  username: admin
                  password: secret
                  timeout: 3s
                - endpoint: unix:///run/haproxy/admin.sock
  timeout   the time-out of every endpoint without one of its own, a duration (default 5s);
            it bounds the whole exchange with the endpoint

The plugin library's options follow.

)";

}  // namespace

int main(int argc, char** argv) {
  namespace haproxy = zelk::plugins::haproxy::haproxy;
  zelk::pkg::recovery::IgnoreSigpipe();
  // The library prints its own options after this text.
  zelk::plugin_lib::args::PrintIfHelpAsked(argc, argv, kHelp);
  return zelk::plugin_lib::v1::plugin::StartCollector(std::make_shared<haproxy::Collector>(),
                                                      "haproxy", haproxy::pluginVersion(kVersion));
}
