// The common messages of the metric-manager protocol from arbitrary bytes, through the
// conversions both the control proxy and the metric-manager server use: metrics, requested
// metrics, subscribed plugins, configuration tables and field-carrying errors, each read and
// written back. A metric written and read again keeps its namespace and tags.
#include <cstddef>
#include <cstdint>
#include <string>

#include "grpc/common/common_conversions.h"
#include "grpc/controlproxy/rpc/control.pb.h"
#include "testing/fuzz/protobuf_support.h"

namespace conv = zelk::grpc::common;

namespace {

void Metrics(const conv::MetricMessages& messages) {
  conv::Metrics metrics = conv::ToCoreMetrics(messages);
  ZELK_FUZZ_CHECK(metrics.size() == static_cast<size_t>(messages.size()), "one metric each");
  conv::MetricMessages written = conv::NewMetrics(metrics);
  conv::Metrics again = conv::ToCoreMetrics(written);
  ZELK_FUZZ_CHECK(again.size() == metrics.size(), "one metric each, again");
  for (size_t i = 0; i < metrics.size(); ++i) {
    ZELK_FUZZ_CHECK(again[i]->Namespace() == metrics[i]->Namespace(), "the namespace survives");
    ZELK_FUZZ_CHECK(again[i]->Tags() == metrics[i]->Tags(), "the tags survive");
  }
  (void)conv::RequestedToMetric(conv::ToRequestedMetrics(messages));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogsAndProtobuf();
  const int n = static_cast<int>(size);

  if (::rpc::ValidateDepsRequest req; req.ParseFromArray(data, n)) {
    Metrics(req.metrics());
    auto plugins = conv::ToSubPlugins(req.plugins());
    (void)conv::ToSubPluginsMsg(plugins);
  }
  if (::rpc::PubProcMetricsRequest req; req.ParseFromArray(data, n)) {
    Metrics(req.metrics());
    auto table = conv::ParseConfig(req.config());
    (void)conv::ToConfigMap(table);
    (void)conv::ConfigToConfigMap(
        conv::ConfigMapToConfig(req.has_config() ? &req.config() : nullptr));
  }
  if (::rpc::SubscribeDepsReply reply; reply.ParseFromArray(data, n)) {
    auto errors = conv::ConvertZelkErrors(reply.errors());
    auto written = conv::NewErrors(errors);
    ZELK_FUZZ_CHECK(written.size() == reply.errors().size(), "one message per error");
    for (int i = 0; i < written.size(); ++i) {
      ZELK_FUZZ_CHECK(written[i].error_string() == errors[static_cast<size_t>(i)]->Error(),
                      "an error goes out with its full text");
    }
  }
  return 0;
}
