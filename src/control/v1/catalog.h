// catalogsMetrics: the operations of the metric catalog. The plugin manager records the metric
// types of every collector it loads (AddLoadedMetricType) and drops them again when the plugin is
// unloaded (RmUnloadedPluginMetrics); the runner only keeps a reference; plugin control's queries,
// task validation and subscription groups use the lookups. metricCatalog (metric_catalog.h)
// implements it; tests use doubles.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin_views.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1 {

class loadedPlugin;
class metricType;  // control/v1/metric_type.h

class catalogsMetrics {
 public:
  virtual ~catalogsMetrics() = default;

  // Catalogs the record itself.
  virtual void Add(std::shared_ptr<metricType> mt) = 0;
  // Records one metric type that `plugin` exposes. Refuses a namespace that breaks the catalog's
  // rules (the rule's error) and a plugin without a configuration policy ("Config policy is nil").
  virtual Result<> AddLoadedMetricType(const std::shared_ptr<loadedPlugin>& plugin,
                                       const std::shared_ptr<core::metric::Metric>& metric) = 0;
  // Every version of every metric type at or below the namespace; the empty namespace gives all.
  virtual Result<std::vector<std::shared_ptr<metricType>>> Fetch(
      const core::metric::Namespace& ns) = 0;
  // Exactly one metric type, as a copy the caller owns. A version not above 0.0.0 asks for the
  // latest.
  virtual Result<std::shared_ptr<metricType>> GetMetric(
      const core::metric::Namespace& ns, const pkg::semverutil::Version& version) = 0;
  // Every matching metric type ("*" and tuples such as "(a;b)" expanded), as copies.
  virtual Result<std::vector<std::shared_ptr<metricType>>> GetMetrics(
      const core::metric::Namespace& ns, const pkg::semverutil::Version& version) = 0;
  // The plugin of the metric type GetMetric finds.
  virtual Result<std::shared_ptr<core::CatalogedPlugin>> GetPlugin(
      const core::metric::Namespace& ns, const pkg::semverutil::Version& version) = 0;
  // The distinct plugins serving any version at the matching namespaces.
  virtual Result<std::vector<std::shared_ptr<core::CatalogedPlugin>>> GetPlugins(
      const core::metric::Namespace& ns) = 0;
  // Every version at every matching namespace.
  virtual Result<std::vector<std::shared_ptr<metricType>>> GetVersions(
      const core::metric::Namespace& ns) = 0;
  // The namespace texts of the cataloged metric types.
  virtual std::vector<std::string> Keys() = 0;
  // Forgets every metric type of `plugin`.
  virtual void RmUnloadedPluginMetrics(const std::shared_ptr<loadedPlugin>& plugin) = 0;
  // Adds one to, or takes one from, the subscription count of the metric type at the element
  // values and version.
  virtual Result<> Subscribe(std::span<const std::string> ns,
                             const pkg::semverutil::Version& version) = 0;
  virtual Result<> Unsubscribe(std::span<const std::string> ns,
                               const pkg::semverutil::Version& version) = 0;
};

}  // namespace zelk::control::v1
