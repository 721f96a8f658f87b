// The checked configuration of one forwarder task and what runs for it. Both configuration forms
// (the document, collector/v2; the legacy table, collector/v1) read into a CollectorConfig, which
// Validate checks and NotifyWarnings comments on; RunCollectors then starts the task's syslog
// forwarder, its log files source and its container logs source, in that order.
//
//   auto cfg = v2::Parse(raw);                 // read, Validate, NotifyWarnings
//   if (!cfg) return cfg.error();
//   auto data = config::RunCollectors(*cfg);   // the forwarder's first connection must succeed
//   if (!data) return data.error();
//   ...
//   (*data)->Close();                          // sources first, then the forwarder
//
// The forwarder starts before any source, so no line meets a forwarder that has not started; a
// failure after the forwarder started stops what was started before it is returned. Close joins
// every thread the task started: it lets go of sources waiting on a full forwarder queue first.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-logs/dockerlogs/config/config.h"
#include "plugins/zelk-plugin-collector-logs/dockerlogs/pump/pump.h"
#include "plugins/zelk-plugin-collector-logs/rsyslog/rsyslog.h"
#include "plugins/zelk-plugin-collector-logs/syslog/logger.h"

namespace zelk::plugins::collectorlogs::config {

// Placeholder hosts of the two services' syslog inputs: each user's own goes in the task.
inline constexpr std::string_view kTravikHost = "syslog.travik.example";
inline constexpr std::string_view kKandrelHost = "syslog.kandrel.example";
inline constexpr int kTravikPort = 6514;
inline constexpr char kDefaultProtocol[] = "tls";
inline constexpr int kDefaultMaxLineLength = 1024;
// What a line length of 0 or less stands for.
inline constexpr int kLongestLine = 65535;
// The longest line that is safe in one UDP datagram.
inline constexpr int kSafeUDPLine = 508;

using Destination = std::string;  // "travik" or "kandrel"

struct CollectorConfig {
  std::string TravikToken;
  std::string KandrelToken;
  config::Destination Destination;  // "travik" or "kandrel"
  syslog::Config Logger;
  std::shared_ptr<const rsyslog::FileConfiguration> FileConfig;         // none: no files source
  std::shared_ptr<const dockerlogs::config::Configuration> DockerLogs;  // none: no such source
};

// Stops at the first failure: "choose exactly one API and set the relevant token", "invalid
// token: [<UUID reader's> <form check's>]" (travik), "invalid transport protocol: <protocol>",
// "connect timeout is too short: <duration>", "write timeout is too short: <duration>", "check
// file interval is too short: <duration>". Logs "no log file configured" for a files section
// without files.
Result<void> Validate(const CollectorConfig& c);

// Warnings about settings that are likely not to work (ports and protocols, UDP line lengths).
void NotifyWarnings(const CollectorConfig& c);

// A configuration as read: its reading error, else Validate's, else the configuration once
// NotifyWarnings has commented on it.
Result<CollectorConfig> Checked(Result<CollectorConfig> read);

// The system's host name; "localhost" (logged) when it cannot be read. `block`, when not empty,
// is the "block" field of that log entry.
std::string Hostname(std::string_view block = "");

// The PEM text of the certificates in the file `path` (cleaned lexically before it is read).
// Errors: "error when reading from file <path>: <reason>", "can't add CA certificate read from
// file" (not a single certificate in it).
Result<std::string> ReadCertFromFile(std::string_view path);

// What runs for one task.
class CollectorData {
 public:
  CollectorConfig Config;

  // Stops the sources, then the forwarder, and joins their threads; the forwarder's closing error.
  // Later calls do nothing.
  Result<void> Close();
  ~CollectorData();

  const std::shared_ptr<syslog::Logger>& logger() const { return logger_; }
  rsyslog::RSyslogServer* server() const { return server_.get(); }
  dockerlogs::pump::DockerLogs* dockerLogs() const { return docker_logs_.get(); }

 private:
  friend struct Runner;
  std::shared_ptr<rsyslog::RSyslogServer> server_;
  std::unique_ptr<dockerlogs::pump::DockerLogs> docker_logs_;
  std::shared_ptr<syslog::Logger> logger_;
  bool closed_ = false;
};

// What tests change.
struct RunOptions {
  syslog::Params logger = {};
  rsyslog::ServerOptions files = {};
};

// Starts the forwarder (its first connection's error is returned unchanged), the log files source
// when the configuration has one, and the container logs source when it has one.
Result<std::shared_ptr<CollectorData>> RunCollectors(const CollectorConfig& c,
                                                     const RunOptions& options = {});

}  // namespace zelk::plugins::collectorlogs::config
