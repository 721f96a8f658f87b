// Plugin library v1's metrics seen through the conversion's metric view, so that a publish
// request's metrics reach the same conversion as those of plugin API v2.
//
//   std::vector<MetricWrapper> wrapped = WrapMetrics(metrics);   // metrics outlive `wrapped`
//   std::vector<const convert::Metric*> view = convert::Views(wrapped);
//   client::TimeBatches batches = convert::ToTimeBatches(view, prefix, 60, 60);
//
// A wrapper refers to its metric without copying its names or texts (the tags are copied once, as
// the view's table type differs); it may be moved, never copied, and lives no longer than the
// metric.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::plugins::nuvalto::v1 {

namespace plugin = plugin_lib::v1::plugin;

// An element is dynamic exactly when it has a name.
class NamespaceElementWrapper final : public convert::NamespaceElement {
 public:
  explicit NamespaceElementWrapper(const plugin::NamespaceElement& element) : e_(&element) {}
  std::string_view Description() const override { return e_->Description; }
  bool IsDynamic() const override { return !e_->Name.empty(); }
  std::string_view Name() const override { return e_->Name; }
  std::string_view Value() const override { return e_->Value; }

 private:
  const plugin::NamespaceElement* e_;
};

class MetricWrapper final : public convert::Metric {
 public:
  explicit MetricWrapper(const plugin::Metric& metric);
  MetricWrapper(const MetricWrapper&) = delete;
  MetricWrapper& operator=(const MetricWrapper&) = delete;
  MetricWrapper(MetricWrapper&&) = default;
  MetricWrapper& operator=(MetricWrapper&&) = default;

  // The protocol's kinds as they are; a native-width integer as a 64-bit one; anything else as
  // another kind with its printed form.
  convert::Datum Data() const override;
  std::string_view Description() const override { return m_->Description; }
  std::span<const convert::NamespaceElement* const> NamespaceElements() const override {
    return views_;
  }
  const convert::TagMap* Tags() const override { return tags_.get(); }
  pkg::timefmt::TimePoint Timestamp() const override { return m_->Timestamp; }
  std::string_view Unit() const override { return m_->Unit; }

 private:
  const plugin::Metric* m_;
  // Null when the metric has no tags. Held by pointer, as the element wrappers are, so that
  // nothing a view handed out moves with the wrapper.
  std::unique_ptr<convert::TagMap> tags_;
  std::vector<NamespaceElementWrapper> elements_;
  std::vector<const convert::NamespaceElement*> views_;
};

std::vector<MetricWrapper> WrapMetrics(const std::vector<plugin::Metric>& metrics);

}  // namespace zelk::plugins::nuvalto::v1
