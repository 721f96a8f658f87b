#include "control/v1/plugin/client/conversions.h"

#include <utility>

#include "grpc/common/batch_parts.h"
#include "grpc/common/message_codec.h"

namespace zelk::control::v1::plugin::client {

namespace ctypes = core::ctypes;
namespace common = grpc::common;
using pkg::timefmt::TimePoint;

namespace {

using TagMessages = google::protobuf::Map<std::string, std::string>;

bool SameTags(const TagMessages& messages, const core::metric::Tags& tags) {
  if (static_cast<size_t>(messages.size()) != tags.size()) return false;
  for (const auto& [k, v] : messages) {
    const auto it = tags.find(k);
    if (it == tags.end() || it->second != v) return false;
  }
  return true;
}

// Calls `make` with the fields of the metric of `m` but its tags, in the order of metric's
// constructor.
template <typename Make>
decltype(auto) WithFields(const ::rpc::Metric& m, Make&& make) {
  const TimePoint now =
      (m.has_timestamp() && m.has_lastadvertisedtime()) ? TimePoint() : common::Now();
  return make(common::ReadNamespace(m), common::MajorVersion(m.version()),
              ConfigMapToConfig(m.has_config() ? &m.config() : nullptr),
              m.has_lastadvertisedtime() ? FromTime(m.lastadvertisedtime()) : now,
              m.has_timestamp() ? FromTime(m.timestamp()) : now, common::ReadData(m));
}

}  // namespace

Metrics ToCoreMetrics(const google::protobuf::RepeatedPtrField<::rpc::Metric>& messages) {
  Metrics out;
  AppendCoreMetrics(messages, &out);
  return out;
}

void AppendCoreMetrics(const google::protobuf::RepeatedPtrField<::rpc::Metric>& messages,
                       Metrics* out) {
  if (messages.empty()) return;
  // One allocation for every record of the reply instead of one each: at thousands of metrics
  // per call the allocator's work, not the copying, was the cost. A plugin mostly tags the
  // metrics of one call alike, so a table equal to the one before is shared, not made again.
  auto block = std::make_shared<std::vector<metric>>();
  block->reserve(static_cast<size_t>(messages.size()));
  std::shared_ptr<const core::metric::Tags> tags;
  for (const auto& m : messages) {
    if (m.tags().empty()) {
      tags = nullptr;
    } else if (tags == nullptr || !SameTags(m.tags(), *tags)) {
      tags = std::make_shared<const core::metric::Tags>(m.tags().begin(), m.tags().end());
    }
    WithFields(m, [&](auto&&... fields) {
      block->emplace_back(std::forward<decltype(fields)>(fields)..., tags, m.description(),
                          m.unit());
    });
  }
  out->reserve(out->size() + block->size());
  for (metric& m : *block) out->push_back(std::shared_ptr<core::metric::Metric>(block, &m));
}

std::shared_ptr<metric> ToCoreMetric(const ::rpc::Metric& m) {
  return WithFields(m, [&](auto&&... fields) {
    return std::make_shared<metric>(std::forward<decltype(fields)>(fields)...,
                                    core::metric::Tags(m.tags().begin(), m.tags().end()),
                                    m.description(), m.unit());
  });
}

google::protobuf::RepeatedPtrField<::rpc::Metric> NewMetrics(const Metrics& metrics) {
  google::protobuf::RepeatedPtrField<::rpc::Metric> out;
  NewMetrics(metrics, &out);
  return out;
}

namespace {

using Parts = common::BatchParts<::rpc::Metric>;

// The message of `m` into `out`; with `parts` on an arena, its namespace elements and times are
// shared with the metrics before it.
void WriteMetric(const core::metric::Metric& m, ::rpc::Metric* out, Parts* parts) {
  if (parts == nullptr) {
    common::WriteNamespaceAndTags(m, out);
  } else {
    if (const core::metric::Namespace* ns = m.HeldNamespace()) {
      parts->WriteNamespace(*ns, out);
    } else {
      parts->WriteNamespace(m.Namespace(), out);
    }
    if (const core::metric::Tags* tags = m.HeldTags()) {
      common::WriteTags(*tags, out);
    } else {
      common::WriteTags(m.Tags(), out);
    }
  }
  out->set_version(static_cast<int64_t>(m.Version().major));
  if (parts == nullptr) {
    common::WriteTime(m.Timestamp(), out->mutable_timestamp());
    common::WriteTime(m.LastAdvertisedTime(), out->mutable_lastadvertisedtime());
  } else {
    out->unsafe_arena_set_allocated_timestamp(
        parts->Time(m.Timestamp(), common::WriteTime<::rpc::Time>));
    out->unsafe_arena_set_allocated_lastadvertisedtime(
        parts->Time(m.LastAdvertisedTime(), common::WriteTime<::rpc::Time>));
  }
  // An empty text is not on the wire; unset, it costs no allocation.
  if (std::string unit = m.Unit(); !unit.empty()) out->set_unit(std::move(unit));
  if (const auto node = m.Config()) {
    common::WriteConfigMap(node->TableCopy(), out->mutable_config());
  }
  common::WriteData(m.Data(), out);
}

}  // namespace

void NewMetrics(const Metrics& metrics, google::protobuf::RepeatedPtrField<::rpc::Metric>* out) {
  out->Reserve(out->size() + static_cast<int>(metrics.size()));
  Parts parts(out);
  for (const auto& m : metrics) WriteMetric(*m, parts.Add(), parts.shared() ? &parts : nullptr);
}

::rpc::Metric ToMetric(const core::metric::Metric& m) {
  ::rpc::Metric out;
  ToMetric(m, &out);
  return out;
}

void ToMetric(const core::metric::Metric& m, ::rpc::Metric* out) { WriteMetric(m, out, nullptr); }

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
