/*
 * Encodes a batch of metrics as the body of a message, in one of four forms: two JSON arrays and
 * two OTLP protobuf requests. The JSON marshalers stream each metric into a reserved text buffer
 * and end in FinishJSON, which gives their errors a common prefix. The OTLP marshalers fill a
 * request through FillOTEL, which both ProtoMarshal and MetricsToOTEL use, and ProtoMarshal then
 * serializes it. A value that cannot be encoded fails a whole JSON batch, while the OTLP metrics
 * form skips that metric and logs a warning.
 */
#include "plugins/zelk-plugin-publisher-holt/holt/client/marshaler/marshaler.h"

#include <google/protobuf/arena.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "pkg/json/writer.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/value_json.h"

namespace zelk::plugins::holt::client::marshaler {
namespace {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;
namespace otlp_logs = ::opentelemetry::proto::logs::v1;

// A metric without a tag map gives null, while an empty map gives an empty object, so a reader can
// tell the two apart.
void PutTags(pkg::json::Writer& w, const plugin::Metric& m) {
  const plugin::TagMap* tags = m.Tags();
  if (tags == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *tags) w.Field(k, v);
  w.EndObject();
}

// An error from writing a value takes precedence over the writer's own state; the half-written
// text is then never finished or returned.
Result<std::string> FinishJSON(pkg::json::Writer&& w, std::optional<Error> value_error) {
  if (value_error) return Fail(Wrapf(*value_error, "could not marshal data to JSON: {}"));
  auto text = std::move(w).Finish();
  if (!text) return Fail(Wrapf(text.error(), "could not marshal data to JSON: {}"));
  return text;
}

// The metric's kind as the library's record holds it; a metric of another implementation tells
// none and counts as unknown.
int32_t TypeNumber(const plugin::Metric& m) {
  if (const auto* record = dynamic_cast<const plugin_lib::v2::internal::Metric*>(&m)) {
    return static_cast<int32_t>(record->Type());
  }
  return static_cast<int32_t>(plugin::MetricType::kUnknown);
}

// Nanoseconds since the Unix epoch; a metric without a time (the zero time) and one before the
// epoch, which the unsigned field cannot hold, give 0, the protocol's "unknown".
uint64_t UnixNano(plugin::TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  if (pkg::timefmt::IsZero(t) || ns < 0) return 0;
  // ns is not negative here, so the cast keeps its value: 1.5 seconds after the epoch gives
  // 1500000000.
  return static_cast<uint64_t>(ns);
}

// The value as a data point's number: true when it is one.
bool SetNumber(otlp_metrics::NumberDataPoint& point, const plugin::MetricValue& value) {
  return std::visit(
      [&point](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        // bool has to be tested first, because std::is_integral_v<bool> is true and the next
        // branch would send true as the number 1.
        if constexpr (std::is_same_v<T, bool>) {
          return false;
        } else if constexpr (std::is_integral_v<T>) {
          // An unsigned value keeps its bits: above the signed range it turns negative.
          point.set_as_int(static_cast<int64_t>(v));
          // For example, the unsigned 64-bit value 18446744073709551615 is stored as -1 and still
          // counts as a number.
          return true;
        } else if constexpr (std::is_floating_point_v<T>) {
          point.set_as_double(static_cast<double>(v));
          return true;
        } else {
          // Strings and other non-numeric values end here with the point left unset; the caller
          // must then discard it.
          return false;
        }
      },
      value);
}

// A bool or string keeps its own type in the log field; any other value is logged as its text.
pkg::value::Value LogValue(const plugin::MetricValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return pkg::value::Value(*b);
  if (const auto* s = std::get_if<std::string>(&value)) return pkg::value::Value(*s);
  return pkg::value::Value(plugin::ValueText(value));
}

// A writer whose text has room for `count` metrics of a few tags each (about 240 bytes each),
// so a batch's text grows in place instead of being copied each time it doubles.
pkg::json::Writer ReservedWriter(size_t count) {
  std::string buffer;
  // For 100 metrics this reserves 25602 bytes: 256 for each, plus two for the array's brackets. It
  // is a starting size, not a limit, since a longer text still grows the string.
  buffer.reserve(count * 256 + 2);
  return pkg::json::Writer::Into(std::move(buffer));
}

template <typename Request>
Result<std::string> Serialize(const Request& request) {
  std::string out;
  // Protobuf refuses to serialize a message above 2 GiB, so a very large batch can fail here; the
  // size goes into the error.
  if (!request.SerializeToString(&out)) {
    return Failf("could not marshal data to protobuf: request of {} bytes", request.ByteSizeLong());
  }
  return out;
}

}  // namespace

// Writes the namespace as one joined string, where JSONMarshaler lists its elements. An empty
// batch gives an empty array.
Result<std::string> APIPollerMarshaler::ProtoMarshal(const Metrics& metrics) const {
  auto w = ReservedWriter(metrics.size());
  w.BeginArray();
  for (const auto& ptr : metrics) {
    const plugin::Metric& m = *ptr;
    w.BeginObject().Field("Namespace", m.Namespace()->String()).Key("Value");
    // The key "Value" has just been written, so the value must come next. On failure the object
    // and array are still open, and the whole batch is given up, including metrics already
    // written.
    if (auto put = plugin::PutValueJSON(w, m.Value()); !put)
      return FinishJSON(std::move(w), put.error());
    w.Key("Tags");
    PutTags(w, m);
    w.Field("Timestamp", pkg::timefmt::FormatRFC3339Nano(m.Timestamp()))
        .Field("Unit", m.Unit())
        .Field("Description", m.Description())
        .EndObject();
    // Once the writer has failed, formatting further metrics is wasted work; FinishJSON reports
    // the error after the loop.
    if (!w.ok()) break;
  }
  w.EndArray();
  return FinishJSON(std::move(w), std::nullopt);
}

// Unlike the APIPoller form, this one keeps the name, value and description of each namespace
// element and adds the metric's type as a number. The trailing underscores are part of the keys a
// consumer sees.
Result<std::string> JSONMarshaler::ProtoMarshal(const Metrics& metrics) const {
  auto w = ReservedWriter(metrics.size());
  w.BeginArray();
  for (const auto& ptr : metrics) {
    const plugin::Metric& m = *ptr;
    w.BeginObject().Key("Namespace_").BeginArray();
    const auto ns = m.Namespace();
    for (size_t i = 0; i < ns->Len(); ++i) {
      const plugin::NamespaceElement& e = ns->At(i);
      w.BeginObject()
          .Field("Name_", e.Name())
          .Field("Value_", e.Value())
          .Field("Description_", e.Description())
          .EndObject();
    }
    w.EndArray().Key("Value_");
    if (auto put = plugin::PutValueJSON(w, m.Value()); !put)
      return FinishJSON(std::move(w), put.error());
    w.Key("Tags_");
    PutTags(w, m);
    w.Field("Unit_", m.Unit())
        .Field("Timestamp_", pkg::timefmt::FormatRFC3339Nano(m.Timestamp()))
        .Field("Description_", m.Description())
        .Field("Type_", TypeNumber(m))
        .EndObject();
    if (!w.ok()) break;
  }
  w.EndArray();
  return FinishJSON(std::move(w), std::nullopt);
}

// Puts the batch under a single resource and library entry, each numeric metric as a gauge with
// one data point. Tags and the metric's type are not carried over. If no metric is numeric, the
// request still holds that library entry with an empty list.
void OTELMetricsMarshaler::FillOTEL(const Metrics& metrics,
                                    ExportMetricsServiceRequest& request) const {
  auto* library = request.add_resource_metrics()->add_instrumentation_library_metrics();
  auto* entries = library->mutable_metrics();
  entries->Reserve(static_cast<int>(metrics.size()));
  for (const auto& ptr : metrics) {
    const plugin::Metric& m = *ptr;
    // Made in place (on the request's arena when it has one); a value that is no number takes
    // its entry back.
    otlp_metrics::Metric* entry = entries->Add();
    otlp_metrics::NumberDataPoint* point = entry->mutable_gauge()->add_data_points();
    if (!SetNumber(*point, m.Value())) {
      // point lies inside the removed entry, so neither pointer may be used after this; the
      // continue below sees to that. Because the entry was the last one added, the metrics before
      // it keep their places.
      entries->RemoveLast();
      lg_.With("namespace", m.Namespace()->String())
          .With("value", LogValue(m.Value()))
          .Warn("Skipping non-numeric metric");
      continue;
    }
    point->set_time_unix_nano(UnixNano(m.Timestamp()));
    entry->set_name(m.Namespace()->String());
    entry->set_description(m.Description());
    entry->set_unit(m.Unit());
  }
}

ExportMetricsServiceRequest OTELMetricsMarshaler::MetricsToOTEL(const Metrics& metrics) const {
  ExportMetricsServiceRequest request;
  FillOTEL(metrics, request);
  return request;
}

Result<std::string> OTELMetricsMarshaler::ProtoMarshal(const Metrics& metrics) const {
  // The arena owns the request and its nested messages and frees them together on return. The
  // request must therefore not be deleted, and has to be serialized before the arena goes out of
  // scope.
  google::protobuf::Arena arena;
  auto* request = google::protobuf::Arena::CreateMessage<ExportMetricsServiceRequest>(&arena);
  FillOTEL(metrics, *request);
  return Serialize(*request);
}

// No metric is skipped here: each becomes one record, in batch order, with its value as text, so
// strings and bools get through too. Tags, unit and description are left out.
void OTELLogsMarshaler::FillOTEL(const Metrics& metrics, ExportLogsServiceRequest& request) const {
  auto* library = request.add_resource_logs()->add_instrumentation_library_logs();
  auto* records = library->mutable_log_records();
  records->Reserve(static_cast<int>(metrics.size()));
  for (const auto& ptr : metrics) {
    const plugin::Metric& m = *ptr;
    otlp_logs::LogRecord* record = records->Add();
    record->set_time_unix_nano(UnixNano(m.Timestamp()));
    // This is the proto3 default of zero, so it adds no bytes to the serialized record.
    record->set_severity_number(otlp_logs::SEVERITY_NUMBER_UNSPECIFIED);
    record->set_name(m.Namespace()->String());
    record->mutable_body()->set_string_value(plugin::ValueText(m.Value()));
  }
}

ExportLogsServiceRequest OTELLogsMarshaler::MetricsToOTEL(const Metrics& metrics) const {
  ExportLogsServiceRequest request;
  FillOTEL(metrics, request);
  return request;
}

Result<std::string> OTELLogsMarshaler::ProtoMarshal(const Metrics& metrics) const {
  google::protobuf::Arena arena;
  auto* request = google::protobuf::Arena::CreateMessage<ExportLogsServiceRequest>(&arena);
  FillOTEL(metrics, *request);
  // The result is a separate string, so it outlives the arena that holds the request.
  return Serialize(*request);
}

}  // namespace zelk::plugins::holt::client::marshaler
