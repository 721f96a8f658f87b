/*
 * Builds and reads protobuf messages field by field, leaving the encoding of namespaces, times,
 * tables and metric data to the codec's Write and Read helpers. For metrics and plugins, outgoing
 * lists go through overloads that append to a caller's repeated field, and the overloads that
 * return a list wrap those; incoming lists loop over the single-item reader. Presence carries
 * meaning both ways: an absent config message stands for a null node, a present but empty one for
 * a node over an empty table. Beyond the clock and the process-wide logger the functions share no
 * state.
 */
#include "grpc/common/common_conversions.h"

#include <utility>

#include "grpc/common/message_codec.h"
#include "pkg/log/log.h"

namespace zelk::grpc::common {

namespace ctypes = core::ctypes;
namespace serror = core::serror;
namespace value = pkg::value;
using pkg::timefmt::TimePoint;

// Takes the last-advertised time as an argument so that NewMetrics can stamp a whole batch from
// one clock reading; m.LastAdvertisedTime() is not consulted.
void ToMetric(const core::metric::Metric& m, TimePoint last_advertised, ::common::Metric* out) {
  WriteNamespaceAndTags(m, out);
  out->set_version(static_cast<int64_t>(m.Version().major));
  WriteTime(m.Timestamp(), out->mutable_timestamp());
  WriteTime(last_advertised, out->mutable_lastadvertisedtime());
  // Calling mutable_config() is enough to mark the field present, so it is reached only for a
  // non-null node. Otherwise ToCoreMetric would build a node where the metric had none.
  if (const auto node = m.Config()) WriteConfigMap(node->TableCopy(), out->mutable_config());
  WriteData(m.Data(), out);
}

::common::Metric ToMetric(const core::metric::Metric& m) {
  ::common::Metric out;
  ToMetric(m, Now(), &out);
  return out;
}

void NewMetrics(const Metrics& metrics, MetricMessages* out) {
  const TimePoint now = Now();
  // size() is added in because Add() appends: messages already in `out` stay in front of the new
  // ones.
  out->Reserve(out->size() + static_cast<int>(metrics.size()));
  for (const auto& m : metrics) ToMetric(*m, now, out->Add());
}

MetricMessages NewMetrics(const Metrics& metrics) {
  MetricMessages out;
  NewMetrics(metrics, &out);
  return out;
}

std::shared_ptr<metric> ToCoreMetric(const ::common::Metric& m) {
  // One reading of the clock serves both times, so a metric missing both gets equal ones.
  const bool advertised = m.has_lastadvertisedtime() &&
                          m.lastadvertisedtime().sec() != pkg::timefmt::kZeroTimeUnixSeconds;
  // With both times usable the clock is not read, and the default TimePoint() is picked by neither
  // argument below. If the time stamp is present but the advertised seconds are the zero time's,
  // `now` fills only the advertised time.
  const TimePoint now = (advertised && m.has_timestamp()) ? TimePoint() : Now();
  return std::make_shared<metric>(ReadNamespace(m), MajorVersion(m.version()),
                                  ConfigMapToConfig(m.has_config() ? &m.config() : nullptr),
                                  advertised ? ReadTime(m.lastadvertisedtime()) : now,
                                  m.has_timestamp() ? ReadTime(m.timestamp()) : now, ReadData(m),
                                  core::metric::Tags(m.tags().begin(), m.tags().end()),
                                  m.description(), m.unit());
}

Metrics ToCoreMetrics(const MetricMessages& messages) {
  Metrics out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToCoreMetric(m));
  return out;
}

RequestedMetrics ToRequestedMetrics(const MetricMessages& messages) {
  RequestedMetrics out;
  out.reserve(messages.size());
  // The pointer converts to the RequestedMetric base; the object behind it is still the full
  // metric.
  for (const auto& m : messages) out.push_back(ToCoreMetric(m));
  return out;
}

void RequestedToMetric(const RequestedMetrics& requested, MetricMessages* out) {
  const TimePoint now = Now();
  out->Reserve(out->size() + static_cast<int>(requested.size()));
  for (const auto& r : requested) {
    ::common::Metric* m = out->Add();
    WriteNamespace(r->Namespace(), m);
    m->set_version(static_cast<int64_t>(r->Version().major));
    // The call alone makes an empty config present. Without it has_config() would be false, and
    // ToCoreMetric would give a null node instead of an empty one.
    m->mutable_config();
    WriteTime(now, m->mutable_timestamp());
    WriteTime(now, m->mutable_lastadvertisedtime());
  }
}

MetricMessages RequestedToMetric(const RequestedMetrics& requested) {
  MetricMessages out;
  RequestedToMetric(requested, &out);
  return out;
}

void ToSubPluginMsg(const core::SubscribedPlugin& plugin, ::common::SubscribedPlugin* out) {
  out->set_typename_(plugin.TypeName());
  out->set_name(plugin.Name());
  out->set_version(static_cast<int64_t>(plugin.Version().major));
  if (const auto node = plugin.Config()) WriteConfigMap(node->TableCopy(), out->mutable_config());
}

::common::SubscribedPlugin ToSubPluginMsg(const core::SubscribedPlugin& plugin) {
  ::common::SubscribedPlugin out;
  ToSubPluginMsg(plugin, &out);
  return out;
}

void ToSubPluginsMsg(const core::SubscribedPlugins& plugins, SubscribedPluginMessages* out) {
  out->Reserve(out->size() + static_cast<int>(plugins.size()));
  for (const auto& p : plugins) ToSubPluginMsg(*p, out->Add());
}

SubscribedPluginMessages ToSubPluginsMsg(const core::SubscribedPlugins& plugins) {
  SubscribedPluginMessages out;
  ToSubPluginsMsg(plugins, &out);
  return out;
}

std::shared_ptr<SubPlugin> ToSubPlugin(const ::common::SubscribedPlugin& m) {
  return std::make_shared<SubPlugin>(m.typename_(), m.name(), MajorVersion(m.version()),
                                     ConfigMapToConfig(m.has_config() ? &m.config() : nullptr));
}

core::SubscribedPlugins ToSubPlugins(const SubscribedPluginMessages& messages) {
  core::SubscribedPlugins out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToSubPlugin(m));
  return out;
}

::common::ConfigMap ToConfigMap(const ctypes::ConfigTable& table) {
  ::common::ConfigMap out;
  WriteConfigMap(table, &out);
  return out;
}

void ToConfigMap(const ctypes::ConfigTable& table, ::common::ConfigMap* out) {
  WriteConfigMap(table, out);
}

std::optional<::common::ConfigMap> ConfigToConfigMap(
    const std::shared_ptr<core::cdata::ConfigDataNode>& node) {
  if (node == nullptr) return std::nullopt;
  return ToConfigMap(node->TableCopy());
}

ctypes::ConfigTable ParseConfig(const ::common::ConfigMap& config) { return ReadConfigMap(config); }

std::shared_ptr<core::cdata::ConfigDataNode> ConfigMapToConfig(const ::common::ConfigMap* config) {
  // Callers pass null when has_config() is false, because config() on an absent field returns a
  // default instance that looks the same as an empty table.
  if (config == nullptr) return nullptr;
  return core::cdata::ConfigDataNode::New(ParseConfig(*config));
}

namespace {

// The text form of a field value that the message can carry, or nothing.
std::optional<std::string> FieldText(const value::Value& v) {
  // The kind picks the accessor and the exact type name then decides; a value must pass both tests
  // to get a text.
  const std::string& type = v.type_name();
  switch (v.kind()) {
    case value::Value::Kind::kString:
      if (type == "string") return v.AsString();
      break;
    case value::Value::Kind::kInt:
      // The plain integer: C++ code writes it as int or int64_t, or as the platform's integer.
      if (type == "int32" || type == "int64" || type == "int") return std::to_string(v.AsInt());
      break;
    case value::Value::Kind::kFloat:
      // Format 'f' with precision -1 avoids exponents: 1e-7 becomes "0.0000001" and 3.0 becomes
      // "3".
      if (type == "float64") return value::FormatFloat(v.AsFloat(), 'f', -1);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

ZelkErrorMessages NewErrors(const serror::ZelkErrors& errors) {
  ZelkErrorMessages out;
  out.Reserve(static_cast<int>(errors.size()));
  for (const auto& e : errors) {
    ::common::ZelkError* msg = out.Add();
    msg->set_error_string(e->Error());
    // Touching the map does not add entries, so an error without fields still sends an empty one.
    auto& fields = *msg->mutable_error_fields();
    for (const auto& [key, v] : e->Fields()) {
      if (auto text = FieldText(v)) {
        fields[key] = std::move(*text);
      } else {
        // Only this field is dropped; the loop goes on, and the error's text, set before, still
        // holds whatever details Error() put in it.
        pkg::log::Entry().Errorf("Unexpected type {}", value::Sprint(v));
      }
    }
  }
  return out;
}

serror::ZelkErrors ConvertZelkErrors(const ZelkErrorMessages& messages) {
  serror::ZelkErrors out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    serror::Fields fields;
    // Values come back as strings whatever they were before: an integer 1 sent as "1" is now a
    // text field.
    for (const auto& [k, v] : m.error_fields()) fields.emplace(k, value::Value(v));
    out.push_back(serror::New(Error(m.error_string()), fields));
  }
  return out;
}

}  // namespace zelk::grpc::common
