// Metrics: what the REST API asks of the metric catalog (plugin control v1): the metric types
// that loaded collectors offer, all of them or those at or below a namespace, by version.
//
//   auto found = metrics.FetchMetrics(ns, version);   // version 0.0.0: every version
//   if (!found) return Answer(found.error());
//
// Calls come from the REST server's request threads, several at once.
#pragma once

#include <memory>
#include <vector>

#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::mgmt::rest::api {

using CatalogedMetrics = std::vector<std::shared_ptr<core::metric::CatalogedMetric>>;

// The operations in this order: FetchMetrics, GetMetric, GetMetricVersions, MetricCatalog.
class Metrics {
 public:
  virtual ~Metrics() = default;

  // The metric types at or below `ns` (the empty namespace: all): of exactly `version` when it is
  // above 0.0.0, of every version at 0.0.0, the newest of each namespace below 0.0.0.
  virtual Result<CatalogedMetrics> FetchMetrics(const core::metric::Namespace& ns,
                                                const pkg::semverutil::Version& version) = 0;
  // Exactly one metric type; a version not above 0.0.0 asks for the newest.
  virtual Result<std::shared_ptr<core::metric::CatalogedMetric>> GetMetric(
      const core::metric::Namespace& ns, const pkg::semverutil::Version& version) = 0;
  // Every version at every namespace `ns` matches.
  virtual Result<CatalogedMetrics> GetMetricVersions(const core::metric::Namespace& ns) = 0;
  // Every version of every cataloged metric type.
  virtual Result<CatalogedMetrics> MetricCatalog() = 0;
};

}  // namespace zelk::mgmt::rest::api
