// Metrics between the library's record and plugin protocol v2: the collect service converts every
// collected metric to the protocol form, the publishing service every received metric back.
//
//   pluginrpc::CollectResponse reply;
//   toGRPCMetric(*metric, reply.add_metric_set());
//   Result<std::shared_ptr<Metric>> back = fromGRPCMetric(reply.metric_set(0));
//
// Values travel in the protocol variant of their own kind (16-bit integers as 32-bit numbers,
// narrowed again on the way back); a histogram goes out with its bounds in ascending order. Every
// value a metric record can hold converts, so the way out cannot fail; the way back refuses a
// metric without a value, a histogram whose bounds and values differ in number and a type the
// protocol does not name.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"
#include "zelk-plugin-lib/v2/pluginrpc/plugin_v2.pb.h"

namespace zelk::plugin_lib::v2::internal::service {

// Fills `out` (a new message): namespace elements, value, tags, timestamp (seconds and
// nanoseconds since the Unix epoch; the zero time as 0001-01-01), description, unit and type
// (types other than 1 to 4 go as 0).
void toGRPCMetric(const Metric& metric, ::pluginrpc::Metric* out);
// The same, moving the record's texts and tags into the message (the record is left without them).
void toGRPCMetric(Metric&& metric, ::pluginrpc::Metric* out);

// A new record. Errors: "can't convert metric value from GRPC structure: <reason>", "can't convert
// metric type from GRPC structure: unknown metric type: 7 (7)". A metric that came without tags
// gets an empty table.
Result<std::shared_ptr<Metric>> fromGRPCMetric(const ::pluginrpc::Metric& metric);
// The same, moving the message's texts into the record.
Result<std::shared_ptr<Metric>> fromGRPCMetric(::pluginrpc::Metric&& metric);
// The same into `out`, a new record (left partly filled on failure). When the tags are exactly
// those of `before` (the record converted before, not yet handed to anyone), the two records share
// one table (TagTable), which a change of either's tags copies first.
Result<> fromGRPCMetric(::pluginrpc::Metric&& metric, Metric& out, Metric* before = nullptr);

// 0 to 4; any other number: "unknown metric type: <n> (<protocol name or n>)".
Result<plugin::MetricType> fromGRPCMetricType(int type);

// Seconds and nanoseconds since the Unix epoch (nanoseconds always 0 to 999999999); the zero time
// as 0001-01-01. Times beyond the years a TimePoint reaches come back clamped.
void toGRPCTime(TimePoint t, ::pluginrpc::Time* out);
TimePoint fromGRPCTime(const ::pluginrpc::Time& t);

// A warning with its message and time.
void toGRPCWarning(const Warning& warning, ::pluginrpc::Warning* out);

// No value gives a message with no variant set.
void toGRPCValue(const plugin::MetricValue& value, ::pluginrpc::MetricValue* out);
void toGRPCValueHistogram(const plugin::Histogram& histogram, ::pluginrpc::Histogram* out);
// Errors: "unknown type of metric value: <nil>" (no variant set), "invalid histogram data: bounds
// and values count not equal (<bounds> != <values>)".
Result<plugin::MetricValue> fromGRPCValue(const ::pluginrpc::MetricValue& value);

}  // namespace zelk::plugin_lib::v2::internal::service
