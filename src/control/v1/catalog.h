// catalogsMetrics: the metric catalog as the plugin manager and the runner hold it. The manager
// records the metric types of every collector it loads and drops them again when the plugin is
// unloaded; the runner only keeps a reference. Plugin control's catalog implements it; tests use
// a double.
#pragma once

#include <memory>

#include "core/metric/metric.h"
#include "pkg/errors/errors.h"

namespace zelk::control::v1 {

class loadedPlugin;

class catalogsMetrics {
 public:
  virtual ~catalogsMetrics() = default;

  // Records one metric type that `plugin` exposes. Refuses a namespace that breaks the catalog's
  // rules (the rule's error) and a plugin without a configuration policy ("Config policy is nil").
  virtual Result<> AddLoadedMetricType(const std::shared_ptr<loadedPlugin>& plugin,
                                       const std::shared_ptr<core::metric::Metric>& metric) = 0;
  // Forgets every metric type of `plugin`.
  virtual void RmUnloadedPluginMetrics(const std::shared_ptr<loadedPlugin>& plugin) = 0;
};

}  // namespace zelk::control::v1
