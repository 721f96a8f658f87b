#include "plugins/zelk-plugin-publisher-nuvalto/v1/wrapper.h"

#include <utility>

namespace zelk::plugins::nuvalto::v1 {

MetricWrapper::MetricWrapper(const plugin::Metric& metric) : m_(&metric) {
  if (!metric.Tags.empty()) {
    tags_ = std::make_unique<convert::TagMap>(metric.Tags.begin(), metric.Tags.end());
  }
  elements_.reserve(metric.Namespace.size());
  for (const plugin::NamespaceElement& e : metric.Namespace) elements_.emplace_back(e);
  views_.reserve(elements_.size());
  for (const NamespaceElementWrapper& e : elements_) views_.push_back(&e);
}

convert::Datum MetricWrapper::Data() const {
  using Kind = plugin::Data::Kind;
  const plugin::Data& d = m_->Data;
  switch (d.kind()) {
    case Kind::kNone:
      return std::monostate{};
    case Kind::kString:
      return *d.If<std::string>();
    case Kind::kFloat32:
      return *d.If<float>();
    case Kind::kFloat64:
      return *d.If<double>();
    case Kind::kInt32:
      return *d.If<int32_t>();
    case Kind::kInt64:
      return *d.If<int64_t>();
    case Kind::kInt:
      return *d.AsInt();
    case Kind::kBytes:
      return *d.If<plugin::Bytes>();
    case Kind::kBool:
      return *d.If<bool>();
    case Kind::kUint32:
      return *d.If<uint32_t>();
    case Kind::kUint64:
      return *d.If<uint64_t>();
    case Kind::kOther:
      break;
  }
  return convert::OtherValue{d.Text()};
}

std::vector<MetricWrapper> WrapMetrics(const std::vector<plugin::Metric>& metrics) {
  std::vector<MetricWrapper> out;
  out.reserve(metrics.size());
  for (const plugin::Metric& m : metrics) out.emplace_back(m);
  return out;
}

}  // namespace zelk::plugins::nuvalto::v1
