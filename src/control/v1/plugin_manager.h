// The plugin manager of plugin control v1: turns a plugin file, or the URI of a plugin that runs
// elsewhere, into a loaded plugin. A local plugin is started once with its launch argument, its
// handshake read, its configuration policy and (for collectors) its metric types fetched and
// cataloged, and then it is told to exit: a loaded plugin is a description, not a process. A
// remote plugin stays where it runs and is watched until it fails too often.
//
//   auto mgr = newPluginManager({OptSetTempDirPath(cfg.TempDirPath), OptSetPprof(cfg.PProf)});
//   mgr->SetMetricCatalog(catalog);
//   auto lp = mgr->PreloadAndKillPlugin(details, bus);   // "collector/mock/1.0.0" is loaded
//   if (!lp) return lp.error();                          // a ZelkError
//   mgr->UnloadPlugin("mock", PluginType::kCollector, version);
//
// The loaded-plugin table has a read-write lock of its own. Every load runs on a thread of its
// own; its caller waits at most the load time-out. A load thread whose caller has given up still
// runs to its end, and no plugin process outlives a failed load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/v1/catalog.h"
#include "control/v1/manages_plugins.h"
#include "control/v1/plugin/execution/arg.h"
#include "control/v1/plugin/response.h"
#include "core/control/plugin_config.h"
#include "core/cpolicy/policy.h"
#include "core/details.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin/executable_plugin.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "grpc/common/security.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

namespace plugin {
class availablePlugin;
}  // namespace plugin

// The environment entry every plugin process gets besides the daemon's environment (the crash
// report setting shared with plugin control v2).
inline constexpr std::string_view kCrashReportEnv = core::plugin::kCrashReportEnv;
// How long a load (or an instance start) may take unless plugin_load_timeout says otherwise.
inline constexpr std::chrono::nanoseconds kDefaultPluginLoadTimeout = std::chrono::seconds(30);
// The call time-out of a new loaded plugin's instances.
inline constexpr std::chrono::nanoseconds kDefaultPluginTimeout = std::chrono::seconds(50);
// The heartbeat period handed to plugins in their launch argument.
inline constexpr std::chrono::nanoseconds kPluginPingTimeout = std::chrono::seconds(6);
// How often the watcher of a remote plugin checks its health.
inline constexpr std::chrono::nanoseconds kDefaultStandaloneCheckPeriod = std::chrono::seconds(5);
// Counted failed checks a remote plugin may have; one more and it is unloaded.
inline constexpr int64_t kMaxStandaloneHealthCheckFailures = 10;
// The largest handshake document read from a remote plugin's URI.
inline constexpr size_t kMaxRemoteResponseBytes = 1 << 20;

// The states of a loaded plugin's record.
inline constexpr std::string_view kStateDetected = "detected";
inline constexpr std::string_view kStateLoading = "loading";
inline constexpr std::string_view kStateLoaded = "loaded";

// One loaded plugin. Shared by the table, the catalog and the runner; the runner refreshes the
// metadata on every instance start while the REST API reads it, so every field is read and
// written under the record's own lock.
class loadedPlugin final : public core::CatalogedPlugin {
 public:
  // A record in state "detected" with the default call time-out and an empty handshake.
  explicit loadedPlugin(std::shared_ptr<core::Details> details);

  // The metadata's name (lower case for local plugins).
  std::string Name() const override;
  // "collector", "processor", "publisher", "streaming-collector"; "invalid" otherwise.
  std::string TypeName() const override;
  pkg::semverutil::Version Version() const override;
  bool IsSigned() const override;
  // The time the handshake was applied; nothing before.
  std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const override;
  // The details' Path.
  std::string PluginPath() const override;
  std::shared_ptr<const core::cpolicy::ConfigPolicy> Policy() const override;
  std::string Status() const override;

  // "<type word>/<name>/<version>", e.g. "collector/cpu/1.0.0".
  std::string key() const;
  plugin::PluginMeta Meta() const;
  core::plugin::PluginType Type() const;
  // Where the plugin comes from; shared with the instances started from it.
  const std::shared_ptr<core::Details>& Details() const { return details_; }
  pkg::timefmt::TimePoint LoadedTime() const;
  std::shared_ptr<core::cpolicy::ConfigPolicy> ConfigPolicy() const;
  // The call time-out of the plugin's instances.
  std::chrono::nanoseconds Timeout() const;
  // The details carry a URI.
  bool IsRemote() const;

  // Metadata and type from `response`, loaded time now, state "loaded".
  void ApplyResponseData(const plugin::Response& response);
  void SetState(std::string_view state);
  void SetConfigPolicy(std::shared_ptr<core::cpolicy::ConfigPolicy> policy);
  void SetPluginTimeout(std::chrono::nanoseconds timeout);

  // The record as a printable value (its "%#v" form in debug lines).
  pkg::value::Value Describe() const;

 private:
  const std::shared_ptr<core::Details> details_;
  mutable std::mutex mu_;
  plugin::PluginMeta meta_;
  core::plugin::PluginType type_ = core::plugin::PluginType::kCollector;
  std::string state_;
  pkg::timefmt::TimePoint loaded_time_ = pkg::timefmt::kZeroTime;
  std::shared_ptr<core::cpolicy::ConfigPolicy> policy_;
  std::chrono::nanoseconds timeout_ = kDefaultPluginTimeout;
};

// The table of loaded plugins by key, with its own read-write lock.
class loadedPlugins {
 public:
  // Stores the record under its key; "plugin is already loaded" (fields plugin-name,
  // plugin-version, plugin-type) when the key is taken.
  core::serror::ZelkErrorPtr add(std::shared_ptr<loadedPlugin> lp);
  // The record of a key. A key whose version is 0.0.0 names the newest loaded version. Errors:
  // "bad key" (not three parts, or a version that does not read), "plugin not found".
  Result<std::shared_ptr<loadedPlugin>> get(std::string_view key) const;
  void remove(std::string_view key);
  // The highest version of the plugin; "plugin not found" when none is loaded.
  Result<std::shared_ptr<loadedPlugin>> findLatest(std::string_view type_word,
                                                   std::string_view name) const;
  // Whether exactly this key is present.
  bool contains(std::string_view key) const;
  // The same, for a caller that holds the lock.
  bool containsLocked(std::string_view key) const { return table_.contains(key); }
  // A copy of the table.
  std::map<std::string, std::shared_ptr<loadedPlugin>> copy() const;

  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  bool TryLock() const { return mu_.try_lock(); }
  bool TryRLock() const { return mu_.try_lock_shared(); }

 private:
  Result<std::shared_ptr<loadedPlugin>> findLatestLocked(std::string_view type_word,
                                                         std::string_view name) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<loadedPlugin>, std::less<>> table_;
};

class pluginManager;
// A change to a new manager, applied after its defaults.
using pluginManagerOpt = std::function<void(pluginManager&)>;

// TLS settings of the connections to plugins being loaded.
pluginManagerOpt OptEnableManagerTLS(grpc::common::GRPCSecurity security);
// The daemon's folder for temporary plugin copies.
pluginManagerOpt OptSetTempDirPath(std::string path);
// Asks loaded plugins to serve their profiling pages.
pluginManagerOpt OptSetPprof(bool pprof);
// How often the watcher of a remote plugin checks it (kDefaultStandaloneCheckPeriod).
pluginManagerOpt OptSetStandaloneCheckPeriod(std::chrono::nanoseconds period);

// A manager with a 30 s load time-out, an empty table, a new empty plugin configuration, no
// standard tags and TLS off, changed by `opts` in order.
std::shared_ptr<pluginManager> newPluginManager(const std::vector<pluginManagerOpt>& opts = {});

class pluginManager : public managesPlugins, public std::enable_shared_from_this<pluginManager> {
 public:
  // Prefer newPluginManager.
  pluginManager();
  // Ends the remote plugins' watchers and waits for them.
  ~pluginManager();
  pluginManager(const pluginManager&) = delete;
  pluginManager& operator=(const pluginManager&) = delete;

  void SetPluginLoadTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds PluginLoadTimeout() const;
  void SetPluginConfig(std::shared_ptr<core::control::PluginConfig> config);
  std::shared_ptr<core::control::PluginConfig> GetPluginConfig() const;
  // The standard tags: namespace prefix to tag table.
  void SetPluginTags(core::metric::TagsByNamespace tags);
  void SetMetricCatalog(std::shared_ptr<catalogsMetrics> catalog);

  // Loads a plugin (a local program, or a remote one when the details carry a URI) on a thread of
  // its own and waits at most the load time-out for it: "timed out waiting for plugin be loaded"
  // after that, while the load goes on to its end. `emitter` receives the health events of a
  // remote plugin's instance. Every failure is a ZelkError around the underlying error; a
  // duplicate key is "plugin is already loaded" with plugin-name, plugin-version, plugin-type.
  LoadResult PreloadAndKillPlugin(std::shared_ptr<core::Details> details,
                                  std::shared_ptr<pkg::gomit::Emitter> emitter);

  // Unloads a plugin (version 0.0.0: its newest version): removes it from the table, drops a
  // collector's metric types from the catalog and removes the temporary folder the plugin was
  // copied into. "plugin not found", "Plugin must be in a LoadedState", or the removal error (the
  // plugin then stays loaded), each with the plugin's fields.
  LoadResult UnloadPlugin(std::string_view name, core::plugin::PluginType type,
                          const pkg::semverutil::Version& version);

  Result<std::shared_ptr<loadedPlugin>> get(std::string_view key) const;
  std::map<std::string, std::shared_ptr<loadedPlugin>> all() const;
  // Unloads every loaded plugin; failures are logged and skipped.
  void teardown();
  void beginShutdown();
  bool IsShuttingDown() const;

  // The launch argument of a new instance; the certificate fields are left empty.
  plugin::execution::Arg GenerateArgs(int log_level) const;

  // A copy of `metric` whose tags are its own, overridden by the standard tags whose namespace
  // prefix matches it, overridden in turn by the matching workflow tags (when given).
  std::shared_ptr<plugin::MetricType> AddStandardAndWorkflowTags(
      const core::metric::Metric& metric,
      const core::metric::TagsByNamespace* workflow_tags = nullptr) const;
  // Reads the standard tags once for the whole batch; a collected metric that only the batch
  // holds is retagged where it is.
  void AddStandardAndWorkflowTagsToAll(
      std::vector<std::shared_ptr<core::metric::Metric>>& metrics,
      const core::metric::TagsByNamespace* workflow_tags = nullptr) const override;

 private:
  friend pluginManagerOpt OptEnableManagerTLS(grpc::common::GRPCSecurity);
  friend pluginManagerOpt OptSetTempDirPath(std::string);
  friend pluginManagerOpt OptSetPprof(bool);
  friend pluginManagerOpt OptSetStandaloneCheckPeriod(std::chrono::nanoseconds);

  struct LoadContext;
  LoadResult load(const std::shared_ptr<core::Details>& details,
                  const std::shared_ptr<pkg::gomit::Emitter>& emitter, const pkg::log::Entry& log);
  LoadResult loadLocal(LoadContext& ctx);
  LoadResult loadRemote(LoadContext& ctx);
  LoadResult commonSteps(LoadContext& ctx);
  LoadResult catalogMetricTypes(LoadContext& ctx,
                                const std::shared_ptr<core::cdata::ConfigDataNode>& config);
  // Removes the temporary copy's folder when it is one this daemon made under tempDirPath.
  std::optional<Error> removeTempCopy(const loadedPlugin& lp, const pkg::log::Entry& log) const;
  void startStandaloneWatcher(std::shared_ptr<loadedPlugin> lp,
                              std::shared_ptr<plugin::availablePlugin> ap, pkg::log::Entry log);
  void watchStandalone(std::stop_token stop, const std::shared_ptr<loadedPlugin>& lp,
                       const std::shared_ptr<plugin::availablePlugin>& ap,
                       const pkg::log::Entry& log);

  mutable std::mutex settings_mu_;
  std::chrono::nanoseconds pluginLoadTimeout_ = kDefaultPluginLoadTimeout;
  std::shared_ptr<catalogsMetrics> metricCatalog_;
  loadedPlugins loadedPlugins_;
  std::shared_ptr<core::control::PluginConfig> pluginConfig_;
  std::shared_ptr<const core::metric::TagsByNamespace> pluginTags_;
  bool pprof_ = false;
  std::string tempDirPath_;
  grpc::common::GRPCSecurity grpcSecurity_;
  std::chrono::nanoseconds standaloneCheckPeriod_ = kDefaultStandaloneCheckPeriod;
  // Shared with the health-check threads of remote plugins, which may outlive a watcher.
  const std::shared_ptr<std::atomic<int32_t>> isShuttingDown_ =
      std::make_shared<std::atomic<int32_t>>(0);

  struct Watcher {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex watchers_mu_;
  std::vector<Watcher> watchers_;
};

// The plugin manager's log entry ("_module" = "control-plugin-mgr").
pkg::log::Entry ManagerLog();

// Fetches a remote plugin's handshake document: an HTTP GET of `uri` that must answer with a 2xx
// status within `timeout`, with a body of at most kMaxRemoteResponseBytes.
Result<std::string> FetchRemoteHandshake(std::string_view uri, std::chrono::nanoseconds timeout);

}  // namespace zelk::control::v1
