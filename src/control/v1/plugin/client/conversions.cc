#include "control/v1/plugin/client/conversions.h"

#include <utility>

#include "grpc/common/message_codec.h"

namespace zelk::control::v1::plugin::client {

namespace ctypes = core::ctypes;
namespace common = grpc::common;
using pkg::timefmt::TimePoint;

Metrics ToCoreMetrics(const google::protobuf::RepeatedPtrField<::rpc::Metric>& messages) {
  Metrics out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToCoreMetric(m));
  return out;
}

std::shared_ptr<metric> ToCoreMetric(const ::rpc::Metric& m) {
  const TimePoint now =
      (m.has_timestamp() && m.has_lastadvertisedtime()) ? TimePoint() : common::Now();
  return std::make_shared<metric>(
      common::ReadNamespace(m), common::MajorVersion(m.version()),
      ConfigMapToConfig(m.has_config() ? &m.config() : nullptr),
      m.has_lastadvertisedtime() ? FromTime(m.lastadvertisedtime()) : now,
      m.has_timestamp() ? FromTime(m.timestamp()) : now, common::ReadData(m),
      core::metric::Tags(m.tags().begin(), m.tags().end()), m.description(), m.unit());
}

google::protobuf::RepeatedPtrField<::rpc::Metric> NewMetrics(const Metrics& metrics) {
  google::protobuf::RepeatedPtrField<::rpc::Metric> out;
  out.Reserve(static_cast<int>(metrics.size()));
  for (const auto& m : metrics) ToMetric(*m, out.Add());
  return out;
}

::rpc::Metric ToMetric(const core::metric::Metric& m) {
  ::rpc::Metric out;
  ToMetric(m, &out);
  return out;
}

void ToMetric(const core::metric::Metric& m, ::rpc::Metric* out) {
  common::WriteNamespace(m.Namespace(), out);
  out->set_version(static_cast<int64_t>(m.Version().major));
  common::WriteTags(m.Tags(), out);
  common::WriteTime(m.Timestamp(), out->mutable_timestamp());
  common::WriteTime(m.LastAdvertisedTime(), out->mutable_lastadvertisedtime());
  out->set_unit(m.Unit());
  if (const auto node = m.Config()) {
    common::WriteConfigMap(node->TableCopy(), out->mutable_config());
  }
  common::WriteData(m.Data(), out);
}

::rpc::ConfigMap ToConfigMap(const ctypes::ConfigTable& table) {
  ::rpc::ConfigMap out;
  common::WriteConfigMap(table, &out);
  return out;
}

std::optional<::rpc::ConfigMap> ConfigToConfigMap(
    const std::shared_ptr<core::cdata::ConfigDataNode>& node) {
  if (node == nullptr) return std::nullopt;
  return ToConfigMap(node->TableCopy());
}

ctypes::ConfigTable ParseConfig(const ::rpc::ConfigMap& config) {
  return common::ReadConfigMap(config);
}

std::shared_ptr<core::cdata::ConfigDataNode> ConfigMapToConfig(const ::rpc::ConfigMap* config) {
  if (config == nullptr) return nullptr;
  return core::cdata::ConfigDataNode::New(ParseConfig(*config));
}

::rpc::Time ToTime(TimePoint t) {
  ::rpc::Time out;
  common::WriteTime(t, &out);
  return out;
}

TimePoint FromTime(const ::rpc::Time& t) { return common::ReadTime(t); }

}  // namespace zelk::control::v1::plugin::client
