// What the two families of metric messages share: the common messages of the metric-manager
// protocol and the messages of plugin protocol v1 are twins, field for field, but separate
// types. The routines here read and write the parts they have alike (times, namespaces, the
// typed data of a metric and configuration tables) for either family, so both sets of
// conversions behave the same by construction.
//
//   WriteTime(m.Timestamp(), out.mutable_timestamp());   // out is a ::common::Metric
//   if (!WriteData(m.Data(), &out)) { ... }               // or a ::rpc::Metric
//   ctypes::ConfigTable table = ReadConfigMap(msg.config());
//
// None of them fails; WriteData logs the one kind of value it cannot carry.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "control/v1/plugin/metric_data.h"
#include "core/ctypes/ctypes.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::grpc::common {

// A point in time as the messages carry it: whole seconds since the Unix epoch (negative before
// it) and the nanoseconds within that second (0 to 999,999,999).
struct WireTime {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// The zero time gives its own seconds (-62135596800) and 0.
WireTime SplitTime(pkg::timefmt::TimePoint t);
// The point `sec` seconds plus `nsec` nanoseconds after the epoch; nanoseconds outside one second
// carry into the seconds. The zero time's seconds with no nanoseconds give the zero time; points
// beyond what a TimePoint holds are clamped to its range.
pkg::timefmt::TimePoint JoinTime(int64_t sec, int64_t nsec);

// The current time, in the nanoseconds a TimePoint holds.
pkg::timefmt::TimePoint Now();

// The version a message's major number stands for: minor and patch 0, no identifiers.
pkg::semverutil::Version MajorVersion(int64_t major);

// Logs "unsupported type: <value>" at error level (the value in its %v form).
void LogUnsupportedData(const pkg::value::Value& data);

template <typename TimeMsg>
void WriteTime(pkg::timefmt::TimePoint t, TimeMsg* out) {
  const WireTime w = SplitTime(t);
  out->set_sec(w.sec);
  out->set_nsec(w.nsec);
}

template <typename TimeMsg>
pkg::timefmt::TimePoint ReadTime(const TimeMsg& m) {
  return JoinTime(m.sec(), m.nsec());
}

// Appends one NamespaceElement message per element, in order, moving the texts out of `ns`
// (callers hand over the copy a metric's view gave them). Empty texts are left unset: on the
// wire that is the same, and it spares a string per field.
template <typename MetricMsg>
void WriteNamespace(core::metric::Namespace&& ns, MetricMsg* out) {
  out->mutable_namespace_()->Reserve(static_cast<int>(ns.size()));
  for (size_t i = 0; i < ns.size(); ++i) {
    core::metric::NamespaceElement& e = ns[i];
    auto* ne = out->add_namespace_();
    if (!e.Value.empty()) ne->set_value(std::move(e.Value));
    if (!e.Description.empty()) ne->set_description(std::move(e.Description));
    if (!e.Name.empty()) ne->set_name(std::move(e.Name));
  }
}

// Puts every tag into the message's table, moving keys and texts out of `tags`.
template <typename MetricMsg>
void WriteTags(core::metric::Tags&& tags, MetricMsg* out) {
  auto& table = *out->mutable_tags();
  while (!tags.empty()) {
    auto node = tags.extract(tags.begin());
    table.try_emplace(std::move(node.key()), std::move(node.mapped()));
  }
}

// The same, copying the texts.
template <typename MetricMsg>
void WriteNamespace(const core::metric::Namespace& ns, MetricMsg* out) {
  out->mutable_namespace_()->Reserve(static_cast<int>(ns.size()));
  for (const core::metric::NamespaceElement& e : ns) {
    auto* ne = out->add_namespace_();
    if (!e.Value.empty()) ne->set_value(e.Value);
    if (!e.Description.empty()) ne->set_description(e.Description);
    if (!e.Name.empty()) ne->set_name(e.Name);
  }
}

template <typename MetricMsg>
void WriteTags(const core::metric::Tags& tags, MetricMsg* out) {
  auto& table = *out->mutable_tags();
  for (const auto& [k, v] : tags) table.try_emplace(k, v);
}

// The namespace and tags of `m`, read where it holds them and from its copies otherwise.
template <typename MetricMsg>
void WriteNamespaceAndTags(const core::metric::Metric& m, MetricMsg* out) {
  if (const core::metric::Namespace* ns = m.HeldNamespace()) {
    WriteNamespace(*ns, out);
  } else {
    WriteNamespace(m.Namespace(), out);
  }
  if (const core::metric::Tags* tags = m.HeldTags()) {
    WriteTags(*tags, out);
  } else {
    WriteTags(m.Tags(), out);
  }
}

template <typename MetricMsg>
core::metric::Namespace ReadNamespace(const MetricMsg& m) {
  std::vector<core::metric::NamespaceElement> elements;
  elements.reserve(m.namespace__size());
  for (const auto& e : m.namespace_()) {
    // Built in place; most elements have no description and no name, and an empty text needs
    // no copy.
    core::metric::NamespaceElement& out = elements.emplace_back();
    if (!e.value().empty()) out.Value = e.value();
    if (!e.description().empty()) out.Description = e.description();
    if (!e.name().empty()) out.Name = e.name();
  }
  return core::metric::Namespace(std::move(elements));
}

// Sets the member of the message's data group that carries `data`: texts, bytes (BytesData of
// control/v1/plugin/metric_data.h), booleans, 32- and 64-bit floats, signed and unsigned 32- and
// 64-bit integers, and the platform's signed integer as a 64-bit one. No value sets no member.
// A value of any other kind sets none either and is logged (LogUnsupportedData); false then.
template <typename MetricMsg>
bool WriteData(const pkg::value::Value& data, MetricMsg* out) {
  using Kind = pkg::value::Value::Kind;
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
      if (type == "int64" || type == control::v1::plugin::kPlatformIntTypeName) {
        out->set_int64_data(data.AsInt());
        return true;
      }
      break;
    case Kind::kUint:
      if (type == "uint32") {
        out->set_uint32_data(static_cast<uint32_t>(data.AsUint()));
        return true;
      }
      if (type == "uint64") {
        out->set_uint64_data(data.AsUint());
        return true;
      }
      break;
    case Kind::kFloat:
      if (type == "float32") {
        out->set_float32_data(static_cast<float>(data.AsFloat()));
        return true;
      }
      if (type == "float64") {
        out->set_float64_data(data.AsFloat());
        return true;
      }
      break;
    case Kind::kString:
      if (type == "string") {
        out->set_string_data(data.AsString());
        return true;
      }
      if (type == control::v1::plugin::kBytesTypeName) {
        out->set_bytes_data(data.AsString());
        return true;
      }
      break;
    default:
      break;
  }
  LogUnsupportedData(data);
  return false;
}

// The value of the member that is set (bytes as BytesData); none set gives no value.
template <typename MetricMsg>
pkg::value::Value ReadData(const MetricMsg& m) {
  namespace value = pkg::value;
  switch (m.data_case()) {
    case MetricMsg::kStringData:
      return value::Value(m.string_data());
    case MetricMsg::kFloat32Data:
      return value::Value(m.float32_data());
    case MetricMsg::kFloat64Data:
      return value::Value(m.float64_data());
    case MetricMsg::kInt32Data:
      return value::Value(m.int32_data());
    case MetricMsg::kInt64Data:
      return value::Value(m.int64_data());
    case MetricMsg::kBytesData:
      return control::v1::plugin::BytesData(m.bytes_data());
    case MetricMsg::kBoolData:
      return value::Value(m.bool_data());
    case MetricMsg::kUint32Data:
      return value::Value(m.uint32_data());
    case MetricMsg::kUint64Data:
      return value::Value(m.uint64_data());
    case MetricMsg::DATA_NOT_SET:
      break;
  }
  return value::Value();
}

// Puts each entry into the map of its value's kind ("integer" IntMap with all 64 bits, "float"
// FloatMap, "string" StringMap, "bool" BoolMap); "interface{}" entries are left out.
template <typename ConfigMapMsg>
void WriteConfigMap(const core::ctypes::ConfigTable& table, ConfigMapMsg* out) {
  namespace ctypes = core::ctypes;
  for (const auto& [key, v] : table) {
    if (const auto* i = v.template Get<ctypes::ConfigValueInt>()) {
      (*out->mutable_intmap())[key] = i->Value;
    } else if (const auto* s = v.template Get<ctypes::ConfigValueStr>()) {
      (*out->mutable_stringmap())[key] = s->Value;
    } else if (const auto* f = v.template Get<ctypes::ConfigValueFloat>()) {
      (*out->mutable_floatmap())[key] = f->Value;
    } else if (const auto* b = v.template Get<ctypes::ConfigValueBool>()) {
      (*out->mutable_boolmap())[key] = b->Value;
    }
  }
}

// The integer, float, string and then boolean entries: a key in several maps keeps the value of
// the last of them in that order (boolean over text over float over integer).
template <typename ConfigMapMsg>
core::ctypes::ConfigTable ReadConfigMap(const ConfigMapMsg& config) {
  namespace ctypes = core::ctypes;
  ctypes::ConfigTable table;
  for (const auto& [k, v] : config.intmap()) table.insert_or_assign(k, ctypes::ConfigValueInt{v});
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

}  // namespace zelk::grpc::common
