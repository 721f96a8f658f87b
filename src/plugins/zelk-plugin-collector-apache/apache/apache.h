// The Apache httpd collector of plugin API v1: on each collect call it reads the machine-readable
// mod_status page ("?auto") of every web server the task lists, each on a task of its own that
// waits at most 10 s (the first on the calling thread), and answers with the requested metrics of
// every server that could be read.
//
//   plugin::StartCollector(std::make_shared<Apache>(), "apache", 22);
//
// A server that fails (no answer, a status other than 200, a page that does not decode, a
// requested name the page has no value for) is logged ("Could not get metrics from apache") and
// the others are still answered; the call succeeds even when every server failed. The plugin
// keeps no state: collections share only constant tables.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::collector_apache::apache {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

inline constexpr char kVersionText[] = "v22.0.4";
// The major number of kVersionText, 1 for 0.
int64_t pluginVersion();

inline constexpr char kDefaultStatusURL[] = "http://127.0.0.1:80/server-status?auto";
// How long one server's page may take.
inline constexpr std::chrono::seconds kRequestTimeout{10};

struct webserverConfig {
  std::string url;
  std::string serverName;

  friend bool operator==(const webserverConfig&, const webserverConfig&) = default;
};

// The servers of an "apache_mod_status_url" text: one a line, its URL and optionally its name
// after blanks; unnamed servers are named after the URL's host and port ("unknown" when the URL
// does not parse).
std::vector<webserverConfig> parseModStatusURLTable(const std::string& table);

// Reads one server: its requested metrics, or the error "webserver <name>: <why>".
Result<std::vector<plugin::Metric>> readWebserver(const std::string& url,
                                                  const std::string& server_name,
                                                  const std::vector<plugin::Metric>& requested);
// readWebserver on a task of its own: puts exactly one result on one of the queues.
void webserverMetrics(const std::string& url, const std::string& server_name,
                      const std::vector<plugin::Metric>& requested,
                      pkg::sync::Channel<std::vector<plugin::Metric>> metrics,
                      pkg::sync::Channel<Error> errors);

class Apache : public plugin::Collector {
 public:
  Result<std::vector<plugin::Metric>> CollectMetrics(
      std::vector<plugin::Metric> requested) override;
  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override;
};

}  // namespace zelk::plugins::collector_apache::apache
