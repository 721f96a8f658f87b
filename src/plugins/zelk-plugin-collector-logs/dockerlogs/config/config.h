// The "docker" section of a forwarder task: which Engine, how long its calls may take, how long
// to wait before starting over after the Engine went away, and which containers to read how.
//
//   auto cfg = config::ParseConfiguration(R"({"retry_interval": "5s"})");
//   // cfg->Endpoint empty (the default socket), Timeout 10 s, RetryInterval 5 s, no entries
//
// The selection rules (filters, options, terminal and opt-out checks) are docker-logs' own
// (plugins/zelk-plugin-logs/dockerlogs/config.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-logs/dockerlogs/config.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::collectorlogs::dockerlogs::config {

using nvutils::time::Duration;

struct Configuration {
  std::string Endpoint;                        // empty: unix:///var/run/docker.sock
  Duration Timeout;                            // 0 or less when read: 10 s
  Duration RetryInterval;                      // 0 or less when read: 10 s
  std::vector<logs::dockerlogs::Filter> Logs;  // empty: every container, default options
};

// Errors: "can't unmarshal docker json: <decoder's>", "can't parse filters in docker logs
// configuraton: <filter reader's>". An entry without options gets the default ones, since the
// moment of reading.
Result<Configuration> ParseConfiguration(std::string_view raw);

}  // namespace zelk::plugins::collectorlogs::dockerlogs::config
