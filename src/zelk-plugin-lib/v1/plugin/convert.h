// Conversions between the plugin data model and the messages of plugin protocol v1. Used by the
// service proxies; plugin code never needs them.
#pragma once

#include <memory>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace zelk::plugin_lib::v1::plugin {

using ProtoMetrics = google::protobuf::RepeatedPtrField<rpc::Metric>;

// Writes `m` into `out` (a fresh message). Unset times become the current time. Fails with
// "unsupported type: <value> given in metric data" when Data is of a kind the protocol does not
// carry; `out` is then incomplete. Empty texts are left unset (the wire form is the same). The
// rvalue form moves the metric's texts and tags into the message.
Result<void> ToProtoMetric(const Metric& m, rpc::Metric* out);
Result<void> ToProtoMetric(Metric&& m, rpc::Metric* out);
// Never fails. A message without Timestamp or LastAdvertisedTime reads as the unset time.
Metric FromProtoMetric(const rpc::Metric& m);

void ToProtoNamespace(const Namespace& ns,
                      google::protobuf::RepeatedPtrField<rpc::NamespaceElement>* out);
Namespace FromProtoNamespace(const google::protobuf::RepeatedPtrField<rpc::NamespaceElement>& in);

// Fills `out` and returns true, or returns false (absent) for an empty configuration. Values of
// kinds other than text, bool, floats and integers are left out; unsigned values above the
// largest signed 64-bit integer are left out with an error log line.
bool ToProtoConfig(const Config& cfg, rpc::ConfigMap* out);
// An empty configuration when `in` is null. A key in several maps takes the value of the map read
// last: IntMap, StringMap, BoolMap, then FloatMap.
Config FromProtoConfig(const rpc::ConfigMap* in);

// Appends every metric to `out` in order; stops at the first failure and returns it (the metrics
// before it stay written). Unset times of the batch take one reading of the clock. The rvalue form
// moves texts and tag values out of the metrics. When `out` lives on an arena, metrics share the
// namespace element messages equal to those of the metric before and the time messages of the same
// instant: such a list is read, encoded and freed with its arena, or cleared and filled again by
// this function, never changed in place by hand.
Result<void> ConvertMetricsToProto(const std::vector<Metric>& metrics, ProtoMetrics* out);
Result<void> ConvertMetricsToProto(std::vector<Metric>&& metrics, ProtoMetrics* out);
std::vector<Metric> ConvertProtoToMetrics(const ProtoMetrics& in);

// Fills one list metric by metric, as ConvertMetricsToProto does for a whole batch: on an arena
// the metrics share namespace element, time and configuration messages (a configuration equal to
// the one of the metric written before is converted once). Each metric's unset times read the
// clock afresh. The metrics given since the last NewBatch must stay alive (their configurations
// are compared with the next one's); call NewBatch before the metrics of a new batch.
//
//   MetricsWriter writer(reply->mutable_metrics());
//   for (Metric& m : list) if (auto r = writer.Add(std::move(m)); !r) ...
//   writer.NewBatch();
class MetricsWriter {
 public:
  explicit MetricsWriter(ProtoMetrics* out);
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Appends `m` with its texts moved; on failure the list is as before.
  Result<void> Add(Metric&& m);
  void NewBatch();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The policy as the reply of GetConfigPolicy carries it.
void ToProtoPolicy(const ConfigPolicy& policy, rpc::GetConfigPolicyReply* out);

// Time conversions of rpc.Time: whole seconds since 1970 (negative before) and nanoseconds within
// the second. Reading carries nanoseconds outside 0..999999999 into the seconds.
void ToProtoTime(TimePoint t, rpc::Time* out);
TimePoint FromProtoTime(const rpc::Time& t);

}  // namespace zelk::plugin_lib::v1::plugin
