// Conversions between the common messages of the metric-manager protocol and the daemon's own
// values: metrics and requested metrics, subscribed plugins, configuration tables and nodes, and
// field-carrying errors. The control proxy writes requests and reads replies with them; the
// metric-manager server reads requests and writes replies. Plain functions: no locks, no threads,
// no I/O, and none of them fails.
//
//   ::rpc::PubProcMetricsRequest req;
//   NewMetrics(metrics, req.mutable_metrics());
//   *req.mutable_config() = ToConfigMap(config);
//   ...
//   Metrics got = ToCoreMetrics(reply.metrics());
//
// A version crosses as its major number only and comes back as major.0.0. A metric crosses
// without its unit and description, and with the time of its conversion as its last-advertised
// time. Times hold nanoseconds; points beyond the years a TimePoint reaches are clamped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cdata/node.h"
#include "core/ctypes/ctypes.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "grpc/common/common.pb.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::grpc::common {

using Metrics = std::vector<std::shared_ptr<core::metric::Metric>>;
using RequestedMetrics = std::vector<std::shared_ptr<core::metric::RequestedMetric>>;
using MetricMessages = google::protobuf::RepeatedPtrField<::common::Metric>;
using SubscribedPluginMessages = google::protobuf::RepeatedPtrField<::common::SubscribedPlugin>;
using ZelkErrorMessages = google::protobuf::RepeatedPtrField<::common::ZelkError>;

// A metric rebuilt from a message; seen as a Metric or as a RequestedMetric (namespace and
// version). Nothing changes it once made.
class metric final : public core::metric::Metric, public core::metric::RequestedMetric {
 public:
  metric(core::metric::Namespace ns, pkg::semverutil::Version version,
         std::shared_ptr<core::cdata::ConfigDataNode> config,
         pkg::timefmt::TimePoint last_advertised_time, pkg::timefmt::TimePoint time_stamp,
         pkg::value::Value data, core::metric::Tags tags, std::string description, std::string unit)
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
  core::metric::Tags Tags() const override { return tags_; }
  pkg::timefmt::TimePoint Timestamp() const override { return time_stamp_; }
  std::string Unit() const override { return unit_; }
  pkg::semverutil::Version Version() const override { return version_; }
  const core::metric::Namespace* HeldNamespace() const override { return &namespace_; }
  const core::metric::Tags* HeldTags() const override { return &tags_; }

 private:
  core::metric::Namespace namespace_;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::cdata::ConfigDataNode> config_;
  pkg::timefmt::TimePoint last_advertised_time_;
  pkg::timefmt::TimePoint time_stamp_;
  pkg::value::Value data_;
  core::metric::Tags tags_;
  std::string description_;
  std::string unit_;
};

// A subscribed plugin rebuilt from a message.
class SubPlugin final : public core::SubscribedPlugin {
 public:
  SubPlugin(std::string type_name, std::string name, pkg::semverutil::Version version,
            std::shared_ptr<core::cdata::ConfigDataNode> config)
      : type_name_(std::move(type_name)),
        name_(std::move(name)),
        version_(std::move(version)),
        config_(std::move(config)) {}

  std::string TypeName() const override { return type_name_; }
  std::string Name() const override { return name_; }
  pkg::semverutil::Version Version() const override { return version_; }
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return config_; }

 private:
  std::string type_name_;
  std::string name_;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::cdata::ConfigDataNode> config_;
};

// The message of one metric: namespace, major version, tags, time stamp, `last_advertised` as the
// last-advertised time, the configuration when the metric has a node, and the data in the member
// of its kind (a kind without a member is left out after the log "unsupported type: <value>").
// Unit and description stay empty.
void ToMetric(const core::metric::Metric& m, pkg::timefmt::TimePoint last_advertised,
              ::common::Metric* out);
// The same with the current time as the last-advertised time.
::common::Metric ToMetric(const core::metric::Metric& m);
// One message per metric, in order, appended to `out`; all carry one conversion time.
void NewMetrics(const Metrics& metrics, MetricMessages* out);
MetricMessages NewMetrics(const Metrics& metrics);

// The metric of one message. A LastAdvertisedTime whose seconds are the zero time's
// (-62135596800) reads as the current time; sec 0 is the Unix epoch. A missing Timestamp or
// LastAdvertisedTime reads as the current time too.
std::shared_ptr<metric> ToCoreMetric(const ::common::Metric& message);
Metrics ToCoreMetrics(const MetricMessages& messages);
// ToCoreMetric of each message, seen through its namespace and version.
RequestedMetrics ToRequestedMetrics(const MetricMessages& messages);

// One message per requested metric: namespace and major version, a present empty ConfigMap, no
// tags, the current time as both times, no value.
void RequestedToMetric(const RequestedMetrics& requested, MetricMessages* out);
MetricMessages RequestedToMetric(const RequestedMetrics& requested);

// Type word, name, major version and the plugin's configuration (absent when it has none).
::common::SubscribedPlugin ToSubPluginMsg(const core::SubscribedPlugin& plugin);
void ToSubPluginMsg(const core::SubscribedPlugin& plugin, ::common::SubscribedPlugin* out);
void ToSubPluginsMsg(const core::SubscribedPlugins& plugins, SubscribedPluginMessages* out);
SubscribedPluginMessages ToSubPluginsMsg(const core::SubscribedPlugins& plugins);
// Type word and name copied, version major.0.0, configuration node from Config (none when
// absent).
std::shared_ptr<SubPlugin> ToSubPlugin(const ::common::SubscribedPlugin& message);
core::SubscribedPlugins ToSubPlugins(const SubscribedPluginMessages& messages);

// Entries by the kind of their value; "interface{}" values are left out. Always present.
::common::ConfigMap ToConfigMap(const core::ctypes::ConfigTable& table);
// The same into `out` (which may live on an arena).
void ToConfigMap(const core::ctypes::ConfigTable& table, ::common::ConfigMap* out);
// ToConfigMap of the node's table; nothing for no node.
std::optional<::common::ConfigMap> ConfigToConfigMap(
    const std::shared_ptr<core::cdata::ConfigDataNode>& node);
// The integer, float, string and then boolean entries; a key in several maps keeps the value of
// the last of them in that order.
core::ctypes::ConfigTable ParseConfig(const ::common::ConfigMap& config);
// A new node over ParseConfig; null for null.
std::shared_ptr<core::cdata::ConfigDataNode> ConfigMapToConfig(const ::common::ConfigMap* config);

// One message per error: its full text and its fields as texts. Texts go as they are, signed
// integers of the plain widths (int, int32, int64) in decimal, 64-bit floats in plain decimal
// with the fewest digits that read back ("1000000000000000000000" for 1e21). A field of any other
// type is left out, and the process-wide logger writes "Unexpected type <value>" at error level.
ZelkErrorMessages NewErrors(const core::serror::ZelkErrors& errors);
// One ZelkError per message: the error text `error_string`, with `error_fields` as text fields.
core::serror::ZelkErrors ConvertZelkErrors(const ZelkErrorMessages& messages);

}  // namespace zelk::grpc::common
