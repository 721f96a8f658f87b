#include "zelk-plugin-lib/v2/internal/service/convert.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelk-plugin-lib/v2/pluginrpc/metric_type.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void toGRPCTime(TimePoint t, ::pluginrpc::Time* out) {
  if (pkg::timefmt::IsZero(t)) {
    out->set_sec(pkg::timefmt::kZeroTimeUnixSeconds);
    return;
  }
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t nsec = ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  out->set_sec(sec);
  out->set_nsec(nsec);
}

TimePoint fromGRPCTime(const ::pluginrpc::Time& t) {
  if (t.sec() == pkg::timefmt::kZeroTimeUnixSeconds && t.nsec() == 0) {
    return pkg::timefmt::kZeroTime;
  }
  // A TimePoint reaches only the years 1677 to 2262: points beyond are clamped, and the smallest
  // count stands for the zero time, so real points stop one above it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() + 1;
  int64_t ns = 0;
  if (__builtin_mul_overflow(t.sec(), kNanosPerSecond, &ns)) {
    ns = t.sec() > 0 ? kMax : kMin;
  } else if (__builtin_add_overflow(ns, t.nsec(), &ns)) {
    ns = t.nsec() > 0 ? kMax : kMin;
  }
  if (ns < kMin) ns = kMin;
  return TimePoint(std::chrono::nanoseconds(ns));
}

void toGRPCWarning(const Warning& warning, ::pluginrpc::Warning* out) {
  out->set_message(warning.Message);
  toGRPCTime(warning.Timestamp, out->mutable_timestamp());
}

void toGRPCValueHistogram(const plugin::Histogram& histogram, ::pluginrpc::Histogram* out) {
  out->set_count(histogram.Count);
  out->set_sum(histogram.Sum);
  const int n = static_cast<int>(histogram.DataPoints.size());
  out->mutable_bounds()->Reserve(n);
  out->mutable_values()->Reserve(n);
  // The table keeps its bounds in ascending order already.
  for (const auto& [bound, value] : histogram.DataPoints) {
    out->add_bounds(bound);
    out->add_values(value);
  }
}

void toGRPCValue(const plugin::MetricValue& value, ::pluginrpc::MetricValue* out) {
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->clear_data_variant();
        } else if constexpr (std::is_same_v<T, float>) {
          out->set_v_float(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_v_double(v);
        } else if constexpr (std::is_same_v<T, int16_t>) {
          out->set_v_int16(v);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out->set_v_int32(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_v_int64(v);
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          out->set_v_uint16(v);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          out->set_v_uint32(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out->set_v_uint64(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_v_bool(v);
        } else if constexpr (std::is_same_v<T, plugin::Bytes>) {
          out->set_v_bytes(reinterpret_cast<const char*>(v.data()), v.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->set_v_string(v);
        } else if constexpr (std::is_same_v<T, plugin::Summary>) {
          ::pluginrpc::Summary* s = out->mutable_v_summary();
          s->set_count(v.Count);
          s->set_sum(v.Sum);
        } else {
          static_assert(std::is_same_v<T, plugin::Histogram>);
          toGRPCValueHistogram(v, out->mutable_v_histogram());
        }
      },
      value);
}

namespace {

// The conversion out, copying the record's texts or (kMove) moving them. Empty texts are left
// unset: setting one would allocate for nothing.
template <bool kMove, typename M>
void ToGRPCMetric(M& metric, ::pluginrpc::Metric* out) {
  auto take = [](auto& s) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(s);
    } else {
      return std::as_const(s);
    }
  };
  auto* ns = out->mutable_namespace_();
  ns->Reserve(static_cast<int>(metric.Namespace_.size()));
  auto add_elements = [ns](auto& elements, auto take_text) {
    for (auto& e : elements) {
      ::pluginrpc::Namespace* pe = ns->Add();
      if (!e.Name_.empty()) pe->set_name(take_text(e.Name_));
      if (!e.Value_.empty()) pe->set_value(take_text(e.Value_));
      if (!e.Description_.empty()) pe->set_description(take_text(e.Description_));
    }
  };
  // Only elements the record holds alone may give their texts up: a namespace it handed out
  // reads shared ones.
  if (kMove && !metric.Namespace_.unique()) {
    add_elements(std::as_const(metric.Namespace_),
                 [](const std::string& s) -> const std::string& { return s; });
  } else {
    add_elements(metric.Namespace_, take);
  }
  if (auto* text = std::get_if<std::string>(&metric.Value_); text != nullptr && kMove) {
    out->mutable_value()->set_v_string(take(*text));
  } else {
    toGRPCValue(metric.Value_, out->mutable_value());
  }
  const auto type = static_cast<int32_t>(metric.Type_);
  if (type >= 1 && type <= 4) out->set_type(static_cast<::pluginrpc::MetricType>(type));
  toGRPCTime(metric.Timestamp_, out->mutable_timestamp());
  if (const plugin::TagMap* tags = metric.Tags_.get(); tags != nullptr && !tags->empty()) {
    // Only a table of the record's own may give its texts up: other records read a shared one.
    bool moved = false;
    if constexpr (kMove) {
      if (metric.Tags_.Owned()) {
        pluginrpc::SetTags<true>(*out->mutable_tags(), *metric.Tags_.Mutable());
        moved = true;
      }
    }
    if (!moved) pluginrpc::SetTags<false>(*out->mutable_tags(), *tags);
  } else if (!out->tags().empty()) {
    out->mutable_tags()->clear();  // a spare reply's metric keeps an earlier fill's tags
  }
  if (!metric.Unit_.empty()) out->set_unit(take(metric.Unit_));
  if (!metric.Description_.empty()) out->set_description(take(metric.Description_));
}

}  // namespace

void toGRPCMetric(const Metric& metric, ::pluginrpc::Metric* out) {
  ToGRPCMetric<false>(metric, out);
}

void toGRPCMetric(Metric&& metric, ::pluginrpc::Metric* out) { ToGRPCMetric<true>(metric, out); }

Result<plugin::MetricValue> fromGRPCValue(const ::pluginrpc::MetricValue& value) {
  using V = ::pluginrpc::MetricValue;
  switch (value.data_variant_case()) {
    case V::kVFloat:
      return plugin::MetricValue(value.v_float());
    case V::kVDouble:
      return plugin::MetricValue(value.v_double());
    case V::kVInt16:
      return plugin::MetricValue(static_cast<int16_t>(value.v_int16()));
    case V::kVInt32:
      return plugin::MetricValue(value.v_int32());
    case V::kVInt64:
      return plugin::MetricValue(value.v_int64());
    case V::kVUint16:
      return plugin::MetricValue(static_cast<uint16_t>(value.v_uint16()));
    case V::kVUint32:
      return plugin::MetricValue(value.v_uint32());
    case V::kVUint64:
      return plugin::MetricValue(value.v_uint64());
    case V::kVBool:
      return plugin::MetricValue(value.v_bool());
    case V::kVBytes: {
      const std::string& b = value.v_bytes();
      return plugin::MetricValue(plugin::Bytes(b.begin(), b.end()));
    }
    case V::kVString:
      return plugin::MetricValue(value.v_string());
    case V::kVSummary:
      return plugin::MetricValue(
          plugin::Summary{.Count = value.v_summary().count(), .Sum = value.v_summary().sum()});
    case V::kVHistogram: {
      const ::pluginrpc::Histogram& h = value.v_histogram();
      if (h.bounds_size() != h.values_size()) {
        return Failf("invalid histogram data: bounds and values count not equal ({} != {})",
                     h.bounds_size(), h.values_size());
      }
      plugin::Histogram out{.DataPoints = {}, .Count = h.count(), .Sum = h.sum()};
      for (int i = 0; i < h.bounds_size(); ++i) out.DataPoints[h.bounds(i)] = h.values(i);
      return plugin::MetricValue(std::move(out));
    }
    case V::DATA_VARIANT_NOT_SET:
      break;
  }
  return Fail("unknown type of metric value: <nil>");
}

Result<plugin::MetricType> fromGRPCMetricType(int type) {
  if (type < 0 || type > 4) {
    return Failf("unknown metric type: {} ({})", type, pluginrpc::MetricTypeString(type));
  }
  return static_cast<plugin::MetricType>(type);
}

namespace {

// A text field of `msg` into `out`: copied, or (kMove) moved out of the message when it is not
// empty. Straight into the record's field: a text in between would be moved once more.
template <bool kMove, typename Msg>
void TakeText(Msg& msg, const std::string& value,
              std::string* (std::remove_const_t<Msg>::*mutable_value)(), std::string& out) {
  if (value.empty()) {
    out.clear();
  } else if constexpr (kMove) {
    out = std::move(*(msg.*mutable_value)());
  } else {
    out = value;
  }
}

// The conversion back into `out` (a new record), copying the message's texts or (kMove) moving
// them out of it.
// Whether the message's tags are exactly the table's.
bool SameTags(const google::protobuf::Map<std::string, std::string>& tags,
              const plugin::TagMap& table) {
  if (static_cast<size_t>(tags.size()) != table.size()) return false;
  for (const auto& [k, v] : tags) {
    auto it = table.find(k);
    if (it == table.end() || it->second != v) return false;
  }
  return true;
}

// With `before` (the record converted before, which no one was handed yet), a record whose tags
// are exactly those of `before` shares its table, turned into a shared one if it was its own.
template <bool kMove, typename M>
Result<> FromGRPCMetric(M& metric, Metric& out, Metric* before = nullptr) {
  auto value = fromGRPCValue(metric.value());
  if (!value) {
    return Unexpected(Wrapf(value.error(), "can't convert metric value from GRPC structure: {}"));
  }
  auto type = fromGRPCMetricType(metric.type());
  if (!type) {
    return Unexpected(Wrapf(type.error(), "can't convert metric type from GRPC structure: {}"));
  }
  // Filled in place: the elements' one allocation, and each text moved or copied once.
  out.Namespace_.resize(static_cast<size_t>(metric.namespace__size()));
  NamespaceElement* element = out.Namespace_.data();
  if constexpr (kMove) {
    for (auto& e : *metric.mutable_namespace_()) {
      TakeText<true>(e, e.name(), &::pluginrpc::Namespace::mutable_name, element->Name_);
      TakeText<true>(e, e.value(), &::pluginrpc::Namespace::mutable_value, element->Value_);
      TakeText<true>(e, e.description(), &::pluginrpc::Namespace::mutable_description,
                     element->Description_);
      ++element;
    }
    if (before != nullptr && before->Tags_ && SameTags(metric.tags(), *before->Tags_.get())) {
      out.Tags_.Share(*before->Tags_.ShareOwn());
    } else {
      // A table of the record's own, which costs nothing more unless the next metric has the same
      // tags.
      plugin::TagMap& tags = out.Tags_.Own();
      for (auto& [k, v] : *metric.mutable_tags()) tags.emplace(k, std::move(v));
    }
  } else {
    for (const auto& e : metric.namespace_()) {
      element->Name_ = e.name();
      element->Value_ = e.value();
      element->Description_ = e.description();
      ++element;
    }
    plugin::TagMap& tags = out.Tags_.Own();
    for (const auto& [k, v] : metric.tags()) tags.emplace(k, v);
  }
  out.Value_ = std::move(*value);
  out.Type_ = *type;
  TakeText<kMove>(metric, metric.unit(), &::pluginrpc::Metric::mutable_unit, out.Unit_);
  TakeText<kMove>(metric, metric.description(), &::pluginrpc::Metric::mutable_description,
                  out.Description_);
  out.Timestamp_ = fromGRPCTime(metric.timestamp());
  return {};
}

template <bool kMove, typename M>
Result<std::shared_ptr<Metric>> FromGRPCMetric(M& metric) {
  auto out = std::make_shared<Metric>();
  if (auto filled = FromGRPCMetric<kMove>(metric, *out); !filled) {
    return Unexpected(std::move(filled.error()));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Metric>> fromGRPCMetric(const ::pluginrpc::Metric& metric) {
  return FromGRPCMetric<false, const ::pluginrpc::Metric>(metric);
}

Result<std::shared_ptr<Metric>> fromGRPCMetric(::pluginrpc::Metric&& metric) {
  return FromGRPCMetric<true, ::pluginrpc::Metric>(metric);
}

Result<> fromGRPCMetric(::pluginrpc::Metric&& metric, Metric& out, Metric* before) {
  return FromGRPCMetric<true, ::pluginrpc::Metric>(metric, out, before);
}

}  // namespace zelk::plugin_lib::v2::internal::service
