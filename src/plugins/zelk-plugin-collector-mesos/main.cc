// zelk-plugin-collector-mesos: the Mesos collector, a plugin of API v1 named "mesos".
#include <memory>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/mesos.h"
#include "zelk-plugin-lib/args/args.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

// Being a raw string, it is printed with exactly these line breaks and spaces, so the column
// layout must be kept by hand. The closing sentence and blank line lead into the options that the
// plugin library lists after it.
constexpr char kHelp[] = R"(zelk-plugin-collector-mesos: the Mesos collector "mesos".

The daemon starts this program when the plugin is loaded. A requested metric under /mesos/agent
reads the agent's /metrics/snapshot and /monitor/statistics and answers with
  /mesos/agent/<snapshot name>                      (e.g. /mesos/agent/slave/cpus_total)
  /mesos/agent/executor/<executor id>/<member path> (e.g. .../statistics/mem_rss_bytes)
  /mesos/agent/executor/<executor id>/statistics/cpus_util_pc_diff
    the executor's CPU time since the previous collection of that agent, in percent of the
    time passed and of its CPU limit (from the second collection on)
One under /mesos/master reads the master's /metrics/snapshot and /frameworks, but only while
that master is the elected leader (HEAD /redirect answers 307 naming its own address):
  /mesos/master/<snapshot name>                     (e.g. /mesos/master/master/cpus_total)
  /mesos/master/framework/<framework id>/<member path> (e.g. .../used_resources/cpus)
Every metric carries the tag source=<address>. An agent that cannot be read is logged and
skipped; a leading master whose snapshot or frameworks cannot be read fails the collection.
Requests take at most 5 s (snapshots, leader probe), 10 s (frameworks), 30 s (statistics).

Task configuration:
  /mesos/master  master             the master's host:port (default 127.0.0.1:5050)
                 resolve_local_ips  also count the master as leading when the leader's address
                                    is one of this host's IPv4 addresses, on the same port
                                    (default true)
  /mesos/agent   agent              the agent's host:port (default 127.0.0.1:5051)

The plugin library's options follow.

)";

}  // namespace

// Prepares the process, builds the collector and hands control to the plugin library, whose result
// becomes the exit status.
int main(int argc, char** argv) {
  namespace mesos = zelk::plugins::mesos::mesos;
  // With SIGPIPE ignored, writing to a pipe or socket whose reader has gone returns an error
  // instead of ending the process. It is set before anything that may write.
  zelk::pkg::recovery::IgnoreSigpipe();
  // Handled before the collector is constructed, so a request for help does not depend on it.
  zelk::plugin_lib::args::PrintIfHelpAsked(argc, argv, kHelp);
  zelk::pkg::log::Entry()
      .With("module", "mesos")
      .Debug("Created a new instance of the Mesos collector plugin");
  // Read once and used twice, so the version the collector is built with and the one it is started
  // under cannot differ.
  const int64_t version = mesos::pluginVersion();
  return zelk::plugin_lib::v1::plugin::StartCollector(std::make_shared<mesos::Mesos>(version),
                                                      "mesos", version);
}
