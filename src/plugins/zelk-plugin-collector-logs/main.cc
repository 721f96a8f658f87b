// zelk-plugin-collector-logs: the log forwarder, a plugin API v2 collector. Its tasks tail log
// files and container logs and forward every line over syslog to the travik or kandrel log
// service; the daemon receives only the ten forwarding counters. `--help` lists the options.
#include <memory>

#include "plugins/zelk-plugin-collector-logs/collector/collector.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

int main() {
  namespace collector = zelk::plugins::collectorlogs::collector;
  return zelk::plugin_lib::v2::runner::StartCollector(std::make_shared<collector::collector>(),
                                                      collector::kPluginName, collector::Version());
}
