// The read-only questions of the REST API: loaded plugins, running instances and the metric types
// of the catalog.
#include <set>
#include <string>

#include "control/v1/control.h"
#include "control/v1/metric_type.h"
#include "control/v1/plugin/available_plugins.h"
#include "control/v1/plugin_manager.h"

namespace zelk::control::v1 {

namespace {

// A vector of metricType pointers does not convert to a vector of interface pointers, so it is
// copied one by one. The metrics themselves are shared with the catalog, not cloned.
CatalogedMetrics AsCataloged(const std::vector<std::shared_ptr<metricType>>& mts) {
  CatalogedMetrics out;
  out.reserve(mts.size());
  for (const auto& mt : mts) out.push_back(mt);
  return out;
}

}  // namespace

// The list is a copy, but its entries are the manager's own loaded plugins, shared by pointer.
core::PluginCatalog pluginControl::PluginCatalog() const {
  core::PluginCatalog out;
  for (const auto& [key, lp] : pluginManager_->all()) out.push_back(lp);
  return out;
}

std::vector<std::shared_ptr<core::AvailablePlugin>> pluginControl::AvailablePlugins() const {
  std::vector<std::shared_ptr<core::AvailablePlugin>> out;
  for (const auto& ap : pluginRunner_->AvailablePlugins()->all()) out.push_back(ap);
  return out;
}

// A zero version takes the middle branch of FetchMetrics, so each version of a metric is listed:
// three types loaded in two versions give six entries.
Result<CatalogedMetrics> pluginControl::MetricCatalog() {
  return FetchMetrics(core::metric::Namespace(), pkg::semverutil::Version{});
}

Result<CatalogedMetrics> pluginControl::FetchMetrics(const core::metric::Namespace& ns,
                                                     const pkg::semverutil::Version& version) {
  auto fetched = metricCatalog_->Fetch(ns);
  if (!fetched) return Unexpected(fetched.error());
  // Zero splits the versions into three cases: above it only that exact version is kept, at it
  // every version, and below it, as with AnyNewerVersion, the newest of each namespace.
  const pkg::semverutil::Version zero{};
  CatalogedMetrics out;
  std::set<std::string, std::less<>> seen;
  for (const auto& mt : *fetched) {
    if (version > zero) {
      if ((mt->Version() <=> version) == 0) out.push_back(mt);
    } else if ((version <=> zero) == 0) {
      out.push_back(mt);
    } else {
      // The newest of each namespace, at the place of its first version.
      const core::metric::Namespace mns = mt->Namespace();
      if (!seen.insert(mns.String()).second) continue;
      auto latest = metricCatalog_->GetMetric(mns, version);
      // One failed lookup ends the whole query; the metrics gathered so far are not returned.
      if (!latest) return Unexpected(latest.error());
      out.push_back(*latest);
    }
  }
  return out;
}

Result<std::shared_ptr<core::metric::CatalogedMetric>> pluginControl::GetMetric(
    const core::metric::Namespace& ns, const pkg::semverutil::Version& version) {
  auto mt = metricCatalog_->GetMetric(ns, version);
  if (!mt) return Unexpected(mt.error());
  // The pointer is turned into the interface type first, so that the Result is built from exactly
  // the type it holds.
  return std::shared_ptr<core::metric::CatalogedMetric>(*mt);
}

Result<CatalogedMetrics> pluginControl::GetMetrics(const core::metric::Namespace& ns,
                                                   const pkg::semverutil::Version& version) {
  auto mts = metricCatalog_->GetMetrics(ns, version);
  if (!mts) return Unexpected(mts.error());
  return AsCataloged(*mts);
}

Result<CatalogedMetrics> pluginControl::GetMetricVersions(const core::metric::Namespace& ns) {
  auto mts = metricCatalog_->GetVersions(ns);
  if (!mts) return Unexpected(mts.error());
  return AsCataloged(*mts);
}

Result<std::vector<std::shared_ptr<core::CatalogedPlugin>>> pluginControl::GetPlugins(
    const core::metric::Namespace& ns) {
  return metricCatalog_->GetPlugins(ns);
}

bool pluginControl::MetricExists(const core::metric::Namespace& ns,
                                 const pkg::semverutil::Version& version) {
  // Any error of the lookup counts as "does not exist"; its cause is dropped.
  return metricCatalog_->GetMetric(ns, version).has_value();
}

}  // namespace zelk::control::v1
