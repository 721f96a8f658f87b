#include "control/v1/plugin/client/conversions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "control/v1/plugin/metric_data.h"
#include "pkg/log/log.h"

namespace zelk::control::v1::plugin::client {

namespace ctypes = core::ctypes;
namespace value = pkg::value;
using pkg::timefmt::TimePoint;

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

pkg::semverutil::Version MajorVersion(int64_t major) {
  pkg::semverutil::Version v;
  v.major = static_cast<uint64_t>(major);
  return v;
}

value::Value DataOf(const ::rpc::Metric& m) {
  switch (m.data_case()) {
    case ::rpc::Metric::kStringData:
      return value::Value(m.string_data());
    case ::rpc::Metric::kFloat32Data:
      return value::Value(m.float32_data());
    case ::rpc::Metric::kFloat64Data:
      return value::Value(m.float64_data());
    case ::rpc::Metric::kInt32Data:
      return value::Value(m.int32_data());
    case ::rpc::Metric::kInt64Data:
      return value::Value(m.int64_data());
    case ::rpc::Metric::kBytesData:
      return BytesData(m.bytes_data());
    case ::rpc::Metric::kBoolData:
      return value::Value(m.bool_data());
    case ::rpc::Metric::kUint32Data:
      return value::Value(m.uint32_data());
    case ::rpc::Metric::kUint64Data:
      return value::Value(m.uint64_data());
    case ::rpc::Metric::DATA_NOT_SET:
      break;
  }
  return value::Value();
}

// Sets the data field of `out` for `data`; false when the message has no field for its kind.
bool SetData(const value::Value& data, ::rpc::Metric* out) {
  using Kind = value::Value::Kind;
  const std::string& type = data.type_name();
  switch (data.kind()) {
    case Kind::kNil:
      return true;
    case Kind::kBool:
      out->set_bool_data(data.AsBool());
      return true;
    case Kind::kInt:
      if (type == "int32") {
        out->set_int32_data(static_cast<int32_t>(data.AsInt()));
        return true;
      }
      if (type == "int64" || type == kPlatformIntTypeName) {
        out->set_int64_data(data.AsInt());
        return true;
      }
      return false;
    case Kind::kUint:
      if (type == "uint32") {
        out->set_uint32_data(static_cast<uint32_t>(data.AsUint()));
        return true;
      }
      if (type == "uint64") {
        out->set_uint64_data(data.AsUint());
        return true;
      }
      return false;
    case Kind::kFloat:
      if (type == "float32") {
        out->set_float32_data(static_cast<float>(data.AsFloat()));
        return true;
      }
      if (type == "float64") {
        out->set_float64_data(data.AsFloat());
        return true;
      }
      return false;
    case Kind::kString:
      if (type == "string") {
        out->set_string_data(data.AsString());
        return true;
      }
      if (type == kBytesTypeName) {
        out->set_bytes_data(data.AsString());
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

Metrics ToCoreMetrics(const google::protobuf::RepeatedPtrField<::rpc::Metric>& messages) {
  Metrics out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToCoreMetric(m));
  return out;
}

std::shared_ptr<metric> ToCoreMetric(const ::rpc::Metric& m) {
  std::vector<core::metric::NamespaceElement> elements;
  elements.reserve(m.namespace__size());
  for (const auto& e : m.namespace_()) {
    elements.push_back({.Value = e.value(), .Description = e.description(), .Name = e.name()});
  }
  const TimePoint now = (m.has_timestamp() && m.has_lastadvertisedtime()) ? TimePoint() : Now();
  return std::make_shared<metric>(
      core::metric::Namespace(std::move(elements)), MajorVersion(m.version()),
      ConfigMapToConfig(m.has_config() ? &m.config() : nullptr),
      m.has_lastadvertisedtime() ? FromTime(m.lastadvertisedtime()) : now,
      m.has_timestamp() ? FromTime(m.timestamp()) : now, DataOf(m),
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
  for (const auto& e : m.Namespace()) {
    ::rpc::NamespaceElement* ne = out->add_namespace_();
    ne->set_value(e.Value);
    ne->set_description(e.Description);
    ne->set_name(e.Name);
  }
  out->set_version(static_cast<int64_t>(m.Version().major));
  for (const auto& [k, v] : m.Tags()) (*out->mutable_tags())[k] = v;
  *out->mutable_timestamp() = ToTime(m.Timestamp());
  *out->mutable_lastadvertisedtime() = ToTime(m.LastAdvertisedTime());
  out->set_unit(m.Unit());
  if (auto config = ConfigToConfigMap(m.Config())) *out->mutable_config() = std::move(*config);
  const value::Value data = m.Data();
  if (!SetData(data, out)) {
    pkg::log::Entry().Errorf("unsupported type: {}", value::Sprint(data));
  }
}

::rpc::ConfigMap ToConfigMap(const ctypes::ConfigTable& table) {
  ::rpc::ConfigMap out;
  for (const auto& [key, v] : table) {
    if (const auto* i = v.Get<ctypes::ConfigValueInt>()) {
      (*out.mutable_intmap())[key] = i->Value;
    } else if (const auto* s = v.Get<ctypes::ConfigValueStr>()) {
      (*out.mutable_stringmap())[key] = s->Value;
    } else if (const auto* f = v.Get<ctypes::ConfigValueFloat>()) {
      (*out.mutable_floatmap())[key] = f->Value;
    } else if (const auto* b = v.Get<ctypes::ConfigValueBool>()) {
      (*out.mutable_boolmap())[key] = b->Value;
    }
  }
  return out;
}

std::optional<::rpc::ConfigMap> ConfigToConfigMap(
    const std::shared_ptr<core::cdata::ConfigDataNode>& node) {
  if (node == nullptr) return std::nullopt;
  return ToConfigMap(node->TableCopy());
}

ctypes::ConfigTable ParseConfig(const ::rpc::ConfigMap& config) {
  ctypes::ConfigTable table;
  for (const auto& [k, v] : config.intmap()) {
    table.insert_or_assign(k, ctypes::ConfigValueInt{v});
  }
  for (const auto& [k, v] : config.floatmap()) {
    table.insert_or_assign(k, ctypes::ConfigValueFloat{v});
  }
  for (const auto& [k, v] : config.stringmap()) {
    table.insert_or_assign(k, ctypes::ConfigValueStr{v});
  }
  for (const auto& [k, v] : config.boolmap()) {
    table.insert_or_assign(k, ctypes::ConfigValueBool{v});
  }
  return table;
}

std::shared_ptr<core::cdata::ConfigDataNode> ConfigMapToConfig(const ::rpc::ConfigMap* config) {
  if (config == nullptr) return nullptr;
  return core::cdata::ConfigDataNode::New(ParseConfig(*config));
}

::rpc::Time ToTime(TimePoint t) {
  ::rpc::Time out;
  if (pkg::timefmt::IsZero(t)) {
    out.set_sec(pkg::timefmt::kZeroTimeUnixSeconds);
    return out;
  }
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t nsec = ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  out.set_sec(sec);
  out.set_nsec(nsec);
  return out;
}

TimePoint FromTime(const ::rpc::Time& t) {
  if (t.sec() == pkg::timefmt::kZeroTimeUnixSeconds && t.nsec() == 0) {
    return pkg::timefmt::kZeroTime;
  }
  // A TimePoint reaches only the years 1677 to 2262; beyond them the point is clamped. The
  // smallest count stands for the zero time, so real points stop one above it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() + 1;
  int64_t scaled = 0;
  int64_t ns = 0;
  if (__builtin_mul_overflow(t.sec(), kNanosPerSecond, &scaled)) {
    ns = t.sec() > 0 ? kMax : kMin;
  } else if (__builtin_add_overflow(scaled, t.nsec(), &ns)) {
    ns = t.nsec() > 0 ? kMax : kMin;
  }
  ns = std::max(ns, kMin);
  return TimePoint(std::chrono::nanoseconds(ns));
}

}  // namespace zelk::control::v1::plugin::client
