// Plugin control v2: the daemon's module "control-v2", the scheduler's plugins controller of
// version-2 tasks, the REST API's plugin manager of task version 2 and the target of the health
// monitor. It keeps no plugin state of its own: every instance lives in the registry
// (registry/), and every request becomes an action (plugin/action/) the registry runs on the
// instances that serve the task.
//
//   auto control = v2::New(config);                 // "cannot start control without config"
//   (*control)->BindEventsChannel(channel);         // failures go out on it
//   scheduler->AddPluginsController(*control, 2);
//   (*control)->Start();                            // the health monitor
//   ...
//   (*control)->Stop();                             // monitor first, then every instance
//
// Calls come from the scheduler's threads, REST request threads and one monitor thread per
// period, all at once; the registry's action queues keep actions of one name on one task (or one
// instance) apart. Failures of loads and task operations are published on "error.control.
// LoadPlugin" and "error.control.ActOnPlugins.<action>".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/v2/plugin/action/collect.h"
#include "control/v2/plugin/data/plugin_base.h"
#include "control/v2/plugin/management/plugin.h"
#include "control/v2/registry/registry.h"
#include "core/control/config.h"
#include "core/events/pubsub_channel.h"
#include "core/module/module.h"
#include "core/requested_plugin.h"
#include "mgmt/rest/api/plugins.h"
#include "pkg/log/log.h"
#include "pkg/monitor/monitor.h"
#include "scheduler/plugin/plugins_controller.h"

namespace zelk::control::v2 {

class pluginDetailsResponseType;  // details_response.h

inline constexpr std::string_view kModuleName = "control-v2";
inline constexpr std::string_view kLoadPluginTopic = "error.control.LoadPlugin";
inline constexpr std::string_view kActOnPluginsTopic = "error.control.ActOnPlugins";
// The prefix of local plugin programs named by plugin name and type only.
inline constexpr std::string_view kDefaultBinaryPrefix = "zelk-plugin-";

// What the daemon leaves at its defaults and tests change.
struct Options {
  // Makes the instances; null: the factory of plugin/management/factory.
  std::shared_ptr<plugin::management::PluginFactory> plugin_factory;
  // Makes the requests of loads; null: core's NewRequestedPlugin.
  std::shared_ptr<core::RequestedPluginFactory> requested_plugin_factory;
  // Whether a plugin without a file in the plugin folder is compiled into the daemon; null: the
  // registry of compiled-in plugins (plugin/inprocess).
  std::function<bool(std::string_view name, core::plugin::PluginType type)> compiled_in;
  // How often a running stream applies its statistics.
  std::chrono::nanoseconds stream_stats_period = std::chrono::seconds(10);
  // The longest wait of an action for its slot.
  std::chrono::nanoseconds queue_wait = std::chrono::seconds(300);
  pkg::log::Entry log;
};

class pluginControl final : public core::module::coreModule,
                            public scheduler::plugin::PluginsController,
                            public mgmt::rest::api::Plugins,
                            public std::enable_shared_from_this<pluginControl> {
 public:
  pluginControl(std::shared_ptr<const core::control::Config> config, Options options);
  ~pluginControl() override;

  // coreModule.
  void Autoload() override {}
  void BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) override;
  std::string Name() const override { return std::string(kModuleName); }
  // Starts the health monitor (period plugins_healthcheck_frequency).
  Result<> Start() override;
  // Ends the monitor and any pass it runs, then kills every instance.
  void Stop() override;

  // One health-check pass over every instance.
  void OnMonitor();

  // Signing and trust, set by the start-up after the modules started.
  void AddKeyringFile(std::string path);
  std::vector<std::string> KeyringFiles() const override;
  void SetPluginTrustLevel(int64_t level);
  int64_t PluginTrustLevel() const override;
  std::string GetTempDir() const override;
  bool GetTempDirEnable() const override;

  // PluginsController.
  core::serror::ZelkErrors AttachPlugins(const std::string& task_id,
                                         const scheduler::plugin::RequestedMetrics& requested,
                                         const core::SubscribedPlugins& plugins,
                                         const scheduler::plugin::ConfigTree& config_tree) override;
  scheduler::plugin::MetricsAndErrors CollectMetrics(
      const std::string& task_id, const core::metric::TagsByNamespace& tags) override;
  core::serror::ZelkErrors DetachPlugins(const std::string& task_id) override;
  Result<std::shared_ptr<const core::TaskDetails>> GetTaskDetails(
      const std::string& task_id) override;
  Result<void> LoadPlugin(const std::string& task_id, const std::string& plugin_name,
                          const std::string& binary_name, core::plugin::PluginType type,
                          core::plugin::RuntimeKind runtime_kind,
                          const pkg::semverutil::Version& version) override;
  // Version-2 workflows have no processing step: the metrics pass unchanged.
  scheduler::plugin::MetricsAndErrors ProcessMetrics(
      const scheduler::plugin::Metrics& metrics, const core::ctypes::ConfigTable& config,
      const std::string& task_id, const std::string& plugin_name,
      const pkg::semverutil::Version& plugin_version) override;
  std::vector<Error> PublishMetrics(const scheduler::plugin::Metrics& metrics,
                                    const core::ctypes::ConfigTable& config,
                                    const std::string& task_id, const std::string& plugin_name,
                                    const pkg::semverutil::Version& plugin_version) override;
  core::serror::ZelkErrors ReattachPlugins(
      const std::string& task_id, const scheduler::plugin::RequestedMetrics& requested,
      const core::SubscribedPlugins& plugins, const scheduler::plugin::ConfigTree& config_tree,
      const std::vector<core::plugin::PluginType>& types) override;
  scheduler::plugin::MetricsStream StreamMetrics(const std::string& task_id,
                                                 const core::metric::TagsByNamespace& tags,
                                                 std::chrono::nanoseconds max_collect_duration,
                                                 int64_t max_metrics_buffer) override;
  // Nothing to check for version-2 tasks.
  core::serror::ZelkErrors Validate(
      const scheduler::plugin::RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
      const scheduler::plugin::ConfigTree& config_tree,
      const std::vector<core::SubscribedPluginAssert>& asserts) override;

  // Plugins (REST API v3, task version 2).
  std::vector<std::shared_ptr<core::AvailablePlugin>> AvailablePlugins() const override;
  // Checks an uploaded plugin and reports its details; starts nothing and keeps nothing.
  mgmt::rest::api::PluginResult Load(core::RequestedPlugin rp) override;
  core::PluginCatalog PluginCatalog() const override;
  mgmt::rest::api::PluginResult SaveAndLoad(std::string_view name, core::plugin::PluginType type,
                                            const pkg::semverutil::Version& version,
                                            core::RequestedPlugin rp) override;
  // The registry ends instances no task needs: nothing to do.
  mgmt::rest::api::PluginResult Unload(std::string_view name, core::plugin::PluginType type,
                                       const pkg::semverutil::Version& version) override;

  // The instance object of a request, and the base it was made from (empty on failure).
  struct Created {
    std::shared_ptr<plugin::management::Plugin> plugin;
    plugin::data::PluginBase base;
  };
  Result<Created> createPluginAsRequested(core::RequestedPlugin rp, const std::string& name,
                                          core::plugin::PluginType type,
                                          core::plugin::RuntimeKind kind,
                                          const pkg::semverutil::Version& version);

  const std::shared_ptr<registry::Registry>& Registry() const { return pluginsRegistry_; }

 private:
  Result<void> load(const std::string& task_id, const std::string& plugin_name,
                    const std::string& binary_name, core::plugin::PluginType type,
                    core::plugin::RuntimeKind runtime_kind, const pkg::semverutil::Version& version,
                    const pkg::log::Entry& lg);
  std::shared_ptr<core::events::PubSubChannel> Events() const;
  // Publishes `errs` under "error.control.ActOnPlugins.<word>" for the task.
  void PublishFailure(std::string_view word, const std::string& task_id,
                      const std::vector<Error>& errs) const;
  core::serror::ZelkErrors RunAttachment(const std::string& task_id,
                                         std::shared_ptr<plugin::action::ActionOnPlugin> action,
                                         const std::vector<core::plugin::PluginType>& types,
                                         std::string_view word, std::string_view failure,
                                         bool none_is_failure = true);
  std::shared_ptr<plugin::action::ActionOnPlugin> NewAttach(
      const pkg::log::Entry& lg, const std::string& task_id,
      const scheduler::plugin::RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
      const scheduler::plugin::ConfigTree& config_tree);
  std::vector<std::shared_ptr<pluginDetailsResponseType>> List() const;

  std::shared_ptr<const core::control::Config> config_;
  pkg::log::Level pluginLogLevel_;
  // eventsChannel_, keyringFiles_, pluginTrustLevel_, streams_, streamingTasks_, detaching_
  mutable std::mutex mu_;
  std::shared_ptr<core::events::PubSubChannel> eventsChannel_;
  std::shared_ptr<registry::Registry> pluginsRegistry_;
  std::unique_ptr<pkg::monitor::PeriodicMonitor> pluginsMonitor_;
  std::shared_ptr<core::RequestedPluginFactory> requestedPluginFactory_;
  std::shared_ptr<plugin::management::PluginFactory> pluginFactory_;
  std::function<bool(std::string_view, core::plugin::PluginType)> compiledIn_;
  std::vector<std::string> keyringFiles_;
  int64_t pluginTrustLevel_ = 0;
  Options options_;
  pkg::log::Entry lg_;
  // The open streams by task: a detach ends the task's stream.
  std::multimap<std::string, std::weak_ptr<plugin::action::Stream>> streams_;
  // The streaming tasks, each with the context its publishes wait under: they have no time limit
  // (the stream's collector waits for them instead of losing what they carry) and end when the
  // task is detached or the control stops.
  struct streamingTask {
    pkg::sync::Context ctx;
    pkg::sync::CancelFunc cancel;
  };
  std::map<std::string, streamingTask, std::less<>> streamingTasks_;
  // The lock of each task being detached now.
  std::map<std::string, std::shared_ptr<std::mutex>> detaching_;
  // Monitor passes running now; Stop waits for them before it kills the instances.
  std::atomic<bool> stopping_{false};
  std::mutex passMu_;
  std::condition_variable passCv_;
  int passes_ = 0;
};

// The module over `config`; fails with "cannot start control without config" without one. The
// plugins it starts get the daemon's log level at this moment.
Result<std::shared_ptr<pluginControl>> New(std::shared_ptr<const core::control::Config> config,
                                           Options options = {});

// The version a plugin is requested with: a version below the marker version (none given) asks
// for any newer version and is requested as the marker.
pkg::semverutil::Version RequestedVersion(const pkg::semverutil::Version& version);

// The file name of a local plugin program: the binary name when given, else "zelk-plugin-"
// followed by the type word ("collector" for streaming collectors too) and the plugin name, the
// type word left out when the name already begins with it and "-".
std::string evaluateBinaryName(const std::string& plugin_name, const std::string& binary_name,
                               core::plugin::PluginType type);

}  // namespace zelk::control::v2
