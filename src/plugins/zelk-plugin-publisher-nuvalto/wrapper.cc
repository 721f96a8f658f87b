#include "plugins/zelk-plugin-publisher-nuvalto/wrapper.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace zelk::plugins::nuvalto {

MetricWrapper::MetricWrapper(std::shared_ptr<const plugin::Metric> metric)
    : metric_(std::move(metric)), namespace_(metric_->Namespace()) {
  const size_t n = namespace_->Len();
  elements_.reserve(n);
  for (size_t i = 0; i < n; i++) elements_.emplace_back(namespace_->At(i));
  views_.reserve(n);
  for (const NamespaceElementWrapper& e : elements_) views_.push_back(&e);
}

convert::Datum MetricWrapper::Data() const {
  return std::visit(
      [](const auto& v) -> convert::Datum {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, plugin::Summary> || std::is_same_v<T, plugin::Histogram>) {
          return convert::OtherValue{plugin::ValueText(v)};
        } else {
          return v;
        }
      },
      metric_->Value());
}

std::vector<MetricWrapper> WrapMetrics(
    const std::vector<std::shared_ptr<plugin::Metric>>& metrics) {
  std::vector<MetricWrapper> out;
  out.reserve(metrics.size());
  for (const auto& m : metrics) out.emplace_back(m);
  return out;
}

}  // namespace zelk::plugins::nuvalto
