// The requested metric the workflow readers make from a metric text of a manifest: a namespace
// of plain values and a version (0.0.0: the latest loaded). It is a RequestedMetric and, for
// controllers that hand requested metrics on as metrics, a Metric without data, tags, unit or
// description, stamped with the Unix epoch.
//
//   auto m = std::make_shared<metric>(NamespaceFromText("/intel/cpu/*"), Version{});
//   m->Namespace().Strings();  // {"intel", "cpu", "*"}
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cdata/node.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::scheduler::workflow {

// The parts of a metric text: its first character is the separator ("/intel/cpu" or "|a|b");
// every separator at either end is dropped and the rest split on it. "/" and the empty text give
// one empty part.
std::vector<std::string> SplitNamespaceText(std::string_view text);
// SplitNamespaceText as a namespace of static elements.
core::metric::Namespace NamespaceFromText(std::string_view text);

class metric final : public core::metric::Metric, public core::metric::RequestedMetric {
 public:
  metric(core::metric::Namespace ns, pkg::semverutil::Version version,
         std::shared_ptr<core::cdata::ConfigDataNode> config = nullptr)
      : namespace_(std::move(ns)), version_(std::move(version)), config_(std::move(config)) {}

  core::metric::Namespace Namespace() const override { return namespace_; }
  pkg::semverutil::Version Version() const override { return version_; }
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return config_; }
  pkg::value::Value Data() const override { return {}; }
  std::string Description() const override { return {}; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return {}; }
  core::metric::Tags Tags() const override { return {}; }
  pkg::timefmt::TimePoint Timestamp() const override { return {}; }
  std::string Unit() const override { return {}; }

 private:
  core::metric::Namespace namespace_;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::cdata::ConfigDataNode> config_;
};

}  // namespace zelk::scheduler::workflow
