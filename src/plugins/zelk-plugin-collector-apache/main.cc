// zelk-plugin-collector-apache: the Apache httpd collector, a plugin of API v1 named "apache".
#include <memory>

#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-collector-apache/apache/apache.h"
#include "zelk-plugin-lib/args/args.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

// This is a raw string, so line breaks, blanks and column alignment are printed exactly as typed.
// The metric names and task settings are described by hand, so a change to either in the collector
// has to be repeated here. The last sentence announces the library's options and has to stay at
// the end.
constexpr char kHelp[] = R"(zelk-plugin-collector-apache: the Apache httpd collector "apache".

The daemon starts this program when the plugin is loaded. On every collect it reads the
machine-readable mod_status page of each configured web server (one request each, side by side,
at most 10 s), and answers with the requested metrics of every server it could read:
  /apache/<server name>/<name>             BusyWorkers, IdleWorkers, ReqPerSec, Total_Accesses,
                                           Uptime, ... and, unless safe, ServerVersion, Load1, ...
  /apache/<server name>/workers/<state>    the scoreboard's counts: Waiting, Reading, Sending,
                                           Keepalive, Open, ... (11 states)
"*" as the server name asks every server; with a single server /apache/<name> works as well.
A server that fails is logged ("Could not get metrics from apache") and the others are answered.
mod_status must allow this host and ExtendedStatus On gives the CPU and request figures.

Task configuration (namespace apache):
  apache_mod_status_url  the servers, one a line: the status page's URL with "?auto", then
                         optionally blanks and the server's name (default: the URL's host and
                         port) (default http://127.0.0.1:80/server-status?auto)
  safe                   true leaves the extended metrics out of the catalogue (default false)

The plugin library's options follow.

)";

}  // namespace

int main(int argc, char** argv) {
  namespace apache = zelk::plugins::collector_apache::apache;
  // By default a write to a pipe or socket whose other end has closed kills the process with
  // SIGPIPE; with the signal ignored the write returns an error instead. It comes first so that it
  // holds before the collector starts.
  zelk::pkg::recovery::IgnoreSigpipe();
  // Looks at the arguments before the collector object is made.
  zelk::plugin_lib::args::PrintIfHelpAsked(argc, argv, kHelp);
  // The result of StartCollector becomes the exit status of the process.
  return zelk::plugin_lib::v1::plugin::StartCollector(std::make_shared<apache::Apache>(), "apache",
                                                      apache::pluginVersion());
}
