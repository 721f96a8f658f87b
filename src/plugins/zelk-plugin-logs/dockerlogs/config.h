// The configuration of docker-logs and the rules that pick the containers it follows: the filter
// match of a container seen starting, the opt-out checks (environment, labels) and the checks a
// container pump applies before it follows a container (terminal, opt-out, log driver).
//
//   auto cfg = dockerlogs::ParseConfiguration(raw);          // over the defaults
//   auto m = dockerlogs::MatchToFilters(cfg->Logs, running_short_ids, inspected, logger);
//   if (m && !dockerlogs::checkContainer(inspected, m->AllowTTY, m->ExcludeVars, logger)) {...}
//
// The default "Since" of an entry is fixed when the configuration is read, so every container
// found through such an entry has its log read from that moment on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/docker/docker.h"
#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/senders/multiline.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::logs::dockerlogs {

using nvutils::time::Duration;

inline constexpr char kDefaultEndpoint[] = "unix:///var/run/docker.sock";

// One entry of "logs": which containers and how.
struct Filter {
  std::string Filters;                              // "filters", the raw JSON; empty: none
  pkg::docker::FilterArgs FilterValues;             // read from Filters
  std::optional<pkg::docker::LogsOptions> Options;  // "options"
  bool AllowTTY = false;                            // "allow_tty"
  std::vector<std::string> ExcludeVariables;        // "exclude_variables": "name" or "name=value"
};

struct Configuration {
  std::string Endpoint = kDefaultEndpoint;           // "endpoint"
  Duration Timeout{std::chrono::seconds(15)};        // "timeout"
  Duration RetryInterval{std::chrono::seconds(60)};  // "retry_interval"
  std::optional<senders::Configuration> Multiline;   // "multiline"
  std::vector<Filter> Logs;                          // "logs"
};

// What a matching entry gives a container.
struct MatchResult {
  pkg::docker::LogsOptions Opts;
  bool AllowTTY = false;
  std::vector<std::string> ExcludeVars;
};

// Standard output and error, since now (RFC 3339 to the second, with the zone offset), follow,
// tail "all".
pkg::docker::LogsOptions DefaultContainerLogsOptions();

// Reads a configuration over the defaults (one entry without filters, default options). Errors:
// "can't unmarshal docker json: <decoder's>", "can't parse filters in docker logs configuraton:
// invalid filter", "can't setup multiline in docker logs configuraton: <joiner's>".
Result<Configuration> ParseConfiguration(std::string_view raw);

// The reading of one "logs" entry, for configurations of other shapes that hold such entries.
const pkg::json::Record<Filter>& FilterRecord();

// After decoding: each entry's filters read, an entry without options given the default ones
// (since now). Error: "can't parse filters in docker logs configuraton: invalid filter".
Result<void> PrepareEntries(std::vector<Filter>& logs);

// The engine's filter JSON: name to {value: true} or name to [values]; empty text: no filters.
// Anything else fails with "invalid filter".
Result<pkg::docker::FilterArgs> prepareFilters(std::string_view raw);

// The first entry, in configuration order, whose filters all accept the container; none when no
// entry does. `running` holds the short ids of the running containers, newest first.
std::optional<MatchResult> MatchToFilters(const std::vector<Filter>& entries,
                                          const std::vector<std::string>& running,
                                          const pkg::docker::ContainerJSON& container,
                                          const pkg::log::Entry& logger = pkg::log::Entry());

// True when the container opts out: LOGS=ignore (value in any case) in its environment, or the
// first exclude rule naming one of its labels has that label's value (in any case).
bool ignoreContainer(const pkg::docker::ContainerJSON& container,
                     const std::vector<std::string>& exclude);

// The checks before a container is followed, in order: "Ignored: tty enabled", "Ignored: environ
// ignore", "Ignored: log driver not supported"; the message of the first that refuses, logged at
// debug level, or none.
std::optional<std::string> checkContainer(const pkg::docker::ContainerJSON& container,
                                          bool allow_tty, const std::vector<std::string>& exclude,
                                          const pkg::log::Entry& logger = pkg::log::Entry());

// The stream of a frame header: "stdout" (1), "stderr" (2), else "unknown" with the error
// "unknown stream type: <the type in decimal>".
std::pair<std::string, std::optional<Error>> getStreamType(std::string_view header);

}  // namespace zelk::plugins::logs::dockerlogs
