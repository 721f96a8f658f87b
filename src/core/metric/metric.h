// The three views through which the daemon sees a metric: one collected, processed or published
// with its data (Metric), one a task asks for (RequestedMetric) and a metric type that a loaded
// plugin exposes (CatalogedMetric). None of their operations changes the metric.
#pragma once

#include <memory>
#include <string>

#include "core/metric/namespace.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::core::cdata {
class ConfigDataNode;
}  // namespace zelk::core::cdata
namespace zelk::core::cpolicy {
class ConfigPolicyNode;
}  // namespace zelk::core::cpolicy

namespace zelk::core::metric {

class Metric {
 public:
  virtual ~Metric() = default;

  // The metric's configuration; null when it has none.
  virtual std::shared_ptr<cdata::ConfigDataNode> Config() const = 0;
  virtual pkg::value::Value Data() const = 0;
  virtual std::string Description() const = 0;
  virtual pkg::timefmt::TimePoint LastAdvertisedTime() const = 0;
  virtual metric::Namespace Namespace() const = 0;
  virtual metric::Tags Tags() const = 0;
  virtual pkg::timefmt::TimePoint Timestamp() const = 0;
  virtual std::string Unit() const = 0;
  virtual pkg::semverutil::Version Version() const = 0;

  // The namespace and the tags as the metric holds them, for a reader that only looks at them
  // (the wire conversions) and would otherwise copy them; null when the implementation keeps no
  // such value. What they point to lives and stays as it is as long as the metric.
  virtual const metric::Namespace* HeldNamespace() const { return nullptr; }
  virtual const metric::Tags* HeldTags() const { return nullptr; }
};

class RequestedMetric {
 public:
  virtual ~RequestedMetric() = default;

  virtual metric::Namespace Namespace() const = 0;
  virtual pkg::semverutil::Version Version() const = 0;
};

class CatalogedMetric {
 public:
  virtual ~CatalogedMetric() = default;

  virtual std::string Description() const = 0;
  virtual pkg::timefmt::TimePoint LastAdvertisedTime() const = 0;
  virtual metric::Namespace Namespace() const = 0;
  // The configuration policy of the metric type; null when it has none.
  virtual std::shared_ptr<cpolicy::ConfigPolicyNode> Policy() const = 0;
  virtual std::string Unit() const = 0;
  virtual pkg::semverutil::Version Version() const = 0;
};

}  // namespace zelk::core::metric
