// tol: one collector plugin of API v2 that runs the sub-collectors a task names side by side.
#include <cstdio>
#include <memory>
#include <string_view>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "plugins/zelk-plugin-collector-apache/v23/apache/apache.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/plugin.h"
#include "plugins/zelk-plugin-collector-elasticsearch/v19/elasticsearch.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/collector.h"
#include "plugins/zelk-plugin-collector-kubernetes/v26/kubernetes.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/oracledb/oracledb.h"
#include "plugins/zelk-plugin-collector-tol/collector.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "plugins/zelk-plugin-collector-tol/version.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

constexpr char kHelp[] = R"(tol: a collector plugin of plugin API v2, started by tolzelkd.

The plugin "tol" runs several sub-collectors inside one task. A task's configuration is an
object with one member per sub-collector to run, holding that sub-collector's own configuration:

  plugins:
    - plugin_name: tol
      config:
        <sub-collector>: {...}

Every registered sub-collector's metrics are defined under the prefix /tol, which the metrics
handed back leave out again; each metric carries the tag collector_plugin=<sub-collector>.
A configuration naming a sub-collector that is not registered fails the task's load.

)";

// The sub-collectors, in this order: apache, docker, elasticsearch, haproxy, kubernetes,
// oracledb. Each joins with its own creator.
void RegisterSubCollectors() {
  zelk::plugins::tol::registerCollector("apache", zelk::plugins::apache::NewCreator());
  zelk::plugins::tol::registerCollector("docker", zelk::plugins::docker::NewCreator());
  zelk::plugins::tol::registerCollector("elasticsearch",
                                        zelk::plugins::elasticsearch::NewCreator());
  zelk::plugins::tol::registerCollector("haproxy", zelk::plugins::haproxy::NewCreator());
  zelk::plugins::tol::registerCollector("kubernetes", zelk::plugins::kubernetes::NewCreator());
  zelk::plugins::tol::registerCollector("oracledb",
                                        zelk::plugins::oracledb::v5::oracledb::NewCreator());
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tol = zelk::plugins::tol;
  zelk::pkg::recovery::IgnoreSigpipe();
  if (AsksForHelp(argc, argv)) {
    std::fputs(kHelp, stdout);
    std::fputs("The plugin library's options follow on standard error.\n", stdout);
    std::fflush(stdout);
  }
  {
    // The registrations are announced at info level before the plugin's options set the level;
    // the daemon would show each of them as a line of the plugin's standard error.
    auto logger = zelk::pkg::log::Default();
    const auto level = logger->level();
    logger->SetLevel(zelk::pkg::log::Level::kWarning);
    RegisterSubCollectors();
    logger->SetLevel(level);
  }
  return zelk::plugin_lib::v2::runner::StartCollector(std::make_shared<tol::collector>(false),
                                                      "tol", tol::ProgramVersion().String());
}
