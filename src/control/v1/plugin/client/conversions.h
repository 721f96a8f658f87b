// Conversions between the daemon's metrics and configuration tables and the messages of plugin
// protocol v1. Pure functions; none of them fails.
//
//   ::rpc::MetricsArg arg;
//   *arg.mutable_metrics() = NewMetrics(requested);
//   Metrics got = ToCoreMetrics(reply.metrics());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cdata/node.h"
#include "core/ctypes/ctypes.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace zelk::control::v1::plugin::client {

using Metrics = std::vector<std::shared_ptr<core::metric::Metric>>;

// A metric received from a plugin. Metrics of one reply that carry the same tags share one table.
class metric final : public core::metric::Metric {
 public:
  metric(core::metric::Namespace ns, pkg::semverutil::Version version,
         std::shared_ptr<core::cdata::ConfigDataNode> config,
         pkg::timefmt::TimePoint last_advertised_time, pkg::timefmt::TimePoint time_stamp,
         pkg::value::Value data, core::metric::Tags tags, std::string description, std::string unit)
      : metric(std::move(ns), std::move(version), std::move(config), last_advertised_time,
               time_stamp, std::move(data),
               std::make_shared<const core::metric::Tags>(std::move(tags)), std::move(description),
               std::move(unit)) {}
  // `tags` may be null for none.
  metric(core::metric::Namespace ns, pkg::semverutil::Version version,
         std::shared_ptr<core::cdata::ConfigDataNode> config,
         pkg::timefmt::TimePoint last_advertised_time, pkg::timefmt::TimePoint time_stamp,
         pkg::value::Value data, std::shared_ptr<const core::metric::Tags> tags,
         std::string description, std::string unit)
      : namespace_(std::move(ns)),
        version_(std::move(version)),
        config_(std::move(config)),
        last_advertised_time_(last_advertised_time),
        time_stamp_(time_stamp),
        data_(std::move(data)),
        tags_(std::move(tags)),
        description_(std::move(description)),
        unit_(std::move(unit)) {}

  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return config_; }
  pkg::value::Value Data() const override { return data_; }
  std::string Description() const override { return description_; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return last_advertised_time_; }
  core::metric::Namespace Namespace() const override { return namespace_; }
  core::metric::Tags Tags() const override { return tags_ ? *tags_ : core::metric::Tags(); }
  pkg::timefmt::TimePoint Timestamp() const override { return time_stamp_; }
  std::string Unit() const override { return unit_; }
  pkg::semverutil::Version Version() const override { return version_; }
  const core::metric::Namespace* HeldNamespace() const override { return &namespace_; }
  const core::metric::Tags* HeldTags() const override {
    static const core::metric::Tags kNone;
    return tags_ ? tags_.get() : &kNone;
  }

 private:
  core::metric::Namespace namespace_;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::cdata::ConfigDataNode> config_;
  pkg::timefmt::TimePoint last_advertised_time_;
  pkg::timefmt::TimePoint time_stamp_;
  pkg::value::Value data_;
  std::shared_ptr<const core::metric::Tags> tags_;
  std::string description_;
  std::string unit_;
};

// One metric per message, in order (ToCoreMetric of each). The metrics of one call live in one
// block, freed when the last of them goes.
Metrics ToCoreMetrics(const google::protobuf::RepeatedPtrField<::rpc::Metric>& messages);
// The same, appended to `out`.
void AppendCoreMetrics(const google::protobuf::RepeatedPtrField<::rpc::Metric>& messages,
                       Metrics* out);

// The metric of one message: a missing Timestamp or LastAdvertisedTime is the current time; the
// version is the message's major number (minor and patch 0); the configuration is read from the
// message's ConfigMap when there is one; the data by the message's data field (bytes as
// BytesData of metric_data.h; none set gives no value).
std::shared_ptr<metric> ToCoreMetric(const ::rpc::Metric& message);

// One message per metric, in order.
google::protobuf::RepeatedPtrField<::rpc::Metric> NewMetrics(const Metrics& metrics);
// The same, appended to `out`. On an arena the messages share equal namespace elements and times
// (grpc/common/batch_parts.h): the list is then encoded and freed, never changed in place.
void NewMetrics(const Metrics& metrics, google::protobuf::RepeatedPtrField<::rpc::Metric>* out);

// The message of one metric: the version's major number only, no description, the configuration
// only when the metric has a node. Data of a kind the message has no field for (a list, a
// 16-bit integer, ...) is left out after the error log "unsupported type: <value>".
::rpc::Metric ToMetric(const core::metric::Metric& m);
void ToMetric(const core::metric::Metric& m, ::rpc::Metric* out);

// Entries by the kind of their value; "interface{}" values are left out.
::rpc::ConfigMap ToConfigMap(const core::ctypes::ConfigTable& table);
// ToConfigMap of the node's table; nothing for no node.
std::optional<::rpc::ConfigMap> ConfigToConfigMap(
    const std::shared_ptr<core::cdata::ConfigDataNode>& node);

// The integer, float, string and then boolean entries; a key in several maps keeps the value of
// the last of them in that order.
core::ctypes::ConfigTable ParseConfig(const ::rpc::ConfigMap& config);
// A new node over ParseConfig; null for null.
std::shared_ptr<core::cdata::ConfigDataNode> ConfigMapToConfig(const ::rpc::ConfigMap* config);

// Seconds since the Unix epoch and the nanoseconds within that second; the zero time gives its
// own seconds (-62135596800) and 0.
::rpc::Time ToTime(pkg::timefmt::TimePoint t);
// The point `sec` seconds plus `nsec` nanoseconds after the epoch (nanoseconds outside one second
// carry into the seconds). The zero time's seconds give the zero time; points beyond what a
// TimePoint holds are clamped to its range.
pkg::timefmt::TimePoint FromTime(const ::rpc::Time& t);

}  // namespace zelk::control::v1::plugin::client
