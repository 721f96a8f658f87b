// runsPlugins: plugin control's hold on the runner (runner.h): the registry of running instances
// and their pools, instance starts, the health monitor, and the start and stop of both.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "control/v1/catalog.h"
#include "core/details.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"
#include "pkg/monitor/monitor.h"

namespace zelk::control::v1 {

class pluginManager;
namespace plugin {
class availablePlugins;
}  // namespace plugin

// The operations in this order: AddDelegates, AvailablePlugins, Monitor, RunPlugin, SetEmitter,
// SetMetricCatalog, SetPluginLoadTimeout, SetPluginManager, Start, Stop.
class runsPlugins {
 public:
  virtual ~runsPlugins() = default;

  virtual void AddDelegates(
      const std::vector<std::shared_ptr<pkg::gomit::Delegator>>& delegates) = 0;
  // The registry of running instances.
  virtual const std::shared_ptr<plugin::availablePlugins>& AvailablePlugins() const = 0;
  virtual pkg::monitor::PeriodicMonitor& Monitor() = 0;
  // Starts one more instance of a loaded plugin and adds it to its pool.
  virtual Result<> RunPlugin(std::string_view name, std::shared_ptr<core::Details> details) = 0;
  virtual void SetEmitter(std::shared_ptr<pkg::gomit::Emitter> emitter) = 0;
  virtual void SetMetricCatalog(std::shared_ptr<catalogsMetrics> catalog) = 0;
  virtual void SetPluginLoadTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual void SetPluginManager(std::shared_ptr<pluginManager> manager) = 0;
  virtual Result<> Start() = 0;
  // Stops the monitor and kills every instance; every failure is returned.
  virtual std::vector<Error> Stop() = 0;
};

}  // namespace zelk::control::v1
