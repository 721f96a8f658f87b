#include "core/control/config.h"

#include <cstdlib>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/duration/duration.h"
#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::core::control {

namespace json = pkg::json;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kControlSchema = R"({
  "type": ["object", "null"],
  "properties": {
    "max_running_plugins": {"type": "integer"},
    "plugin_load_timeout": {"type": ["integer", "string"]},
    "plugin_trust_level": {"type": "integer", "minimum": 0, "maximum": 2},
    "auto_discover_path": {"type": "string"},
    "keyring_paths": {"type": "string"},
    "cache_expiration": {"type": ["integer", "string"]},
    "plugins": {"type": ["object", "null"]},
    "tags": {"type": ["object", "null"]},
    "listen_addr": {"type": "string"},
    "listen_port": {"type": "integer"},
    "pprof": {"type": "boolean"},
    "max_plugin_restarts": {"type": "integer"},
    "plugins_healthcheck_timeout": {"type": ["integer", "string"]},
    "plugins_healthcheck_frequency": {"type": ["integer", "string"]},
    "plugins_healthcheck_max_total_failures": {"type": "integer"},
    "plugins_healthcheck_max_consecutive_failures": {"type": "integer"},
    "collect_chunk_size": {"type": "integer"},
    "temp_dir_path": {"type": "string"},
    "temp_dir_enable": {"type": "boolean"},
    "plugin_path": {"type": "string"},
    "plugin_upload_path": {"type": "string"},
    "task_path": {"type": "string"},
    "tasks_autoload_path": {"type": "string"},
    "library_path": {"type": "string"},
    "tls_cert_path": {"type": "string"},
    "tls_key_path": {"type": "string"},
    "plugin_tls_cert_path": {"type": "string"},
    "plugin_tls_key_path": {"type": "string"},
    "ca_cert_paths": {"type": "string"}
  },
  "additionalProperties": false
})";

// Integer nanoseconds, or a duration text ("30s"); null leaves the value as it was.
json::Codec<nanoseconds> DurationCodec() {
  return json::Custom<nanoseconds>(
      "time.Duration", [](const nlohmann::json& v, nanoseconds& out) -> Result<void> {
        if (v.is_null()) return {};
        if (v.is_string()) {
          auto d = pkg::duration::Parse(v.get<std::string>());
          if (!d) return Unexpected(d.error());
          out = nanoseconds(*d);
          return {};
        }
        if (json::IsNumber(v)) {
          std::string literal = json::NumberText(v);
          int64_t n;
          if (json::ParseInt64(literal, n)) {
            out = nanoseconds(n);
            return {};
          }
          return Fail("json: cannot unmarshal number " + literal +
                      " into Go value of type time.Duration");
        }
        return Fail("json: cannot unmarshal " + std::string(json::KindName(v)) +
                    " into Go value of type time.Duration");
      });
}

using KeyReader = std::function<Result<void>(const nlohmann::json&, Config&)>;

template <typename M>
KeyReader Plain(M Config::*member) {
  return [member](const nlohmann::json& v, Config& c) { return json::DecodeValue(v, c.*member); };
}

KeyReader Duration(nanoseconds Config::*member) {
  return [member](const nlohmann::json& v, Config& c) {
    return json::DecodeValue(v, c.*member, DurationCodec());
  };
}

const std::map<std::string, KeyReader, std::less<>>& KeyReaders() {
  static const auto* readers = new std::map<std::string, KeyReader, std::less<>>{
      {"max_running_plugins", Plain(&Config::MaxRunningPlugins)},
      {"plugin_load_timeout", Duration(&Config::PluginLoadTimeout)},
      {"plugin_trust_level", Plain(&Config::PluginTrust)},
      {"auto_discover_path", Plain(&Config::AutoDiscoverPath)},
      {"keyring_paths", Plain(&Config::KeyringPaths)},
      {"cache_expiration", Duration(&Config::CacheExpiration)},
      {"plugins",
       [](const nlohmann::json& v, Config& c) -> Result<void> {
         // A null section says nothing: it keeps what the include folders gave.
         if (v.is_null()) return {};
         auto text = json::Marshal(v);
         if (!text) return Unexpected(text.error());
         return c.Plugins_->UnmarshalJSON(*text);
       }},
      {"tags", Plain(&Config::Tags)},
      {"listen_addr", Plain(&Config::ListenAddr)},
      {"listen_port", Plain(&Config::ListenPort)},
      {"pprof", Plain(&Config::PProf)},
      {"max_plugin_restarts", Plain(&Config::MaxPluginRestarts)},
      {"plugins_healthcheck_timeout", Duration(&Config::PluginsHealthCheckTimeout)},
      {"plugins_healthcheck_frequency", Duration(&Config::PluginsHealthCheckFrequency)},
      {"plugins_healthcheck_max_total_failures",
       Plain(&Config::PluginsHealthCheckMaxTotalFailures)},
      {"plugins_healthcheck_max_consecutive_failures",
       Plain(&Config::PluginsHealthCheckMaxConsecutiveFailures)},
      {"collect_chunk_size", Plain(&Config::CollectChunkSize)},
      {"temp_dir_path", Plain(&Config::TempDirPath)},
      {"temp_dir_enable", Plain(&Config::TempDirEnable)},
      {"plugin_path", Plain(&Config::PluginPath)},
      {"plugin_upload_path", Plain(&Config::PluginUploadPath)},
      {"task_path", Plain(&Config::TaskPath)},
      {"tasks_autoload_path", Plain(&Config::TasksAutoloadPath)},
      {"library_path", Plain(&Config::LibraryPath)},
      {"tls_cert_path", Plain(&Config::TLSCertPath)},
      {"tls_key_path", Plain(&Config::TLSKeyPath)},
      {"plugin_tls_cert_path", Plain(&Config::PluginTLSCertPath)},
      {"plugin_tls_key_path", Plain(&Config::PluginTLSKeyPath)},
      {"ca_cert_paths", Plain(&Config::CACertPaths)},
  };
  return *readers;
}

}  // namespace

const std::string& DefaultTempDirPath() {
  static const std::string* path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return new std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  }();
  return *path;
}

Config GetDefaultConfig() {
  Config c;
  c.MaxRunningPlugins = kDefaultMaxRunningPlugins;
  c.PluginLoadTimeout = kDefaultPluginLoadTimeout;
  c.PluginTrust = kDefaultPluginTrust;
  c.KeyringPaths = kDefaultKeyringPaths;
  c.CacheExpiration = kDefaultCacheExpiration;
  c.Plugins_ = NewPluginConfigWrapper();
  c.ListenAddr = kDefaultListenAddr;
  c.ListenPort = kDefaultListenPort;
  c.MaxPluginRestarts = kDefaultMaxPluginRestarts;
  c.PluginsHealthCheckTimeout = kDefaultPluginsHealthCheckTimeout;
  c.PluginsHealthCheckFrequency = kDefaultPluginsHealthCheckFrequency;
  c.PluginsHealthCheckMaxTotalFailures = kDefaultPluginsHealthCheckMaxTotalFailures;
  c.PluginsHealthCheckMaxConsecutiveFailures = kDefaultPluginsHealthCheckMaxConsecutiveFailures;
  c.CollectChunkSize = kDefaultCollectChunkSize;
  c.TempDirPath = DefaultTempDirPath();
  c.PluginPath = kDefaultPluginPath;
  c.TaskPath = kDefaultTaskPath;
  c.TasksAutoloadPath = kDefaultTasksAutoloadPath;
  c.LibraryPath = kDefaultLibraryPath;
  return c;
}

std::string_view ControlSchema() { return kControlSchema; }

Result<void> Config::UnmarshalJSON(std::string_view text) {
  auto doc = json::ParseObject(text, {.numbers = json::Numbers::kRaw});
  if (!doc) return Unexpected(doc.error());

  if (!Plugins_) Plugins_ = NewPluginConfigWrapper();
  std::optional<std::string> inline_plugins;
  if (auto it = doc->find("plugins"); it != doc->end() && !it->is_null()) {
    auto raw = json::Marshal(*it);
    if (!raw) return Unexpected(raw.error());
    inline_plugins = std::move(*raw);
  }
  auto included = Plugins_->UnmarshalIncludedPluginsJSON(
      inline_plugins ? std::optional<std::string_view>(*inline_plugins) : std::nullopt);
  if (!included) {
    return Unexpected(
        Wrapf(included.error(), "failed to parse included plugins configuration: {}"));
  }

  for (const auto& [key, value] : doc->items()) {
    auto reader = KeyReaders().find(key);
    if (reader == KeyReaders().end()) continue;
    auto r = reader->second(value, *this);
    if (!r) return Unexpected(Wrapf(r.error(), "failed to parse 'control.{}': {}", key));
  }
  return {};
}

void Config::WriteJson(json::Writer& w) const {
  w.BeginObject()
      .Field("max_running_plugins", MaxRunningPlugins)
      .Field("plugin_load_timeout", PluginLoadTimeout.count())
      .Field("plugin_trust_level", PluginTrust)
      .Field("auto_discover_path", AutoDiscoverPath)
      .Field("keyring_paths", KeyringPaths)
      .Field("cache_expiration", CacheExpiration.count())
      .Key("plugins");
  if (Plugins_) {
    Plugins_->WriteJson(w);
  } else {
    w.Null();
  }
  w.FieldOmitEmpty("tags", Tags)
      .FieldOmitEmpty("listen_addr", ListenAddr)
      .FieldOmitEmpty("listen_port", ListenPort)
      .Field("pprof", PProf)
      .Field("max_plugin_restarts", MaxPluginRestarts)
      .Field("plugins_healthcheck_timeout", PluginsHealthCheckTimeout.count())
      .Field("plugins_healthcheck_frequency", PluginsHealthCheckFrequency.count())
      .Field("plugins_healthcheck_max_total_failures", PluginsHealthCheckMaxTotalFailures)
      .Field("plugins_healthcheck_max_consecutive_failures",
             PluginsHealthCheckMaxConsecutiveFailures)
      .Field("collect_chunk_size", CollectChunkSize)
      .Field("temp_dir_path", TempDirPath)
      .Field("temp_dir_enable", TempDirEnable)
      .Field("plugin_path", PluginPath)
      .Field("plugin_upload_path", PluginUploadPath)
      .Field("task_path", TaskPath)
      .Field("tasks_autoload_path", TasksAutoloadPath)
      .Field("library_path", LibraryPath)
      .Field("tls_cert_path", TLSCertPath)
      .Field("tls_key_path", TLSKeyPath)
      .Field("plugin_tls_cert_path", PluginTLSCertPath)
      .Field("plugin_tls_key_path", PluginTLSKeyPath)
      .Field("ca_cert_paths", CACertPaths)
      .EndObject();
}

Result<std::string> Config::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

std::shared_ptr<PluginConfig> Config::Plugins(std::initializer_list<int> versions) const {
  int version = versions.size() == 1 ? *versions.begin() : 1;
  std::shared_ptr<PluginConfigWrapper> wrapper = Plugins_ ? Plugins_ : NewPluginConfigWrapper();
  return wrapper->Get(version);
}

bool Config::IsTLSEnabled() const { return !TLSCertPath.empty() && !TLSKeyPath.empty(); }

std::shared_ptr<cdata::ConfigDataNode> Config::GetPluginConfigDataNode(
    plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version) const {
  auto p = Plugins();
  return p ? p->GetPluginConfigDataNode(type, name, version) : nullptr;
}

std::shared_ptr<cdata::ConfigDataNode> Config::GetPluginConfigDataNodeAll() const {
  auto p = Plugins();
  return p ? p->All : nullptr;
}

std::shared_ptr<cdata::ConfigDataNode> Config::MergePluginConfigDataNode(
    plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
    const cdata::ConfigDataNode& node) const {
  auto p = Plugins();
  if (!p) return nullptr;
  p->mergePluginConfigDataNode(type, name, version, node);
  return p->GetPluginConfigDataNode(type, name, version);
}

std::shared_ptr<cdata::ConfigDataNode> Config::MergePluginConfigDataNodeAll(
    const cdata::ConfigDataNode& node) const {
  auto p = Plugins();
  if (!p) return nullptr;
  p->mergeAll(node);
  return p->All;
}

std::shared_ptr<cdata::ConfigDataNode> Config::DeletePluginConfigDataNodeField(
    plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
    const std::vector<std::string>& keys) const {
  auto p = Plugins();
  if (!p) return nullptr;
  for (const auto& key : keys) p->deletePluginConfigDataNodeField(type, name, version, key);
  return p->GetPluginConfigDataNode(type, name, version);
}

std::shared_ptr<cdata::ConfigDataNode> Config::DeletePluginConfigDataNodeFieldAll(
    const std::vector<std::string>& keys) const {
  auto p = Plugins();
  if (!p) return nullptr;
  for (const auto& key : keys) p->deleteAllField(key);
  return p->All;
}

const std::vector<Flag>& Flags() {
  static const auto* flags = new std::vector<Flag>{
      {"max-running-plugins", "m", "ZELK_MAX_PLUGINS",
       fmt::format("The maximum number of instances of a loaded plugin to run (default: {})",
                   kDefaultMaxRunningPlugins),
       FlagKind::kInteger, "max_running_plugins"},
      {"plugin-load-timeout", "", "ZELK_PLUGIN_LOAD_TIMEOUT",
       fmt::format("The maximum number seconds a plugin can take to load (default: {})",
                   pkg::duration::Format(kDefaultPluginLoadTimeout)),
       FlagKind::kDuration, "plugin_load_timeout"},
      {"auto-discover", "a", "ZELK_AUTODISCOVER_PATH", "Auto discover paths separated by colons.",
       FlagKind::kText, "auto_discover_path"},
      {"plugin-trust", "t", "ZELK_TRUST_LEVEL",
       fmt::format("0-2 (Disabled, Enabled, Warning; default: {})", kDefaultPluginTrust),
       FlagKind::kInteger, "plugin_trust_level"},
      {"plugin-path", "", "ZELK_PLUGIN_PATH",
       fmt::format("Search path for plugin binaries (default: {})", kDefaultPluginPath),
       FlagKind::kText, "plugin_path"},
      {"keyring-paths", "k", "ZELK_KEYRING_PATHS",
       "Keyring paths for signing verification separated by colons", FlagKind::kText,
       "keyring_paths"},
      {"cache-expiration", "", "ZELK_CACHE_EXPIRATION",
       fmt::format("The time limit for which a metric cache entry is valid (default: {})",
                   pkg::duration::Format(kDefaultCacheExpiration)),
       FlagKind::kDuration, "cache_expiration"},
      {"control-listen-port", "", "ZELK_CONTROL_LISTEN_PORT",
       fmt::format("Listen port for control RPC server (default: {})", kDefaultListenPort),
       FlagKind::kInteger, "listen_port"},
      {"control-listen-addr", "", "ZELK_CONTROL_LISTEN_ADDR",
       "Listen address for control RPC server", FlagKind::kText, "listen_addr"},
      {"temp_dir_path", "", "ZELK_TEMP_DIR_PATH",
       fmt::format("Temporary path for loading plugins (default: {})", DefaultTempDirPath()),
       FlagKind::kText, "temp_dir_path"},
      {"tls-cert", "", "", "A path to PEM-encoded certificate to use for GRPC TLS channels",
       FlagKind::kText, "tls_cert_path"},
      {"tls-key", "", "", "A path to PEM-encoded private key file to use for GRPC TLS channels",
       FlagKind::kText, "tls_key_path"},
      {"ca-cert-paths", "", "",
       "A list of paths to CA certificates or their parent directories, separated with OS path "
       "separator",
       FlagKind::kText, "ca_cert_paths"},
      {"temp_dir_enable", "e", "ZELK_TEMP_DIR_ENABLE",
       "enabling copying plugin binaries to temp_dir_path before execution", FlagKind::kSwitch,
       "temp_dir_enable"},
  };
  return *flags;
}

Result<void> ValidateTLSSettings(std::string_view cert_path, std::string_view key_path) {
  if (cert_path.empty() != key_path.empty()) {
    return Failf("certificate ({}) and key ({}) path must be given both or none", cert_path,
                 key_path);
  }
  return {};
}

Result<void> ValidatePluginTrust(int64_t level) {
  if (level < 0 || level > 2) return Failf("Invalid plugin trust: {} (needs: 0|1|2)", level);
  return {};
}

}  // namespace zelk::core::control
