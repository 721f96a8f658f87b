// Plugin control v1: the daemon module "control-v1", which manages plugins of plugin API v1. One
// object, pluginControl, owns the module's private event bus, the metric catalog, the plugin
// manager, the runner, the subscription groups of the tasks and the signature checker, and it is
// at the same time
//   - a module of the daemon (coreModule: Name, Start, Stop, Autoload, BindEventsChannel);
//   - the scheduler's plugins controller of version-1 tasks (PluginsController: validation,
//     attaching and detaching tasks, collect, stream, process and publish);
//   - the REST API's view of v1 plugins and of the metric catalog (Plugins, Metrics);
//   - a handler of its own event bus: every plugin load and unload has the subscription groups
//     processed again, so running tasks follow the plugins;
//   - the server of the metric-manager service other daemons' schedulers call.
//
//   auto control = New(config);                  // never fails
//   control->SetAutoloadPaths(plugin_files);
//   control->BindEventsChannel(channel);
//   if (auto r = control->Start(); !r) ...       // the runner and the metric-manager listener
//   control->SetPluginTrustLevel(1);
//   control->AddKeyringFile("/etc/zelk/keyring.gpg");
//   control->Autoload();                         // on the daemon's autoload thread
//   ...
//   control->Stop();                             // listener, runner, every plugin unloaded
//
// The metric-manager listener binds listen_addr (127.0.0.1 by default); bound off loopback it
// warns, since any caller that reaches it may start plugins and drive publishers. Plugin files
// are checked against the checksum (and signature) they were loaded with before every instance
// start, and the instance runs from a private copy of exactly the bytes that were checked.
//
// Lock order: the subscription groups' mutex first, then the plugin manager's, the instance
// registry's, a pool's and, innermost, the catalog's lock. Start and Stop are serialised by their
// own mutex; the started flag is read without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "control/v1/catalog.h"
#include "control/v1/manages_plugins.h"
#include "control/v1/manages_signing.h"
#include "control/v1/metric_types.h"
#include "control/v1/runs_plugins.h"
#include "control/v1/subscription_groups.h"
#include "core/control/config.h"
#include "core/events/pubsub_channel.h"
#include "core/module/module.h"
#include "core/plugin_views.h"
#include "core/requested_plugin.h"
#include "core/serror/serror.h"
#include "core/task_details.h"
#include "grpc/common/security.h"
#include "mgmt/rest/api/config.h"
#include "mgmt/rest/api/metrics.h"
#include "mgmt/rest/api/plugins.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/event_controller.h"
#include "pkg/log/log.h"
#include "pkg/monitor/monitor.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/wait_group.h"
#include "scheduler/plugin/plugins_controller.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace zelk::control::v1 {

class ControlGRPCServer;

// The module's name.
inline constexpr std::string_view kControlName = "control-v1";
// The error of every operation that needs a started module.
inline constexpr std::string_view kErrNotStarted = "must start Controller before use";

// The module's log entry ("_module" = "control").
pkg::log::Entry ControlLog();

using CatalogedMetrics = mgmt::rest::api::CatalogedMetrics;
using PluginResult = mgmt::rest::api::PluginResult;

// What verifyPlugin hands an instance start: the plugin's details pointing at a private copy of
// exactly the bytes that were checked. The copy's folder is removed when this is destroyed (a
// started process keeps running from the removed file).
class verifiedPlugin {
 public:
  verifiedPlugin() = default;
  verifiedPlugin(std::shared_ptr<core::Details> details, std::string folder)
      : details_(std::move(details)), folder_(std::move(folder)) {}
  verifiedPlugin(verifiedPlugin&& other) noexcept;
  verifiedPlugin& operator=(verifiedPlugin&& other) noexcept;
  ~verifiedPlugin();

  const std::shared_ptr<core::Details>& Details() const { return details_; }
  const std::string& Folder() const { return folder_; }
  // Hands the folder over: this no longer removes it.
  std::string Release() { return std::exchange(folder_, {}); }

 private:
  std::shared_ptr<core::Details> details_;
  std::string folder_;
};

class pluginControl final : public core::module::coreModule,
                            public scheduler::plugin::PluginsController,
                            public mgmt::rest::api::Plugins,
                            public mgmt::rest::api::Metrics,
                            public mgmt::rest::api::Config,
                            public pkg::gomit::Handler,
                            public std::enable_shared_from_this<pluginControl> {
 public:
  // Prefer New, which wires the parts together.
  explicit pluginControl(std::shared_ptr<const core::control::Config> config);
  ~pluginControl() override;
  pluginControl(const pluginControl&) = delete;
  pluginControl& operator=(const pluginControl&) = delete;

  // --- Module (control.cc) -----------------------------------------------------------------

  // Loads the files of SetAutoloadPaths in order; a file that fails is logged and skipped, and a
  // stop ends the walk before the next file ("Plugin autodiscover canceled").
  void Autoload() override;
  void BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) override;
  // "control-v1".
  std::string Name() const override;
  // Starts the runner and the metric-manager listener on "<listen_addr>:<listen_port>". A listen
  // failure is logged ("Failed to start control grpc listener") and returned. Starting a started
  // module only warns.
  Result<> Start() override;
  // Stops the listener, waits for an autoload in progress, stops the runner (every instance is
  // killed) and unloads every plugin. Stopping a module that is not started only warns.
  void Stop() override;

  // The plugin files Autoload loads.
  void SetAutoloadPaths(std::vector<std::string> paths);
  // Registers a handler on the module's event bus ("<name> has already been registered").
  Result<> RegisterEventHandler(std::string name, std::shared_ptr<pkg::gomit::Handler> handler);
  // Options of the runner's health monitor.
  void SetMonitorOptions(const std::vector<pkg::monitor::Option>& options);
  // After each plugin load and unload, the subscription groups are processed again; their
  // errors are logged.
  void HandleGomitEvent(const pkg::gomit::Event& e) override;
  // The debug entry "timing" with "block", "plugin_name" and the time since `start`.
  static void logTiming(std::string_view plugin_name, std::string_view block,
                        std::chrono::steady_clock::time_point start);
  // The signature checker over the keyring files registered now; made on first use and kept
  // until the next AddKeyringFile.
  std::shared_ptr<managesSigning> SigningManager();

  // --- Loading, unloading and trust (control_loading.cc) -----------------------------------

  // Loads a plugin file, package or remote plugin: the trust level's signature check, the plugin
  // manager's load, then "Control.PluginLoaded". A package's unpacked folder is removed on every
  // way out.
  PluginResult Load(core::RequestedPlugin rp) override;
  // Stores the uploaded bytes under plugin_upload_path/<type>/<name>/<version>, then loads them;
  // a file this call wrote is removed again when the load fails. A loaded key is refused before
  // anything is written ("plugin is already loaded").
  PluginResult SaveAndLoad(std::string_view name, core::plugin::PluginType type,
                           const pkg::semverutil::Version& version,
                           core::RequestedPlugin rp) override;
  // Unloads a plugin no task needs as the only source of a requested metric, then
  // "Control.PluginUnloaded"; otherwise "Plugin is used by running task. Stop the task to be
  // able to unload the plugin: [<task ids>]".
  PluginResult Unload(std::string_view name, core::plugin::PluginType type,
                      const pkg::semverutil::Version& version) override;
  // Nothing to do for plugin API v1 (plugins are loaded through Load).
  Result<void> LoadPlugin(const std::string& task_id, const std::string& plugin_name,
                          const std::string& binary_name, core::plugin::PluginType type,
                          core::plugin::RuntimeKind runtime_kind,
                          const pkg::semverutil::Version& version) override;
  // No details for plugin API v1: an empty record.
  Result<std::shared_ptr<const core::TaskDetails>> GetTaskDetails(
      const std::string& task_id) override;
  // 0: no check; 2: unsigned plugins load with a warning; 1 and any other level: a plugin whose
  // signature does not verify is refused.
  void SetPluginTrustLevel(int64_t level);
  int64_t PluginTrustLevel() const override;
  // Adds a keyring file; the next check sees every keyring added so far.
  void AddKeyringFile(std::string path);
  std::vector<std::string> KeyringFiles() const override;
  std::string GetTempDir() const override;
  bool GetTempDirEnable() const override;

  // --- Queries (control_queries.cc) ----------------------------------------------------------

  core::PluginCatalog PluginCatalog() const override;
  std::vector<std::shared_ptr<core::AvailablePlugin>> AvailablePlugins() const override;
  Result<CatalogedMetrics> MetricCatalog() override;
  Result<CatalogedMetrics> FetchMetrics(const core::metric::Namespace& ns,
                                        const pkg::semverutil::Version& version) override;
  Result<std::shared_ptr<core::metric::CatalogedMetric>> GetMetric(
      const core::metric::Namespace& ns, const pkg::semverutil::Version& version) override;
  Result<CatalogedMetrics> GetMetrics(const core::metric::Namespace& ns,
                                      const pkg::semverutil::Version& version);
  Result<CatalogedMetrics> GetMetricVersions(const core::metric::Namespace& ns) override;
  Result<std::vector<std::shared_ptr<core::CatalogedPlugin>>> GetPlugins(
      const core::metric::Namespace& ns);
  bool MetricExists(const core::metric::Namespace& ns, const pkg::semverutil::Version& version);

  // --- Per-plugin configuration (control_config.cc) --------------------------------------------

  // The REST API's view of the control section's version-1 plugin configuration (the record's
  // operations of the same names); a record without one answers empty nodes.
  std::shared_ptr<core::cdata::ConfigDataNode> DeletePluginConfigDataNodeField(
      core::plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
      const std::vector<std::string>& keys) override;
  std::shared_ptr<core::cdata::ConfigDataNode> DeletePluginConfigDataNodeFieldAll(
      const std::vector<std::string>& keys) override;
  std::shared_ptr<core::cdata::ConfigDataNode> GetPluginConfigDataNode(
      core::plugin::PluginType type, std::string_view name,
      const pkg::semverutil::Version& version) override;
  std::shared_ptr<core::cdata::ConfigDataNode> GetPluginConfigDataNodeAll() override;
  std::shared_ptr<core::cdata::ConfigDataNode> MergePluginConfigDataNode(
      core::plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
      const core::cdata::ConfigDataNode& node) override;
  std::shared_ptr<core::cdata::ConfigDataNode> MergePluginConfigDataNodeAll(
      const core::cdata::ConfigDataNode& node) override;

  // --- Validation (control_validation.cc) ----------------------------------------------------

  // Exactly ValidateDeps.
  core::serror::ZelkErrors Validate(
      const RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
      const ConfigTree& config_tree,
      const std::vector<core::SubscribedPluginAssert>& asserts) override;
  // The requested metrics must be cataloged, the plugins serving them and the workflow's
  // processors and publishers loaded, and every configuration must pass its policy.
  core::serror::ZelkErrors ValidateDeps(const RequestedMetrics& requested,
                                        const core::SubscribedPlugins& plugins,
                                        const ConfigTree& config_tree,
                                        const std::vector<core::SubscribedPluginAssert>& asserts);

  // --- Subscription (control_subscription.cc) ------------------------------------------------

  // Exactly SubscribeDeps.
  core::serror::ZelkErrors AttachPlugins(const std::string& task_id,
                                         const RequestedMetrics& requested,
                                         const core::SubscribedPlugins& plugins,
                                         const ConfigTree& config_tree) override;
  // Gathers the task's metric types and makes its subscription group.
  core::serror::ZelkErrors SubscribeDeps(const std::string& task_id,
                                         const RequestedMetrics& requested,
                                         const core::SubscribedPlugins& plugins,
                                         const ConfigTree& config_tree);
  // Exactly UnsubscribeDeps.
  core::serror::ZelkErrors DetachPlugins(const std::string& task_id) override;
  core::serror::ZelkErrors UnsubscribeDeps(const std::string& task_id);
  // A version-1 task keeps its subscriptions while it fails: nothing to do.
  core::serror::ZelkErrors ReattachPlugins(
      const std::string& task_id, const RequestedMetrics& requested,
      const core::SubscribedPlugins& plugins, const ConfigTree& config_tree,
      const std::vector<core::plugin::PluginType>& types) override;

  // --- Routing (control_routing.cc) ------------------------------------------------------------

  scheduler::plugin::MetricsAndErrors CollectMetrics(
      const std::string& task_id, const core::metric::TagsByNamespace& tags) override;
  scheduler::plugin::MetricsStream StreamMetrics(const std::string& task_id,
                                                 const core::metric::TagsByNamespace& tags,
                                                 std::chrono::nanoseconds max_collect_duration,
                                                 int64_t max_metrics_buffer) override;
  scheduler::plugin::MetricsAndErrors ProcessMetrics(
      const scheduler::plugin::Metrics& metrics, const core::ctypes::ConfigTable& config,
      const std::string& task_id, const std::string& plugin_name,
      const pkg::semverutil::Version& plugin_version) override;
  std::vector<Error> PublishMetrics(const scheduler::plugin::Metrics& metrics,
                                    const core::ctypes::ConfigTable& config,
                                    const std::string& task_id, const std::string& plugin_name,
                                    const pkg::semverutil::Version& plugin_version) override;

  // --- Parts, for tests and the daemon's status pages ------------------------------------------

  bool IsStarted() const { return started_.load(); }
  const core::control::Config& Config() const { return *config_; }
  managesPlugins& PluginManager() const { return *pluginManager_; }
  runsPlugins& PluginRunner() const { return *pluginRunner_; }
  catalogsMetrics& Catalog() const { return *metricCatalog_; }
  ManagesSubscriptionGroups& SubscriptionGroups() const { return *subscriptionGroups_; }
  // The TLS settings of plugin connections (off unless both tls_cert_path and tls_key_path are
  // set).
  const grpc::common::GRPCSecurity& Security() const { return grpcSecurity_; }
  // The address the listener bound ("127.0.0.1:21414"); empty while not started.
  std::string ListenAddress() const;

 private:
  friend class subscriptionGroup;
  friend class subscriptionGroups;
  friend std::shared_ptr<pluginControl> New(std::shared_ptr<const core::control::Config> config);

  struct gathered {
    MetricTypeTable metrics;
    core::SubscribedPlugins collectors;
    core::serror::ZelkErrors errors;
  };
  // Expands the requested metrics into the catalog's metric types with their configuration
  // (task, then plugin configuration, then policy defaults), grouped by plugin key, and lists the
  // collectors that serve them.
  gathered getMetricsAndCollectors(const RequestedMetrics& requested,
                                   const ConfigTree& config_tree);
  core::serror::ZelkErrors validateMetric(const core::metric::Metric& m);
  // Reads the plugin file once through one descriptor into a private copy while hashing it, and
  // checks the digest (and, for a plugin loaded signed, the signature) of those bytes.
  Result<verifiedPlugin> verifyPlugin(const loadedPlugin& lp);
  // The effective configuration of a plugin (never null).
  std::shared_ptr<core::cdata::ConfigDataNode> pluginConfigNode(
      core::plugin::PluginType type, const std::string& name,
      const pkg::semverutil::Version& version) const;

  Result<> loadAutodiscoveredPlugin(core::RequestedPlugin rp);
  Result<> listen(const std::string& address);
  bool closing() const;

  const std::shared_ptr<const core::control::Config> config_;
  mutable std::mutex autodiscover_mu_;
  std::vector<std::string> autodiscoverPluginsPaths_;
  const std::shared_ptr<pkg::gomit::EventController> eventManager_;
  mutable std::mutex events_channel_mu_;
  std::shared_ptr<core::events::PubSubChannel> eventsChannel_;
  std::shared_ptr<managesPlugins> pluginManager_;
  std::shared_ptr<catalogsMetrics> metricCatalog_;
  std::shared_ptr<runsPlugins> pluginRunner_;
  mutable std::mutex signing_mu_;
  std::shared_ptr<managesSigning> signingManager_;
  std::atomic<int64_t> pluginTrust_{0};
  std::vector<std::string> keyringFiles_;  // under signing_mu_
  std::unique_ptr<::grpc::Server> grpcServer_;
  std::unique_ptr<ControlGRPCServer> grpcService_;
  std::string listenAddress_;  // under startStopMux_
  mutable std::mutex closing_mu_;
  pkg::sync::Channel<std::monostate> closingChan_;
  pkg::sync::WaitGroup wg_;
  mutable std::mutex startStopMux_;
  // Serialises SaveAndLoad.
  std::mutex save_mu_;
  std::atomic<bool> started_{false};
  std::unique_ptr<ManagesSubscriptionGroups> subscriptionGroups_;
  grpc::common::GRPCSecurity grpcSecurity_;
  // What the module registers on its own bus: it forwards to the module while it lives, so the
  // bus never keeps the module alive.
  std::shared_ptr<pkg::gomit::Handler> handler_;
};

// A plugin control built and wired from the control section: event bus, catalog, plugin manager
// (pprof, temporary folder, TLS, per-plugin configuration, load time-out, tags), runner (TLS,
// health-check period, load time-out), subscription groups, the process-wide instance limit,
// cache expiration and restart limit, and the trust level of plugin_trust_level.
std::shared_ptr<pluginControl> New(std::shared_ptr<const core::control::Config> config);

}  // namespace zelk::control::v1
