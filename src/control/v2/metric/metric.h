// The metric of plugin control v2: what a collector plugin of API v2 sent, as the daemon hands it
// to the task scheduler. A plain record that is also the core metric view, so the scheduler's
// jobs and the publishers read it like any other metric.
//
//   auto m = std::make_shared<Metric>();
//   m->Namespace_ = core::metric::Namespace().AddStaticElements({"zelk", "cpu"});
//   m->Data_ = pkg::value::Value(0.5);
//   core::metric::Metric& view = *m;   // view.Version() is 0.0.0, view.Config() is null
//
// The fields are public: collect actions tag a metric in place (Tags_) before it is handed on.
#pragma once

#include <memory>
#include <string>

#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::control::v2::metric {

class Metric final : public core::metric::Metric {
 public:
  core::metric::Namespace Namespace_;
  pkg::timefmt::TimePoint Timestamp_{};
  pkg::value::Value Data_;
  core::metric::Tags Tags_;
  std::string Description_;
  std::string Unit_;

  // A v2 metric carries no configuration (null), the version 0.0.0 and the unset (zero) time as
  // its last advertised time.
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  pkg::value::Value Data() const override { return Data_; }
  std::string Description() const override { return Description_; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return pkg::timefmt::kZeroTime; }
  core::metric::Namespace Namespace() const override { return Namespace_; }
  core::metric::Tags Tags() const override { return Tags_; }
  pkg::timefmt::TimePoint Timestamp() const override { return Timestamp_; }
  std::string Unit() const override { return Unit_; }
  pkg::semverutil::Version Version() const override { return {}; }
};

}  // namespace zelk::control::v2::metric
