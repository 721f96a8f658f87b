// Messages of plugin protocol v1 from arbitrary bytes, through the conversions of both ends: the
// daemon's client reads a plugin's replies into core metrics and writes them back as requests;
// the plugin library reads the daemon's requests into its own metrics and writes them back as
// replies. A metric converted to a message and read again keeps its namespace and tags.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/v1/plugin/client/conversions.h"
#include "testing/fuzz/protobuf_support.h"
#include "zelk-plugin-lib/v1/plugin/convert.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace client = zelk::control::v1::plugin::client;
namespace lib = zelk::plugin_lib::v1::plugin;

namespace {

void DaemonSide(const google::protobuf::RepeatedPtrField<::rpc::Metric>& messages) {
  client::Metrics metrics = client::ToCoreMetrics(messages);
  ZELK_FUZZ_CHECK(metrics.size() == static_cast<size_t>(messages.size()), "one metric each");
  auto written = client::NewMetrics(metrics);
  client::Metrics again = client::ToCoreMetrics(written);
  ZELK_FUZZ_CHECK(again.size() == metrics.size(), "one metric each, again");
  for (size_t i = 0; i < metrics.size(); ++i) {
    ZELK_FUZZ_CHECK(again[i]->Namespace() == metrics[i]->Namespace(), "the namespace survives");
    ZELK_FUZZ_CHECK(again[i]->Tags() == metrics[i]->Tags(), "the tags survive");
    (void)client::ConfigToConfigMap(metrics[i]->Config());
  }
}

void PluginSide(const lib::ProtoMetrics& messages, const ::rpc::ConfigMap* config) {
  std::vector<lib::Metric> metrics = lib::ConvertProtoToMetrics(messages);
  lib::Config cfg = lib::FromProtoConfig(config);
  ::rpc::ConfigMap cfg_out;
  (void)lib::ToProtoConfig(cfg, &cfg_out);
  lib::ProtoMetrics out;
  (void)lib::ConvertMetricsToProto(metrics, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogsAndProtobuf();
  const int n = static_cast<int>(size);

  // What a plugin answers to collect and metric-type calls, and what a streaming plugin sends.
  if (::rpc::MetricsReply reply; reply.ParseFromArray(data, n)) {
    DaemonSide(reply.metrics());
  }
  if (::rpc::CollectReply reply; reply.ParseFromArray(data, n)) {
    DaemonSide(reply.metrics_reply().metrics());
  }
  // What the daemon sends to processors and publishers, and to collectors.
  if (::rpc::PubProcArg arg; arg.ParseFromArray(data, n)) {
    PluginSide(arg.metrics(), arg.has_config() ? &arg.config() : nullptr);
    auto table = client::ParseConfig(arg.config());
    (void)client::ToConfigMap(table);
    (void)client::ConfigMapToConfig(arg.has_config() ? &arg.config() : nullptr);
  }
  if (::rpc::CollectArg arg; arg.ParseFromArray(data, n)) {
    PluginSide(arg.metrics_arg().metrics(), nullptr);
  }
  if (::rpc::Time t; t.ParseFromArray(data, n)) {
    (void)client::ToTime(client::FromTime(t));
    ::rpc::Time out;
    lib::ToProtoTime(lib::FromProtoTime(t), &out);
  }
  return 0;
}
