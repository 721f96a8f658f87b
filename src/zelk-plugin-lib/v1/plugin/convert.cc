#include "zelk-plugin-lib/v1/plugin/convert.h"

#include <bit>
#include <chrono>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "grpc/common/batch_parts.h"
#include "pkg/log/log.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

using pkg::value::Value;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

TimePoint NowIfUnset(TimePoint t) {
  if (t != kZeroTime) return t;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

template <typename Node, typename ProtoNode>
void RulesToProto(const Node& node, ProtoNode* out) {
  for (const std::string& k : node.key) out->add_key(k);
}

// Float and integer rules carry the same fields, bounds included.
template <typename Nodes, typename ProtoPolicies>
void RangeRulesToProto(const Nodes& nodes, ProtoPolicies* out) {
  for (const auto& [path, node] : nodes) {
    auto& p = (*out)[path];
    RulesToProto(node, &p);
    for (const auto& [key, rule] : node.rules) {
      auto& r = (*p.mutable_rules())[key];
      r.set_required(rule.required);
      r.set_minimum(rule.minimum);
      r.set_maximum(rule.maximum);
      r.set_default_(rule.default_value);
      r.set_has_default(rule.has_default);
      r.set_has_min(rule.has_min);
      r.set_has_max(rule.has_max);
    }
  }
}

}  // namespace

void ToProtoTime(TimePoint t, rpc::Time* out) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t nsec = ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    sec -= 1;
  }
  out->set_sec(sec);
  out->set_nsec(nsec);
}

TimePoint FromProtoTime(const rpc::Time& t) {
  if (t.sec() == pkg::timefmt::kZeroTimeUnixSeconds && t.nsec() == 0) return kZeroTime;
  // TimePoint reaches the years 1677 to 2262; earlier times read as the unset time and later ones
  // as the last representable instant.
  int64_t total = 0;
  if (__builtin_mul_overflow(t.sec(), kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, t.nsec(), &total)) {
    const bool late = t.sec() > 0 || (t.sec() == 0 && t.nsec() > 0);
    return late ? TimePoint::max() : kZeroTime;
  }
  if (total == std::numeric_limits<int64_t>::min()) return kZeroTime;
  return TimePoint(std::chrono::nanoseconds(total));
}

void ToProtoNamespace(const Namespace& ns,
                      google::protobuf::RepeatedPtrField<rpc::NamespaceElement>* out) {
  out->Reserve(out->size() + static_cast<int>(ns.size()));
  for (const NamespaceElement& e : ns) {
    rpc::NamespaceElement* pe = out->Add();
    pe->set_value(e.Value);
    pe->set_description(e.Description);
    pe->set_name(e.Name);
  }
}

Namespace FromProtoNamespace(const google::protobuf::RepeatedPtrField<rpc::NamespaceElement>& in) {
  std::vector<NamespaceElement> elements;
  elements.reserve(static_cast<size_t>(in.size()));
  for (const rpc::NamespaceElement& e : in) {
    // Built in place; an empty text needs no copy.
    NamespaceElement& out = elements.emplace_back();
    if (!e.value().empty()) out.Value = e.value();
    if (!e.description().empty()) out.Description = e.description();
    if (!e.name().empty()) out.Name = e.name();
  }
  return Namespace(std::move(elements));
}

bool ToProtoConfig(const Config& cfg, rpc::ConfigMap* out) {
  if (cfg.empty()) return false;
  // All four maps exist on the wire form even when empty; protobuf maps have no presence, so an
  // empty map and a missing one read the same.
  for (const auto& [key, v] : cfg) {
    switch (v.kind()) {
      case Value::Kind::kFloat:
        (*out->mutable_floatmap())[key] = v.AsFloat();
        break;
      case Value::Kind::kString:
        (*out->mutable_stringmap())[key] = v.AsString();
        break;
      case Value::Kind::kBool:
        (*out->mutable_boolmap())[key] = v.AsBool();
        break;
      case Value::Kind::kInt:
        (*out->mutable_intmap())[key] = v.AsInt();
        break;
      case Value::Kind::kUint:
        if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          pkg::log::Entry()
              .With("key", key)
              .Error(
                  "configuration value left out: unsigned integer beyond the signed 64-bit range");
          break;
        }
        (*out->mutable_intmap())[key] = static_cast<int64_t>(v.AsUint());
        break;
      default:
        break;
    }
  }
  return true;
}

Config FromProtoConfig(const rpc::ConfigMap* in) {
  Config cfg;
  if (in == nullptr) return cfg;
  for (const auto& [k, v] : in->intmap()) cfg.insert_or_assign(k, Value(static_cast<int64_t>(v)));
  for (const auto& [k, v] : in->stringmap()) cfg.insert_or_assign(k, Value(v));
  for (const auto& [k, v] : in->boolmap()) cfg.insert_or_assign(k, Value(v));
  for (const auto& [k, v] : in->floatmap()) cfg.insert_or_assign(k, Value(v));
  return cfg;
}

namespace {

// Sets a text field from `text`, moved when the metric is handed over. Empty texts are left
// unset: the wire form is the same, and an unset text costs no allocation.
template <typename Set, typename Text>
void SetText(Text&& text, Set set) {
  if (!text.empty()) set(std::forward<Text>(text));
}

// The current time, read once for the metrics of one conversion.
class Clock {
 public:
  TimePoint Or(TimePoint t) {
    if (t != kZeroTime) return t;
    if (now_ == kZeroTime) now_ = NowIfUnset(kZeroTime);
    return now_;
  }

 private:
  TimePoint now_ = kZeroTime;
};

using Parts = grpc::common::BatchParts<rpc::Metric>;

// Whether two configurations give the same message: the same keys, each value of the same kind
// carrying the same value (floats bit for bit, so that 0 and -0 stay apart). Values of kinds the
// message leaves out only need the same kind.
bool SameProtoConfig(const Config& a, const Config& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  auto other = b.begin();
  for (const auto& [key, v] : a) {
    const auto& [other_key, w] = *other++;
    if (key != other_key || v.kind() != w.kind()) return false;
    switch (v.kind()) {
      case Value::Kind::kFloat:
        if (std::bit_cast<uint64_t>(v.AsFloat()) != std::bit_cast<uint64_t>(w.AsFloat())) {
          return false;
        }
        break;
      case Value::Kind::kString:
        if (v.AsString() != w.AsString()) return false;
        break;
      case Value::Kind::kBool:
        if (v.AsBool() != w.AsBool()) return false;
        break;
      case Value::Kind::kInt:
        if (v.AsInt() != w.AsInt()) return false;
        break;
      case Value::Kind::kUint:
        if (v.AsUint() != w.AsUint()) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// The configuration message of the metric written last on an arena. A collector's metrics mostly
// carry their task's configuration, so a run of metrics with equal configurations points to one
// message instead of converting the table for each of them.
class SharedConfig {
 public:
  void Write(const Config& cfg, rpc::Metric* out, google::protobuf::Arena* arena) {
    if (last_ == nullptr || !SameProtoConfig(*last_, cfg)) {
      msg_ = google::protobuf::Arena::CreateMessage<rpc::ConfigMap>(arena);
      ToProtoConfig(cfg, msg_);
      last_ = &cfg;
    }
    out->unsafe_arena_set_allocated_config(msg_);
  }

  // Forgets the table compared with, which may go away.
  void Forget() { last_ = nullptr; }

 private:
  const Config* last_ = nullptr;
  rpc::ConfigMap* msg_ = nullptr;
};

// What the metrics of one list share while it is written.
struct Shared {
  explicit Shared(ProtoMetrics* out) : parts(out), arena(out->GetArena()) {}
  Parts parts;
  google::protobuf::Arena* arena;
  SharedConfig config;
};

// The metric's fields into `out`; the texts and tables of `m` are moved when it is an rvalue.
// `shared` is null for a metric written on its own.
template <typename M>
Result<void> WriteMetric(M&& m, rpc::Metric* out, Clock& clock, Shared* batch) {
  constexpr bool kMove =
      !std::is_const_v<std::remove_reference_t<M>> && !std::is_lvalue_reference_v<M>;
  auto pass = [](auto& field) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(field);
    } else {
      return static_cast<const std::remove_reference_t<decltype(field)>&>(field);
    }
  };
  const bool shared = batch != nullptr && batch->parts.shared();
  if (shared) {
    batch->parts.WriteNamespace(m.Namespace, out);
  } else {
    auto* ns = out->mutable_namespace_();
    ns->Reserve(static_cast<int>(m.Namespace.size()));
    for (auto& e : m.Namespace) {
      rpc::NamespaceElement* pe = ns->Add();
      SetText(pass(e.Value), [&](auto&& t) { pe->set_value(std::forward<decltype(t)>(t)); });
      SetText(pass(e.Description),
              [&](auto&& t) { pe->set_description(std::forward<decltype(t)>(t)); });
      SetText(pass(e.Name), [&](auto&& t) { pe->set_name(std::forward<decltype(t)>(t)); });
    }
  }
  if (!m.Config.empty()) {
    if (shared) {
      batch->config.Write(m.Config, out, batch->arena);
    } else {
      ToProtoConfig(m.Config, out->mutable_config());
    }
  }
  out->set_version(m.Version);
  if (!m.Tags.empty()) {
    auto& tags = *out->mutable_tags();
    // Keys are copied either way (a map's keys cannot be moved out without taking its nodes
    // apart, which costs more than the short texts keys are); values are moved when handed over.
    for (auto& [k, v] : m.Tags) tags.try_emplace(k, pass(v));
  }
  SetText(pass(m.Unit), [&](auto&& t) { out->set_unit(std::forward<decltype(t)>(t)); });
  SetText(pass(m.Description),
          [&](auto&& t) { out->set_description(std::forward<decltype(t)>(t)); });
  const TimePoint stamp = clock.Or(m.Timestamp);
  const TimePoint advertised = clock.Or(internal::MetricAccess::LastAdvertisedTime(m));
  if (shared) {
    out->unsafe_arena_set_allocated_timestamp(batch->parts.Time(stamp, ToProtoTime));
    out->unsafe_arena_set_allocated_lastadvertisedtime(batch->parts.Time(advertised, ToProtoTime));
  } else {
    ToProtoTime(stamp, out->mutable_timestamp());
    ToProtoTime(advertised, out->mutable_lastadvertisedtime());
  }

  const Data& d = m.Data;
  switch (d.kind()) {
    case Data::Kind::kNone:
      break;
    case Data::Kind::kString:
      out->set_string_data(*d.If<std::string>());
      break;
    case Data::Kind::kFloat32:
      out->set_float32_data(*d.If<float>());
      break;
    case Data::Kind::kFloat64:
      out->set_float64_data(*d.If<double>());
      break;
    case Data::Kind::kInt32:
      out->set_int32_data(*d.If<int32_t>());
      break;
    case Data::Kind::kInt64:
      out->set_int64_data(*d.If<int64_t>());
      break;
    case Data::Kind::kInt:
      out->set_int64_data(*d.AsInt());
      break;
    case Data::Kind::kBytes: {
      const Bytes& b = *d.If<Bytes>();
      out->set_bytes_data(std::string(b.begin(), b.end()));
      break;
    }
    case Data::Kind::kBool:
      out->set_bool_data(*d.If<bool>());
      break;
    case Data::Kind::kUint32:
      out->set_uint32_data(*d.If<uint32_t>());
      break;
    case Data::Kind::kUint64:
      out->set_uint64_data(*d.If<uint64_t>());
      break;
    case Data::Kind::kOther:
      return Failf("unsupported type: {} given in metric data", d.Text());
  }
  return {};
}

}  // namespace

Result<void> ToProtoMetric(const Metric& m, rpc::Metric* out) {
  Clock clock;
  return WriteMetric(m, out, clock, nullptr);
}

Result<void> ToProtoMetric(Metric&& m, rpc::Metric* out) {
  Clock clock;
  return WriteMetric(std::move(m), out, clock, nullptr);
}

namespace {

// The fields of `pm` into the fresh metric `m`, which a batch makes in place.
void ReadMetric(const rpc::Metric& pm, Metric& m) {
  m.Namespace = FromProtoNamespace(pm.namespace_());
  m.Version = pm.version();
  for (const auto& [k, v] : pm.tags()) m.Tags.emplace(k, v);
  if (!pm.unit().empty()) m.Unit = pm.unit();
  if (!pm.description().empty()) m.Description = pm.description();
  if (pm.has_config()) m.Config = FromProtoConfig(&pm.config());
  m.Timestamp = pm.has_timestamp() ? FromProtoTime(pm.timestamp()) : kZeroTime;
  internal::MetricAccess::LastAdvertisedTime(m) =
      pm.has_lastadvertisedtime() ? FromProtoTime(pm.lastadvertisedtime()) : kZeroTime;
  switch (pm.data_case()) {
    case rpc::Metric::kStringData:
      m.Data = pm.string_data();
      break;
    case rpc::Metric::kFloat32Data:
      m.Data = pm.float32_data();
      break;
    case rpc::Metric::kFloat64Data:
      m.Data = pm.float64_data();
      break;
    case rpc::Metric::kInt32Data:
      m.Data = pm.int32_data();
      break;
    case rpc::Metric::kInt64Data:
      m.Data = static_cast<int64_t>(pm.int64_data());
      break;
    case rpc::Metric::kBytesData: {
      const std::string& b = pm.bytes_data();
      m.Data = Bytes(b.begin(), b.end());
      break;
    }
    case rpc::Metric::kBoolData:
      m.Data = pm.bool_data();
      break;
    case rpc::Metric::kUint32Data:
      m.Data = pm.uint32_data();
      break;
    case rpc::Metric::kUint64Data:
      m.Data = static_cast<uint64_t>(pm.uint64_data());
      break;
    case rpc::Metric::DATA_NOT_SET:
      break;
  }
}

}  // namespace

Metric FromProtoMetric(const rpc::Metric& pm) {
  Metric m;
  ReadMetric(pm, m);
  return m;
}

namespace {

template <typename Metrics>
Result<void> WriteMetrics(Metrics&& metrics, ProtoMetrics* out) {
  out->Reserve(out->size() + static_cast<int>(metrics.size()));
  Clock clock;
  Shared batch(out);
  for (auto& m : metrics) {
    Result<void> r;
    if constexpr (std::is_const_v<std::remove_reference_t<Metrics>> ||
                  std::is_lvalue_reference_v<Metrics>) {
      r = WriteMetric(static_cast<const Metric&>(m), batch.parts.Add(), clock, &batch);
    } else {
      r = WriteMetric(std::move(m), batch.parts.Add(), clock, &batch);
    }
    if (!r) {
      batch.parts.DropLast();
      return r;
    }
  }
  return {};
}

}  // namespace

Result<void> ConvertMetricsToProto(const std::vector<Metric>& metrics, ProtoMetrics* out) {
  return WriteMetrics(metrics, out);
}

Result<void> ConvertMetricsToProto(std::vector<Metric>&& metrics, ProtoMetrics* out) {
  return WriteMetrics(std::move(metrics), out);
}

struct MetricsWriter::State {
  explicit State(ProtoMetrics* out) : batch(out) {}
  Shared batch;
};

MetricsWriter::MetricsWriter(ProtoMetrics* out) : state_(std::make_unique<State>(out)) {}
MetricsWriter::~MetricsWriter() = default;

Result<void> MetricsWriter::Add(Metric&& m) {
  Clock clock;
  Shared& batch = state_->batch;
  if (auto r = WriteMetric(std::move(m), batch.parts.Add(), clock, &batch); !r) {
    batch.parts.DropLast();
    return r;
  }
  return {};
}

void MetricsWriter::NewBatch() { state_->batch.config.Forget(); }

std::vector<Metric> ConvertProtoToMetrics(const ProtoMetrics& in) {
  std::vector<Metric> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const rpc::Metric& m : in) ReadMetric(m, out.emplace_back());
  return out;
}

void ToProtoPolicy(const ConfigPolicy& policy, rpc::GetConfigPolicyReply* out) {
  for (const auto& [path, node] : policy.bool_rules()) {
    rpc::BoolPolicy& p = (*out->mutable_bool_policy())[path];
    RulesToProto(node, &p);
    for (const auto& [key, rule] : node.rules) {
      rpc::BoolRule& r = (*p.mutable_rules())[key];
      r.set_required(rule.required);
      r.set_default_(rule.default_value);
      r.set_has_default(rule.has_default);
    }
  }
  RangeRulesToProto(policy.float_rules(), out->mutable_float_policy());
  RangeRulesToProto(policy.integer_rules(), out->mutable_integer_policy());
  for (const auto& [path, node] : policy.string_rules()) {
    rpc::StringPolicy& p = (*out->mutable_string_policy())[path];
    RulesToProto(node, &p);
    for (const auto& [key, rule] : node.rules) {
      rpc::StringRule& r = (*p.mutable_rules())[key];
      r.set_required(rule.required);
      r.set_default_(rule.default_value);
      r.set_has_default(rule.has_default);
    }
  }
}

}  // namespace zelk::plugin_lib::v1::plugin
