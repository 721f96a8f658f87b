// Plugin library v2's metrics seen through the conversion's metric view, so that the
// conversion reads them without copying their names, tags or texts.
//
//   std::vector<MetricWrapper> wrapped = WrapMetrics(ctx.ListAllMetrics());
//   std::vector<const convert::Metric*> view = convert::Views(wrapped);
//   client::TimeBatches batches = convert::ToTimeBatches(view, prefix, 60, 60);
//
// A wrapper keeps its metric alive; the views it hands out live as long as the wrapper. A
// wrapper may be moved, never copied.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::nuvalto {

namespace plugin = plugin_lib::v2::plugin;

class NamespaceElementWrapper final : public convert::NamespaceElement {
 public:
  explicit NamespaceElementWrapper(const plugin::NamespaceElement& element) : e_(&element) {}
  std::string_view Description() const override { return e_->Description(); }
  bool IsDynamic() const override { return e_->IsDynamic(); }
  std::string_view Name() const override { return e_->Name(); }
  std::string_view Value() const override { return e_->Value(); }

 private:
  const plugin::NamespaceElement* e_;
};

class MetricWrapper final : public convert::Metric {
 public:
  explicit MetricWrapper(std::shared_ptr<const plugin::Metric> metric);
  MetricWrapper(const MetricWrapper&) = delete;
  MetricWrapper& operator=(const MetricWrapper&) = delete;
  MetricWrapper(MetricWrapper&&) = default;
  MetricWrapper& operator=(MetricWrapper&&) = default;

  // The value in the conversion's kinds: the protocol's numbers, texts, bytes and bools as they
  // are; a summary or a histogram as another kind, with its printed form.
  convert::Datum Data() const override;
  std::string_view Description() const override { return metric_->Description(); }
  std::span<const convert::NamespaceElement* const> NamespaceElements() const override {
    return views_;
  }
  const convert::TagMap* Tags() const override { return metric_->Tags(); }
  pkg::timefmt::TimePoint Timestamp() const override { return metric_->Timestamp(); }
  std::string_view Unit() const override { return metric_->Unit(); }

 private:
  std::shared_ptr<const plugin::Metric> metric_;
  // The elements' addresses stay put when the wrapper moves: the namespace and both lists keep
  // their storage.
  std::unique_ptr<plugin::Namespace> namespace_;
  std::vector<NamespaceElementWrapper> elements_;
  std::vector<const convert::NamespaceElement*> views_;
};

std::vector<MetricWrapper> WrapMetrics(const std::vector<std::shared_ptr<plugin::Metric>>& metrics);

}  // namespace zelk::plugins::nuvalto
