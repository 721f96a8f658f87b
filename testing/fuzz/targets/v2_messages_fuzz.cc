// Messages of plugin protocol v2 from arbitrary bytes, as a v2 plugin reads them: the metrics of a
// publish request and of a collect reply through the conversions to the library's metrics and
// back, and a collector's load request (task configuration and metric selectors) through the
// collector's context manager, followed by a collect and an unload of that task. A metric that
// converts back writes the same message again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/sync/context.h"
#include "testing/fuzz/protobuf_support.h"
#include "testing/support/proto_bytes.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/service/convert.h"
#include "zelk-plugin-lib/v2/pluginrpc/plugin_v2.pb.h"

namespace internal = zelk::plugin_lib::v2::internal;
namespace service = internal::service;
namespace proxy = internal::plugins::collector::proxy;
namespace plugin = zelk::plugin_lib::v2::plugin;
namespace support = ::zelk::testing::support;

namespace {

void RoundTrip(const google::protobuf::RepeatedPtrField<::pluginrpc::Metric>& metrics) {
  for (const auto& message : metrics) {
    auto metric = service::fromGRPCMetric(message);
    if (!metric) {
      (void)metric.error().Text();
      continue;
    }
    (void)(*metric)->String();
    ::pluginrpc::Metric out;
    service::toGRPCMetric(**metric, &out);
    auto again = service::fromGRPCMetric(out);
    ZELK_FUZZ_CHECK(again.has_value(), "a written metric reads back");
    ::pluginrpc::Metric out_again;
    service::toGRPCMetric(std::move(**again), &out_again);
    ZELK_FUZZ_CHECK(support::DeterministicBytes(out) == support::DeterministicBytes(out_again),
                    "a metric read back writes the same message");
  }
}

// A collector with a static, a dynamic and a default metric, whose collect adds what the task's
// selectors let through.
std::shared_ptr<proxy::ContextManager> Manager() {
  static const auto manager = [] {
    auto plugin = std::make_shared<zelk::testing::v2plugin::TestCollector>();
    plugin->on_definition = [](plugin::CollectorDefinition& def) {
      def.DefineGroup("iface", "an interface");
      def.DefineMetric("/fuzz/[iface]/bytes", "B", true, "bytes");
      def.DefineMetric("/fuzz/static/count", "", false, "a count");
      (void)def.DefineExampleConfig("interval: 10s\n");
      return zelk::Result<void>();
    };
    plugin->on_load = [](plugin::Context& ctx) {
      for (const auto& key : ctx.ConfigKeys()) (void)ctx.ConfigValue(key);
      return zelk::Result<void>();
    };
    plugin->on_collect = [](plugin::CollectContext& ctx) {
      (void)ctx.AddMetric("/fuzz/eth0/bytes", int64_t{10});
      (void)ctx.AddMetric("/fuzz/static/count", 1.5);
      (void)ctx.ShouldProcess("/fuzz/lo/bytes");
      (void)ctx.RequestedMetrics();
      return zelk::Result<void>();
    };
    return proxy::NewContextManager(zelk::pkg::sync::Context::Background(),
                                    internal::NewCollector("fuzz", "1.0.0", plugin), nullptr,
                                    {.unloadRetryPause = std::chrono::milliseconds(1)});
  }();
  return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogsAndProtobuf();
  const int n = static_cast<int>(size);

  // What the daemon sends a publisher, and what a collector answers.
  if (::pluginrpc::PublishRequest req; req.ParseFromArray(data, n)) RoundTrip(req.metric_set());
  if (::pluginrpc::CollectResponse reply; reply.ParseFromArray(data, n)) {
    RoundTrip(reply.metric_set());
    for (const auto& w : reply.warnings()) {
      const auto t = service::fromGRPCTime(w.timestamp());
      ::pluginrpc::Time back;
      service::toGRPCTime(t, &back);
      ZELK_FUZZ_CHECK(service::fromGRPCTime(back) == t, "a time read back is the same time");
    }
  }

  // What the daemon sends a collector to start a task.
  if (::pluginrpc::LoadCollectorRequest req; req.ParseFromArray(data, n)) {
    auto manager = Manager();
    std::vector<std::string> selectors(req.metric_selectors().begin(),
                                       req.metric_selectors().end());
    const std::string task = "fuzz-task";
    if (manager->LoadTask(task, std::string(req.json_config()), std::move(selectors))) {
      service::ChunkQueue chunks = manager->RequestCollect(task);
      while (auto chunk = chunks.Recv()) {
        for (const auto& m : chunk->Metrics) {
          ::pluginrpc::Metric out;
          service::toGRPCMetric(*m, &out);
        }
      }
      ZELK_FUZZ_CHECK(manager->UnloadTask(task).has_value(), "a loaded task unloads");
    }
  }
  return 0;
}
