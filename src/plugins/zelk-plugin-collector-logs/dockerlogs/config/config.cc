/*
 * Turns JSON text into a Configuration whose two waits are above zero, or into an error. The field
 * table drives the decode, the docker-logs code then prepares the entries, and the waits are
 * corrected last.
 */
#include "plugins/zelk-plugin-collector-logs/dockerlogs/config/config.h"

#include <chrono>

#include "pkg/json/bind.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::collectorlogs::dockerlogs::config {
namespace {

namespace json = pkg::json;

const json::Record<Configuration>& ConfigRecord() {
  // Built on first use and never deleted, so it stays valid while other statics are destroyed.
  static const auto* r = new json::Record<Configuration>(
      json::Record<Configuration>("Configuration")
          .Field("endpoint", &Configuration::Endpoint)
          .Field("timeout", &Configuration::Timeout, nvutils::time::DurationCodec())
          .Field("retry_interval", &Configuration::RetryInterval, nvutils::time::DurationCodec())
          .Field("logs", &Configuration::Logs, json::ListOf(logs::dockerlogs::FilterRecord())));
  return *r;
}

constexpr Duration kDefaultWait{10'000'000'000};

}  // namespace

Result<Configuration> ParseConfiguration(std::string_view raw) {
  Configuration c;
  if (auto r = json::Decode(raw, c, ConfigRecord()); !r) {
    return Unexpected(Wrapf(r.error(), "can't unmarshal docker json: {}"));
  }
  // Needs the decoded entries; its error goes out without the prefix that decode errors get.
  if (auto r = logs::dockerlogs::PrepareEntries(c.Logs); !r) return Unexpected(r.error());
  // A negative wait would make the Engine calls fail at once and the restarts spin.
  if (c.Timeout.count() <= 0) c.Timeout = kDefaultWait;
  if (c.RetryInterval.count() <= 0) c.RetryInterval = kDefaultWait;
  return c;
}

}  // namespace zelk::plugins::collectorlogs::dockerlogs::config
