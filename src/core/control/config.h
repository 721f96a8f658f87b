// The control section of the daemon's configuration: plugin control's limits, trust level,
// folders, listener, TLS material, health checks and the per-plugin configuration (plugins).
//
//   Config cfg = GetDefaultConfig();
//   if (auto r = cfg.UnmarshalJSON(section_text); !r) ...   // include folders, then the keys
//   cfg.Plugins()->GetPluginConfigDataNode(PluginType::kCollector, "cpu", version);
//
// The record is filled at start-up (defaults, file, flags) and then read by the modules; only
// the per-plugin configuration behind Plugins_ changes afterwards, through its own operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/node.h"
#include "core/control/plugin_config.h"
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json

namespace zelk::core::control {

// Defaults of the section.
inline constexpr int64_t kDefaultMaxRunningPlugins = 100;
inline constexpr std::chrono::nanoseconds kDefaultPluginLoadTimeout = std::chrono::seconds(30);
inline constexpr int64_t kDefaultPluginTrust = 1;
inline constexpr std::string_view kDefaultKeyringPaths = "/opt/Quorvel/Zelk/.gnupg/tolzelk.gpg";
inline constexpr std::chrono::nanoseconds kDefaultCacheExpiration = std::chrono::milliseconds(500);
inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1";
inline constexpr int64_t kDefaultListenPort = 21414;
// Plugin control v1 starts without a restart limit.
inline constexpr int64_t kDefaultMaxPluginRestarts = -1;
// Plugin control v1's fixed ping time-out.
inline constexpr std::chrono::nanoseconds kDefaultPluginsHealthCheckTimeout =
    std::chrono::seconds(6);
inline constexpr std::chrono::nanoseconds kDefaultPluginsHealthCheckFrequency =
    std::chrono::seconds(5);
inline constexpr int64_t kDefaultPluginsHealthCheckMaxTotalFailures = 3;
inline constexpr int64_t kDefaultPluginsHealthCheckMaxConsecutiveFailures = -1;
inline constexpr int64_t kDefaultCollectChunkSize = 100;
inline constexpr std::string_view kDefaultPluginPath = "/opt/Quorvel/Zelk/bin";
inline constexpr std::string_view kDefaultTaskPath = "/opt/Quorvel/Zelk/etc/tasks.d";
inline constexpr std::string_view kDefaultTasksAutoloadPath =
    "/opt/Quorvel/Zelk/etc/tasks-autoload.d";
inline constexpr std::string_view kDefaultLibraryPath = "/opt/Quorvel/Zelk/lib";

// The folder named by TMPDIR when first asked (the process's start, in practice), or "/tmp"
// when that is unset or empty.
const std::string& DefaultTempDirPath();

struct Config {
  int64_t MaxRunningPlugins = 0;                  // max_running_plugins
  std::chrono::nanoseconds PluginLoadTimeout{0};  // plugin_load_timeout
  int64_t PluginTrust = 0;                        // plugin_trust_level: 0 off, 1 on, 2 warn
  std::string AutoDiscoverPath;                   // auto_discover_path, ":"-separated
  std::string KeyringPaths;                       // keyring_paths, ":"-separated
  std::chrono::nanoseconds CacheExpiration{0};    // cache_expiration
  std::shared_ptr<PluginConfigWrapper> Plugins_;  // plugins
  std::map<std::string, std::map<std::string, std::string>> Tags;  // tags: prefix -> key -> value
  std::string ListenAddr;                                          // listen_addr
  int64_t ListenPort = 0;                                          // listen_port
  bool PProf = false;                                              // pprof
  int64_t MaxPluginRestarts = 0;                            // max_plugin_restarts; -1: no limit
  std::chrono::nanoseconds PluginsHealthCheckTimeout{0};    // plugins_healthcheck_timeout
  std::chrono::nanoseconds PluginsHealthCheckFrequency{0};  // plugins_healthcheck_frequency
  int64_t PluginsHealthCheckMaxTotalFailures = 0;        // plugins_healthcheck_max_total_failures
  int64_t PluginsHealthCheckMaxConsecutiveFailures = 0;  // ..._max_consecutive_failures
  int64_t CollectChunkSize = 0;                          // collect_chunk_size
  std::string TempDirPath;                               // temp_dir_path
  bool TempDirEnable = false;                            // temp_dir_enable
  std::string PluginPath;                                // plugin_path
  std::string PluginUploadPath;                          // plugin_upload_path
  std::string TaskPath;                                  // task_path
  std::string TasksAutoloadPath;                         // tasks_autoload_path, ":"-separated
  std::string LibraryPath;                               // library_path
  std::string TLSCertPath;                               // tls_cert_path
  std::string TLSKeyPath;                                // tls_key_path
  std::string PluginTLSCertPath;                         // plugin_tls_cert_path
  std::string PluginTLSKeyPath;                          // plugin_tls_key_path
  std::string CACertPaths;                               // ca_cert_paths, ":"-separated

  // Reads the section over the values already held (normally the defaults):
  //  1. the text must be a JSON object or null (the reader's error otherwise, unchanged);
  //  2. the include folders are read and applied, also when "plugins" is absent or null
  //     ("failed to parse included plugins configuration: <error>");
  //  3. each key goes to its field: durations as integer nanoseconds or duration texts ("30s"),
  //     "tags" merged into the table (a path given replaces that path's tags), "plugins" applied
  //     over the include folders' configuration (null counts as absent). The first value of the
  //     wrong type ends reading with "failed to parse 'control.<key>': <error>"; fields read
  //     before it keep their new values;
  //  4. unknown keys are skipped (the schema refuses them before this reader runs).
  Result<void> UnmarshalJSON(std::string_view text);

  // Every field under its key in declaration order, durations as integer nanoseconds; "tags"
  // left out when empty, "listen_addr" when empty, "listen_port" when 0. It holds configuration
  // values in the clear: never log it as it is.
  void WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;

  // The per-plugin configuration of one task version (1 or 2); of version 1 when no version or
  // more than one is given. Null for a version the wrapper does not hold. When Plugins_ is
  // absent, a fresh default is made for this call only.
  std::shared_ptr<PluginConfig> Plugins(std::initializer_list<int> versions = {}) const;
  std::shared_ptr<PluginConfig> Plugins(int version) const { return Plugins({version}); }

  // Both tls_cert_path and tls_key_path are set.
  bool IsTLSEnabled() const;

  // The REST API's view of version 1's per-plugin configuration (see PluginConfig). A version at
  // or below 0.0.0 (the REST API passes 0.0.0-_lowest_ when none is named) selects the
  // plugin-wide node. The results share the items of the nodes they come from; null when the
  // wrapper holds no version 1.
  std::shared_ptr<cdata::ConfigDataNode> GetPluginConfigDataNode(
      plugin::PluginType type, std::string_view name,
      const pkg::semverutil::Version& version) const;
  std::shared_ptr<cdata::ConfigDataNode> GetPluginConfigDataNodeAll() const;
  // Merges `node` into the plugin's layer, then returns its effective configuration.
  std::shared_ptr<cdata::ConfigDataNode> MergePluginConfigDataNode(
      plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
      const cdata::ConfigDataNode& node) const;
  // Merges `node` into the common items and returns them.
  std::shared_ptr<cdata::ConfigDataNode> MergePluginConfigDataNodeAll(
      const cdata::ConfigDataNode& node) const;
  // Removes each key from the plugin's layer in turn, then returns its effective configuration.
  std::shared_ptr<cdata::ConfigDataNode> DeletePluginConfigDataNodeField(
      plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
      const std::vector<std::string>& keys) const;
  // Removes each key from the common items and returns them.
  std::shared_ptr<cdata::ConfigDataNode> DeletePluginConfigDataNodeFieldAll(
      const std::vector<std::string>& keys) const;
};

// A new record with the defaults, a new PluginConfigWrapper and an empty Tags table.
Config GetDefaultConfig();

// The schema (JSON Schema draft 4) of the section: the definition "control" of the daemon's
// whole-file schema, which embeds it as {"definitions": {"control": <this>}}.
std::string_view ControlSchema();

// What the command line offers for the section. The daemon's command line registers them and
// applies the ones given over the configuration.
enum class FlagKind {
  kText,
  kInteger,   // a decimal integer
  kDuration,  // a duration text such as "30s" or "500ms"
  kSwitch,    // a truth value; the only kind with a default of its own (false)
};

struct Flag {
  std::string Name;    // "max-running-plugins"
  std::string Alias;   // "m"; empty for none
  std::string EnvVar;  // "ZELK_MAX_PLUGINS"; empty for none
  std::string Usage;   // the help text, the section's default filled in
  FlagKind Kind = FlagKind::kText;
  std::string Key;  // the section key it sets ("max_running_plugins")
};

// The section's flags in the order the help lists them.
const std::vector<Flag>& Flags();

// Both paths given or both empty; else "certificate (<cert>) and key (<key>) path must be given
// both or none". The start-up wraps it as "invalid TLS configuration: ..." for the daemon's pair
// and "invalid plugin TLS configuration: ..." for the plugins' pair.
Result<void> ValidateTLSSettings(std::string_view cert_path, std::string_view key_path);

// A trust level of 0, 1 or 2; else "Invalid plugin trust: <level> (needs: 0|1|2)".
Result<void> ValidatePluginTrust(int64_t level);

}  // namespace zelk::core::control
