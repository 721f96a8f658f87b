// The four payload forms of the holt publisher, each a ProtoMarshaler over one batch of metrics:
// the APIPoller JSON list, the JSON list of the metric records as the plugin library holds them,
// and the OTLP metrics and logs export requests in their protocol-buffer encoding.
//
//   marshaler::APIPollerMarshaler m;
//   Result<std::string> payload = m.ProtoMarshal(ctx.ListAllMetrics());
//   if (!payload) return Wrapf(payload.error(), "could not create payload: {}");
//
// A JSON form fails as a whole when one value cannot be written ("could not marshal data to JSON:
// json: unsupported value: NaN"); the OTLP forms never fail on a value: the metrics request
// leaves out every value that is not a number, with the warning "Skipping non-numeric metric",
// and the logs request carries each value as its plain text. Tags travel in the JSON forms only.
// Marshalers keep no state and may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace opentelemetry::proto::collector::metrics::v1 {
class ExportMetricsServiceRequest;
}
namespace opentelemetry::proto::collector::logs::v1 {
class ExportLogsServiceRequest;
}

namespace zelk::plugins::holt::client::marshaler {

namespace plugin = ::zelk::plugin_lib::v2::plugin;
using Metrics = std::vector<std::shared_ptr<plugin::Metric>>;
using ExportMetricsServiceRequest =
    ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using ExportLogsServiceRequest =
    ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

class ProtoMarshaler {
 public:
  virtual ~ProtoMarshaler() = default;
  virtual Result<std::string> ProtoMarshal(const Metrics& metrics) const = 0;
};

// A JSON array of {"Namespace", "Value", "Tags", "Timestamp", "Unit", "Description"}, one per
// metric in order; "Tags" is null for a metric without tags, "Timestamp" RFC 3339 with up to nine
// fractional digits.
class APIPollerMarshaler final : public ProtoMarshaler {
 public:
  Result<std::string> ProtoMarshal(const Metrics& metrics) const override;
};

// A JSON array of the metric records with the library's field names: "Namespace_" (objects of
// "Name_", "Value_", "Description_"), "Value_", "Tags_", "Unit_", "Timestamp_", "Description_"
// and "Type_" (the metric type's number).
class JSONMarshaler final : public ProtoMarshaler {
 public:
  Result<std::string> ProtoMarshal(const Metrics& metrics) const override;
};

// One gauge with one data point per numeric metric: integers of every width as `as_int` (an
// unsigned value keeps its 64 bits, so 2^63 turns into -2^63), floats as `as_double`. The
// request always holds one resource group with one library group, also for an empty batch.
class OTELMetricsMarshaler final : public ProtoMarshaler {
 public:
  // `lg` receives the warnings of skipped values.
  explicit OTELMetricsMarshaler(pkg::log::Entry lg = pkg::log::Entry()) : lg_(std::move(lg)) {}
  Result<std::string> ProtoMarshal(const Metrics& metrics) const override;
  ExportMetricsServiceRequest MetricsToOTEL(const Metrics& metrics) const;
  // The same into `request` (empty), which may live on an arena.
  void FillOTEL(const Metrics& metrics, ExportMetricsServiceRequest& request) const;

 private:
  pkg::log::Entry lg_;
};

// One log record per metric: the namespace as its name and the value's plain text ("3", "2.5",
// "up", "true", "1e+06") as its string body, severity unspecified.
class OTELLogsMarshaler final : public ProtoMarshaler {
 public:
  Result<std::string> ProtoMarshal(const Metrics& metrics) const override;
  ExportLogsServiceRequest MetricsToOTEL(const Metrics& metrics) const;
  // The same into `request` (empty), which may live on an arena.
  void FillOTEL(const Metrics& metrics, ExportLogsServiceRequest& request) const;
};

}  // namespace zelk::plugins::holt::client::marshaler
