// The runner of plugin control v1: starts running instances of loaded plugins into the registry
// of instances, has their health checked by its monitor, and reacts to plugin control's events:
// a dead instance is killed and replaced within the restart limit, a good health check resets
// the pool's restart count, and an unsubscribing task lets a surplus instance go.
//
//   auto r = newRunner();
//   r->AddDelegates({bus});
//   r->SetEmitter(bus);
//   r->SetPluginManager(manager);
//   r->Monitor().ApplyOption({pkg::monitor::MonitorDurationOption(frequency)});
//   r->Start();
//   r->RunPlugin(lp->Name(), lp->Details());   // one more instance of a loaded plugin
//   ...
//   r->Stop();                                 // every instance is stopped and killed
//
// Every instance start runs on a thread of its own and its caller waits at most the load
// time-out. A start whose caller has given up, or that finishes after Stop, kills what it started,
// so no plugin process outlives a failed start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/v1/catalog.h"
#include "control/v1/plugin/available_plugins.h"
#include "control/v1/plugin_manager.h"
#include "control/v1/runs_plugins.h"
#include "core/details.h"
#include "grpc/common/security.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"
#include "pkg/monitor/monitor.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"

namespace zelk::control::v1 {

// The process-wide restart limit of dead instances (max_plugin_restarts): -1 (the value until
// plugin control sets it) means no limit, 0 never restarts.
int64_t MaxPluginRestarts();
void SetMaxPluginRestarts(int64_t limit);

// The runner's name on the event bus.
inline constexpr std::string_view kRunnerHandlerName = "control.runner";

class runner;
// A change to a new runner, applied after its defaults.
using pluginRunnerOpt = std::function<void(runner&)>;

// TLS settings of the connections to new instances.
pluginRunnerOpt OptEnableRunnerTLS(grpc::common::GRPCSecurity security);

// A runner with an empty registry, a monitor of period 5 s, a 30 s load time-out and TLS off,
// changed by `opts` in order.
std::shared_ptr<runner> newRunner(const std::vector<pluginRunnerOpt>& opts = {});

class runner : public runsPlugins, public std::enable_shared_from_this<runner> {
 public:
  // Prefer newRunner.
  runner();
  ~runner();
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  void AddDelegates(const std::vector<std::shared_ptr<pkg::gomit::Delegator>>& delegates);
  void SetEmitter(std::shared_ptr<pkg::gomit::Emitter> emitter);
  void SetMetricCatalog(std::shared_ptr<catalogsMetrics> catalog);
  void SetPluginManager(std::shared_ptr<pluginManager> manager);
  void SetPluginLoadTimeout(std::chrono::nanoseconds timeout);

  const std::shared_ptr<plugin::availablePlugins>& AvailablePlugins() const { return aps_; }
  pkg::monitor::PeriodicMonitor& Monitor() { return *monitor_; }

  // Registers the runner as "control.runner" with every delegate and starts the monitor over the
  // registry. "No delegates added before called Start()" without delegates; a registration
  // failure is the result and the monitor then stays stopped.
  Result<> Start();
  // Stops the monitor, unregisters the runner, then stops and kills every instance with the
  // reason "daemon exiting". Goes on after each failure and returns them all.
  std::vector<Error> Stop();

  // Starts one instance of a loaded plugin and adds it to the registry: "error starting plugin
  // due to timeout" when it takes longer than the load time-out, "error starting plugin: ...",
  // "plugin could not start error: ...", or the failure of a later step.
  Result<> RunPlugin(std::string_view name, std::shared_ptr<core::Details> details);

  // Reacts to the unsubscription, health-check-succeeded and dead-instance events.
  void HandleGomitEvent(const pkg::gomit::Event& e);

 private:
  struct StartSlot;
  struct Launch;
  Result<std::shared_ptr<plugin::availablePlugin>> startPlugin(Launch launch);
  Result<std::shared_ptr<plugin::availablePlugin>> startThread(
      Launch& launch, const std::shared_ptr<StartSlot>& slot);
  Result<> restartPlugin(std::string_view key);
  Result<> handleUnsubscription(std::string_view type_word, std::string_view name,
                                std::string_view task_id, const pkg::semverutil::Version& version);
  void handleDead(const pkg::gomit::Event& e);
  void handleHealthCheckSucceeded(const pkg::gomit::Event& e);

  mutable std::mutex mu_;  // the settings below
  std::vector<std::shared_ptr<pkg::gomit::Delegator>> delegates_;
  std::shared_ptr<pkg::gomit::Emitter> emitter_;
  std::shared_ptr<catalogsMetrics> metricCatalog_;
  std::shared_ptr<pluginManager> pluginManager_;
  grpc::common::GRPCSecurity grpcSecurity_;
  std::chrono::nanoseconds pluginLoadTimeout_ = kDefaultPluginLoadTimeout;

  const std::unique_ptr<pkg::monitor::PeriodicMonitor> monitor_;
  const std::shared_ptr<plugin::availablePlugins> aps_;
  // What the runner registers on the event bus: it forwards to the runner while it lives, so the
  // bus never keeps the runner alive.
  std::shared_ptr<pkg::gomit::Handler> handler_;
  std::atomic<bool> stopped_{false};
  // Closed by Stop: ends a restart's wait for its turn.
  pkg::sync::Signal stopping_;
  // Start threads still running; Stop waits for them.
  pkg::sync::WaitGroup starting_;

  friend pluginRunnerOpt OptEnableRunnerTLS(grpc::common::GRPCSecurity);
};

}  // namespace zelk::control::v1
