// The daemon's configuration record and its three layers: the built-in defaults, the
// configuration file (YAML or JSON, checked against the schema the daemon holds) and, applied in
// flags.h, the command line with its environment variables.
//
//   Config cfg = getDefaultConfig();
//   if (auto r = readConfig(cfg, path, lg); !r) lg.Fatal(...);      // r.error(): what failed
//   if (auto r = applyCmdLineFlags(cfg, flags); !r) lg.Fatal(r.error().Text());
//   auto errs = ValidateConfig(cfg);                                 // the schema again
//
// The record is built once per run of the start-up and only read afterwards (the control
// section's per-plugin configuration changes through its own operations).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/config.h"
#include "core/serror/serror.h"
#include "mgmt/holtc/config/config.h"
#include "mgmt/rest/server/config.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "scheduler/config.h"

namespace zelk::zelkctld {

// Set when the daemon is built; "unknown" when empty.
std::string_view Version();

// Where the configuration file is read when no path is given.
inline constexpr std::string_view kDefaultConfigPath = "/opt/Quorvel/Zelk/etc/config.yaml";
// The early log target and the default of log_path.
inline constexpr std::string_view kDefaultLogLocation = "/var/log/Quorvel/Zelk";
// The processor-count key of the file and its flag.
inline constexpr std::string_view kMaxProcsKey = "max_procs";

struct Config {
  pkg::log::Level LogLevel = pkg::log::Level::kWarning;  // log_level
  int64_t MaxProcs = 0;                                  // max_procs; 0 leaves the default
  // log_path; absent when the file says null (the early target then stays).
  std::optional<std::string> LogPath;
  bool LogTruncate = false;                        // log_truncate
  bool LogColors = true;                           // log_colors
  std::string LogFormat = "text";                  // log_format
  std::string PIDFile;                             // pid_file; empty: no PID file
  std::shared_ptr<core::control::Config> Control;  // control
  scheduler::Config Scheduler;                     // scheduler
  mgmt::rest::server::Config RestAPI;              // restapi
  mgmt::holtc::config::Config HOLTC;               // holtc

  // Decodes the file's JSON object key by key over the values held; keys missing keep their
  // values. Errors: "Unrecognized key '<key>' in global config file", "<error> (while parsing
  // '<key>')"; the first one ends decoding.
  Result<void> UnmarshalJSON(std::string_view text);
  // The record in the file's key form for the schema check: top-level keys left out when zero,
  // empty, off or absent; the level as its name; section durations as duration texts where the
  // schema wants texts; bytes that are not UTF-8 as U+FFFD. It holds the REST password in the
  // clear: never log it.
  std::string MarshalJSON() const;
};

// The defaults, with log_path the given early location (emptied by an empty log-path flag).
Config getDefaultConfig(std::string_view log_location = kDefaultLogLocation);

// The whole-file schema (JSON Schema draft 4, "service global config schema").
std::string_view ConfigSchema();

// Why readConfig failed; start-up makes each fatal.
struct ReadFailure {
  // "Invalid configuration path" or "Errors found while parsing global configuration file".
  std::string message;
  // The "error" and "config-path" fields of the first kind.
  std::string error;
  std::string path;
};

// Reads the file at `path` (the default file when empty and it exists; nothing when it does
// not) over `cfg`, then adds the daemon's items to the plugin configuration. Each error of the
// file is logged on `lg` at error level with its fields before the failure returns.
std::expected<void, ReadFailure> readConfig(Config& cfg, std::string_view path,
                                            const pkg::log::Entry& lg);

// Adds "zelk_version" to every plugin's and "global_tags" (from the "/" tags) to every
// publisher's configuration of both task versions.
void setAdditionalConfigFields(Config& cfg);

// The merged record checked against the schema again; one error per violation.
core::serror::ZelkErrors ValidateConfig(const Config& cfg);

}  // namespace zelk::zelkctld
