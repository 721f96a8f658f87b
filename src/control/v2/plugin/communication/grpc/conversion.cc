#include "control/v2/plugin/communication/grpc/conversion.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "control/v1/plugin/metric_data.h"
#include "grpc/common/message_codec.h"
#include "zelk-plugin-lib/v2/internal/service/convert.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace zelk::control::v2::plugin::communication::grpc {

namespace rpc = plugin_lib::v2::pluginrpc;
namespace plib = plugin_lib::v2::internal;
namespace value = pkg::value;
using control::v1::plugin::BytesData;
using control::v1::plugin::kBytesTypeName;
using control::v1::plugin::kPlatformIntTypeName;

namespace {

// Sets the member that carries `data`; false for a value of another kind.
bool SetValue(const value::Value& data, rpc::MetricValue* out) {
  using Kind = value::Value::Kind;
  const std::string& type = data.type_name();
  switch (data.kind()) {
    case Kind::kNil:
      return true;
    case Kind::kBool:
      out->set_v_bool(data.AsBool());
      return true;
    case Kind::kInt:
      if (type == "int32") {
        out->set_v_int32(static_cast<int32_t>(data.AsInt()));
        return true;
      }
      if (type == "int64" || type == kPlatformIntTypeName) {
        out->set_v_int64(data.AsInt());
        return true;
      }
      return false;
    case Kind::kUint:
      if (type == "uint32") {
        out->set_v_uint32(static_cast<uint32_t>(data.AsUint()));
        return true;
      }
      if (type == "uint64") {
        out->set_v_uint64(data.AsUint());
        return true;
      }
      return false;
    case Kind::kFloat:
      if (type == "float32") {
        out->set_v_float(static_cast<float>(data.AsFloat()));
        return true;
      }
      if (type == "float64") {
        out->set_v_double(data.AsFloat());
        return true;
      }
      return false;
    case Kind::kString:
      if (type == "string") {
        out->set_v_string(data.AsString());
        return true;
      }
      if (type == kBytesTypeName) {
        out->set_v_bytes(data.AsString());
        return true;
      }
      return false;
    default:
      return false;
  }
}

Error Unsupported(const value::Value& data) {
  return Errorf("unsupported type: {}({}) given in metric data", value::Sprint(data),
                value::TypeName(data));
}

// Moves a text out of a message into `out`, which may hold an earlier text. An unset text is not
// asked for: a mutable empty field would allocate a string only to move nothing out of it.
template <typename Mutable>
void Take(const std::string& field, Mutable&& mutable_field, std::string& out) {
  if (!field.empty()) {
    out = std::move(*mutable_field());
  } else {
    out.clear();
  }
}

template <typename Ns>
void WriteElement(const Ns& e, rpc::Namespace* out) {
  if (!e.Name.empty()) out->set_name(e.Name);
  if (!e.Value.empty()) out->set_value(e.Value);
  if (!e.Description.empty()) out->set_description(e.Description);
}

// Makes `out` the Value of a number or truth value `x`, built in its place instead of built aside
// and moved over. Such a Value allocates nothing, so nothing fails between the two steps (were it
// to, noexcept ends the process rather than leave `out` destroyed).
template <typename T>
void Rebuild(value::Value& out, T x) noexcept {
  std::destroy_at(&out);
  std::construct_at(&out, x);
}

// Sets `out` to what toData gives for a value it accepts, without the result in between; false
// (and `out` unchanged) for one it refuses.
bool ReadValue(const rpc::MetricValue& v, value::Value& out) {
  switch (v.data_variant_case()) {
    case rpc::MetricValue::kVFloat:
      Rebuild(out, v.v_float());
      return true;
    case rpc::MetricValue::kVDouble:
      Rebuild(out, v.v_double());
      return true;
    case rpc::MetricValue::kVInt32:
      Rebuild(out, static_cast<int32_t>(v.v_int32()));
      return true;
    case rpc::MetricValue::kVInt64:
      Rebuild(out, static_cast<int64_t>(v.v_int64()));
      return true;
    case rpc::MetricValue::kVUint32:
      Rebuild(out, static_cast<uint32_t>(v.v_uint32()));
      return true;
    case rpc::MetricValue::kVUint64:
      Rebuild(out, static_cast<uint64_t>(v.v_uint64()));
      return true;
    case rpc::MetricValue::kVBool:
      Rebuild(out, v.v_bool());
      return true;
    case rpc::MetricValue::kVBytes:
      out = BytesData(v.v_bytes());
      return true;
    case rpc::MetricValue::kVString:
      out = value::Value(v.v_string());
      return true;
    default:
      return false;
  }
}

// Whether the message's tags are exactly the table's.
bool SameTags(const google::protobuf::Map<std::string, std::string>& tags,
              const core::metric::Tags& table) {
  if (static_cast<size_t>(tags.size()) != table.size()) return false;
  for (const auto& [k, v] : tags) {
    auto it = rpc::FindTag(table, k);
    if (it == table.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

Result<rpc::MetricValue> fromData(const value::Value& data) {
  rpc::MetricValue out;
  if (!SetValue(data, &out)) return Fail(Unsupported(data));
  return out;
}

Result<> fromCoreMetric(const core::metric::Metric& metric, rpc::Metric* out) {
  // The daemon's own v2 metrics are read in place; other metrics through their view, which hands
  // out copies. The record type is final, so comparing types says what a cast would, without
  // searching a class hierarchy per metric.
  if (typeid(metric) == typeid(metric::Metric)) {
    const auto* v2 = static_cast<const metric::Metric*>(&metric);
    if (!SetValue(v2->Data_, out->mutable_value())) return Fail(Unsupported(v2->Data_));
    if (const auto& shared = v2->SharedElements(); !shared.empty()) {
      out->mutable_namespace_()->Reserve(static_cast<int>(shared.size()));
      for (const auto& e : shared) {
        rpc::Namespace* into = out->add_namespace_();
        if (!e.Name_.empty()) into->set_name(e.Name_);
        if (!e.Value_.empty()) into->set_value(e.Value_);
        if (!e.Description_.empty()) into->set_description(e.Description_);
      }
    } else {
      out->mutable_namespace_()->Reserve(static_cast<int>(v2->Namespace_.size()));
      for (const auto& e : v2->Namespace_) WriteElement(e, out->add_namespace_());
    }
    rpc::SetTags<false>(*out->mutable_tags(), v2->Tags_.get());
    ::zelk::grpc::common::WriteTime(v2->Timestamp_, out->mutable_timestamp());
    // An empty text is the unset field: setting it would allocate for nothing.
    if (!v2->Description_.empty()) out->set_description(v2->Description_);
    if (!v2->Unit_.empty()) out->set_unit(v2->Unit_);
    return {};
  }
  const value::Value data = metric.Data();
  if (!SetValue(data, out->mutable_value())) return Fail(Unsupported(data));
  core::metric::Namespace ns = metric.Namespace();
  out->mutable_namespace_()->Reserve(static_cast<int>(ns.size()));
  for (size_t i = 0; i < ns.size(); ++i) {
    core::metric::NamespaceElement& e = ns[i];
    auto* ne = out->add_namespace_();
    if (!e.Name.empty()) ne->set_name(std::move(e.Name));
    if (!e.Value.empty()) ne->set_value(std::move(e.Value));
    if (!e.Description.empty()) ne->set_description(std::move(e.Description));
  }
  // A spare message's metric may hold an earlier fill's tags: the table is set, not added to.
  if (const core::metric::Tags* held = metric.HeldTags()) {
    rpc::SetTags<false>(*out->mutable_tags(), *held);
  } else {
    core::metric::Tags tags = metric.Tags();
    rpc::SetTags<true>(*out->mutable_tags(), tags);
  }
  ::zelk::grpc::common::WriteTime(metric.Timestamp(), out->mutable_timestamp());
  out->set_description(metric.Description());
  out->set_unit(metric.Unit());
  return {};
}

Result<value::Value> toData(const rpc::MetricValue& v) {
  if (value::Value out; ReadValue(v, out)) return out;
  switch (v.data_variant_case()) {
    case rpc::MetricValue::kVInt16:
      return Fail("unknown type of metric value: *pluginrpc.MetricValue_VInt16");
    case rpc::MetricValue::kVUint16:
      return Fail("unknown type of metric value: *pluginrpc.MetricValue_VUint16");
    case rpc::MetricValue::kVSummary:
      return Fail("unknown type of metric value: *pluginrpc.MetricValue_VSummary");
    case rpc::MetricValue::kVHistogram:
      return Fail("unknown type of metric value: *pluginrpc.MetricValue_VHistogram");
    default:
      break;
  }
  return Fail("unknown type of metric value: <nil>");
}

std::optional<Error> toCoreMetric(rpc::Metric&& message, metric::Metric& out,
                                  const metric::SharedTags* same_as) {
  std::optional<Error> err;
  if (!ReadValue(message.value(), out.Data_)) {
    err = std::move(toData(message.value()).error());
    out.Data_ = value::Value();
  }
  if (!out.SharedElements().empty()) out.ShareElements({});
  // A record refilled from a kept block keeps its elements and their texts' storage when the
  // namespace has as many elements as before, as the metrics of one plugin mostly do.
  const auto n = static_cast<size_t>(message.namespace__size());
  auto take_element = [&message](size_t i, core::metric::NamespaceElement& into) {
    auto* e = message.mutable_namespace_(static_cast<int>(i));
    Take(
        e->value(), [e] { return e->mutable_value(); }, into.Value);
    Take(
        e->description(), [e] { return e->mutable_description(); }, into.Description);
    Take(
        e->name(), [e] { return e->mutable_name(); }, into.Name);
  };
  if (out.Namespace_.size() == n) {
    for (size_t i = 0; i < n; ++i) take_element(i, out.Namespace_[i]);
  } else {
    std::vector<core::metric::NamespaceElement> elements(n);
    for (size_t i = 0; i < n; ++i) take_element(i, elements[i]);
    out.Namespace_ = core::metric::Namespace(std::move(elements));
  }
  out.Timestamp_ = ::zelk::grpc::common::ReadTime(message.timestamp());
  if (const auto& tags = message.tags(); tags.empty()) {
    out.Tags_ = metric::SharedTags();
  } else if (same_as != nullptr && SameTags(tags, same_as->get())) {
    out.Tags_ = *same_as;
  } else {
    auto& table = out.Tags_.Mutable();
    table.clear();
    for (auto& [k, v] : *message.mutable_tags()) table.emplace(k, std::move(v));
  }
  Take(
      message.description(), [&] { return message.mutable_description(); }, out.Description_);
  Take(
      message.unit(), [&] { return message.mutable_unit(); }, out.Unit_);
  return err;
}

// ---- records of a plugin in this process ----

namespace {

// Whether two tables (maps of texts) hold exactly the same pairs.
template <typename A, typename B>
bool SameTable(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = rpc::FindTag(b, k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

// A text of a record into `out`, moved when the record gives it up.
void TakeText(std::string& from, bool take, std::string& out) {
  if (take) {
    out = std::move(from);
  } else {
    out = from;
  }
}

// The daemon's value of a library value that TravelsLocally, as ReadValue reads its message.
void SetLocalValue(plugin_lib::v2::plugin::MetricValue& in, bool take, value::Value& out) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out = value::Value(take ? std::move(v) : v);
        } else if constexpr (std::is_same_v<T, plugin_lib::v2::plugin::Bytes>) {
          out = BytesData(std::string(v.begin(), v.end()));
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double> ||
                             std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
                             std::is_same_v<T, bool>) {
          Rebuild(out, v);
        } else {
          // Values that do not travel beside the messages never come here.
          out = value::Value();
        }
      },
      in);
}

}  // namespace

void fromLocalRecord(plib::Metric& in, bool take, metric::Metric& out, LocalTags& tags) {
  SetLocalValue(in.Value_, take, out.Data_);
  // The elements are shared, not copied: neither side changes them while both hold them.
  if (take) {
    out.ShareElements(std::move(in.Namespace_));
  } else {
    out.ShareElements(in.Namespace_);
  }
  // Through the protocol's time, so that the zero time and the far ends come out as over a
  // message.
  ::pluginrpc::Time wire;
  plib::service::toGRPCTime(in.Timestamp_, &wire);
  out.Timestamp_ = ::zelk::grpc::common::ReadTime(wire);
  const plugin_lib::v2::plugin::TagMap* table = in.Tags_.get();
  const auto* shared = in.Tags_.Shared();
  if (table == nullptr || table->empty()) {
    out.Tags_ = metric::SharedTags();
  } else if (!tags.last.empty() && ((shared != nullptr && *shared == tags.last_source) ||
                                    SameTable(*table, tags.last.get()))) {
    out.Tags_ = tags.last;
  } else {
    auto& into = out.Tags_.Mutable();
    into.clear();
    if (take && in.Tags_.Owned()) {
      // The nodes move over whole: the two kinds of table differ only in how they compare keys.
      auto& own = *in.Tags_.Mutable();
      while (!own.empty()) into.insert(own.extract(own.begin()));
    } else {
      for (const auto& [k, v] : *table) into.emplace(k, v);
    }
  }
  if (!out.Tags_.SharesWith(tags.last)) {
    tags.last = out.Tags_;
    tags.last_source = shared != nullptr ? *shared : nullptr;
  } else if (shared != nullptr) {
    tags.last_source = *shared;
  }
  TakeText(in.Description_, take, out.Description_);
  TakeText(in.Unit_, take, out.Unit_);
}

namespace {

// The library's value of a daemon value, as SetValue writes it and fromGRPCValue reads it back;
// false for one that goes inside a message (no value, or a kind or type SetValue refuses).
bool LocalValue(const value::Value& data, plugin_lib::v2::plugin::MetricValue& out) {
  using Kind = value::Value::Kind;
  const std::string& type = data.type_name();
  switch (data.kind()) {
    case Kind::kBool:
      out = data.AsBool();
      return true;
    case Kind::kInt:
      if (type == "int32") {
        out = static_cast<int32_t>(data.AsInt());
        return true;
      }
      if (type == "int64" || type == kPlatformIntTypeName) {
        out = static_cast<int64_t>(data.AsInt());
        return true;
      }
      return false;
    case Kind::kUint:
      if (type == "uint32") {
        out = static_cast<uint32_t>(data.AsUint());
        return true;
      }
      if (type == "uint64") {
        out = static_cast<uint64_t>(data.AsUint());
        return true;
      }
      return false;
    case Kind::kFloat:
      if (type == "float32") {
        out = static_cast<float>(data.AsFloat());
        return true;
      }
      if (type == "float64") {
        out = data.AsFloat();
        return true;
      }
      return false;
    case Kind::kString:
      if (type == "string") {
        out = data.AsString();
        return true;
      }
      if (type == kBytesTypeName) {
        const std::string& b = data.AsString();
        out = plugin_lib::v2::plugin::Bytes(b.begin(), b.end());
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

bool toLocalRecord(const core::metric::Metric& metric, plib::Metric& out, plib::Metric* before,
                   LocalSources& sources) {
  if (typeid(metric) != typeid(metric::Metric)) return false;
  const auto& v2 = static_cast<const metric::Metric&>(metric);
  if (!LocalValue(v2.Data_, out.Value_)) return false;
  if (const auto& shared = v2.SharedElements(); !shared.empty()) {
    out.Namespace_ = shared;
  } else {
    out.Namespace_.resize(v2.Namespace_.size());
    plib::NamespaceElement* element = out.Namespace_.data();
    for (const auto& e : v2.Namespace_) {
      element->Name_ = e.Name;
      element->Value_ = e.Value;
      element->Description_ = e.Description;
      ++element;
    }
  }
  // As the publishing service reads a message: a record whose tags are exactly those of the one
  // before shares its table, any other gets a table of its own, also an empty one.
  if (before != nullptr && before->Tags_ &&
      ((!sources.last.empty() && v2.Tags_.SharesWith(sources.last)) ||
       SameTable(v2.Tags_.get(), *before->Tags_.get()))) {
    out.Tags_.Share(*before->Tags_.ShareOwn());
  } else {
    out.Tags_.reset();
    plugin_lib::v2::plugin::TagMap& tags = out.Tags_.Own();
    for (const auto& [k, v] : v2.Tags_) tags.emplace(k, v);
  }
  sources.last = v2.Tags_;
  ::pluginrpc::Time wire;
  ::zelk::grpc::common::WriteTime(v2.Timestamp_, &wire);
  out.Timestamp_ = plib::service::fromGRPCTime(wire);
  out.Unit_ = v2.Unit_;
  out.Description_ = v2.Description_;
  out.Type_ = plugin_lib::v2::plugin::MetricType::kUnknown;
  return true;
}

}  // namespace zelk::control::v2::plugin::communication::grpc
