// Metrics between the daemon and the messages of plugin protocol v2: a daemon metric becomes a
// protocol Metric before it is published (fromCoreMetric, fromData for the value), and a received
// protocol Metric becomes the v2 metric record (toCoreMetric, toData).
//
// Values that cross: 32- and 64-bit floats, 32- and 64-bit signed and unsigned integers (the
// platform's signed integer travels as 64 bits and comes back as such), booleans, bytes and
// texts. The protocol's 16-bit integers, summaries and histograms are neither sent nor accepted.
//
//   pluginrpc::Metric msg;
//   if (auto ok = fromCoreMetric(metric, &msg); !ok) log("Metric won't be published");
//   metric::Metric out;
//   if (auto err = toCoreMetric(std::move(msg), out)) log("invalid metric received");
#pragma once

#include <optional>

#include "control/v2/metric/metric.h"
#include "core/metric/metric.h"
#include "pkg/errors/errors.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::control::v2::plugin::communication::grpc {

// The value as a MetricValue: no value sets no member; a value of another kind fails with
// "unsupported type: <value>(<type>) given in metric data".
Result<plugin_lib::v2::pluginrpc::MetricValue> fromData(const pkg::value::Value& data);

// Fills `out` (a fresh message) from the metric: namespace, value, tags, timestamp (seconds and
// the nanoseconds within them), description and unit; the type stays UNKNOWN. Fails with
// fromData's error, leaving `out` unusable.
Result<> fromCoreMetric(const core::metric::Metric& metric, plugin_lib::v2::pluginrpc::Metric* out);

// The value of the member that is set (bytes as bytes data, 32-bit members as 32-bit values).
// No member, or a 16-bit, summary or histogram member, fails with "unknown type of metric value:
// <member type>".
Result<pkg::value::Value> toData(const plugin_lib::v2::pluginrpc::MetricValue& value);

// Fills `out` from the message, moving its texts out: namespace, the value, the timestamp
// (nanoseconds beyond one second carry into the seconds), the tags (an empty table when none),
// description and unit; the type is ignored. Every field is set, so a record that was filled
// before may be refilled (record_blocks.h). The record is filled also when the value fails (the
// value then unset), and that failure is returned. When the tags are exactly those of `same_as`,
// the record shares that table instead of building its own.
std::optional<Error> toCoreMetric(plugin_lib::v2::pluginrpc::Metric&& message, metric::Metric& out,
                                  const metric::SharedTags* same_as = nullptr);

// ---- records of a plugin in this process (zelk-plugin-lib/v2/internal/service/local_records.h)
// ----
//
// The same results as the conversions through a message, in one step: a collected record of the
// plugin library becomes what toCoreMetric makes of the message the collect service would have
// built of it, and a daemon record becomes what the publishing service makes of the message
// fromCoreMetric would have built.

// What the records converted before shared, so that the next record with the same tags shares
// them too. One per run of records, in order.
struct LocalTags {
  // The table the last daemon record got, and the library table it came from when that was one
  // the library's records share (held, so that no other table can take its place).
  metric::SharedTags last;
  std::shared_ptr<const plugin_lib::v2::plugin::TagMap> last_source;
};

// Fills `out` (refilled as toCoreMetric refills) from `in`, a record whose value TravelsLocally.
// With `take`, the texts of `in` that no one else reads are moved out of it.
void fromLocalRecord(plugin_lib::v2::internal::Metric& in, bool take, metric::Metric& out,
                     LocalTags& tags);

// What the publishing service would read from the message of `metric`, into `out` (a new
// record); `before` is the record converted before in the same run, or null, and `tags` what the
// daemon records before it held. False (and `out` to be dropped) for a record that has to go
// inside a message: one of another type than the daemon's own, or with a value fromCoreMetric
// refuses or the publishing service refuses (no value).
struct LocalSources {
  metric::SharedTags last;
};
bool toLocalRecord(const core::metric::Metric& metric, plugin_lib::v2::internal::Metric& out,
                   plugin_lib::v2::internal::Metric* before, LocalSources& sources);

}  // namespace zelk::control::v2::plugin::communication::grpc
