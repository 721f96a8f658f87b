// The configuration document of a forwarder task: the log service (`logging_service`), the
// sources (`sources`), and the switch to the legacy table (`use_v1_config`, `_v1_config_`).
//
//   config::Config doc = v2::DefaultDocument();
//   if (auto r = v2::Decode(raw, doc); !r) ...   // over the defaults, keys in any case
//   auto cfg = v2::Parse(doc);                   // read, Validate, NotifyWarnings
//
// Durations are integers counting nanoseconds. A travik CA file that cannot be read, or holds no
// certificate, refuses the document: trusting the system's roots instead would trust more than
// the user named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-logs/collector/config/config.h"

namespace zelk::plugins::collectorlogs::v2 {

struct endpoint {
  std::string Token;
  std::string Host;
  int64_t Port = 0;
  std::string Protocol;
  std::string CACertPath;  // "ca_certificate_path"
};

struct timeouts {
  int64_t Connect = 30'000'000'000;  // ns
  int64_t Write = 30'000'000'000;    // ns
};

struct loggingService {
  std::string HostName;  // "hostname"
  timeouts Timeouts;
  endpoint Travik;
  endpoint Kandrel;
};

struct filePath {
  std::string Path;
  std::string Tag;
};

struct logFiles {
  int64_t NewFileCheckInterval = 30'000'000'000;  // ns
  std::vector<filePath> FilePaths;
  std::vector<std::string> ExcludeFilesPatterns;
  std::vector<std::string> ExcludeLinesPatterns;
};

struct sources {
  struct {
    int64_t MaxLineLength = config::kDefaultMaxLineLength;
  } Common;
  logFiles LogFiles;
  std::optional<std::string> DockerLogs;  // the raw JSON of "docker"; absent: no such source
};

struct Config {
  loggingService LoggingService;
  sources Sources;
  bool UseV1Config = false;
  std::optional<std::string> V1Config;  // the raw JSON of "_v1_config_"; absent: none
};

// The defaults every absent key keeps.
Config DefaultDocument();

// Reads `raw` over `doc`. A value of the wrong kind (a duration as text, say) is an error.
Result<void> Decode(std::string_view raw, Config& doc);

// Reads the document, then Validate and, when valid, NotifyWarnings. Reading errors: "choose
// exactly one API and set the relevant token", "can't parse log_files section: file name
// shouldn't be empty at index <i>", "can't parse exclude_files_patterns: provided regular
// expression at index <i> is incorect(<text>): <reason>" (and exclude_lines_patterns), "can't
// parse docker section: <reason>", "can't read CA certificate for Travik: <reason>".
Result<config::CollectorConfig> Parse(const Config& doc);

}  // namespace zelk::plugins::collectorlogs::v2
