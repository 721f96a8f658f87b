// A streaming collector of plugin library v1 for the library's own tests: every StreamMetrics call
// announces its context and queues on `sessions` and then runs `body`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::testing::pluginlibv1 {

namespace plugin = ::zelk::plugin_lib::v1::plugin;
using MetricList = std::vector<plugin::Metric>;

struct StreamSide {
  pkg::sync::Context ctx;
  pkg::sync::Channel<MetricList> requests;
  pkg::sync::Channel<MetricList> metrics;
  pkg::sync::Channel<std::string> errors;
};

class ScriptedStream final : public plugin::StreamCollector {
 public:
  pkg::sync::Channel<StreamSide> sessions{16};
  // Ends every running body that waits on it (the default body does).
  pkg::sync::Signal end;
  std::function<Result<void>(const StreamSide&)> body = [this](const StreamSide& s) {
    pkg::sync::Select().Done(s.ctx).Closed(end).Run();
    return Result<void>();
  };

  Result<plugin::ConfigPolicy> GetConfigPolicy() override { return plugin::ConfigPolicy(); }
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config) override {
    return std::vector<plugin::Metric>{};
  }
  Result<void> StreamMetrics(const pkg::sync::Context& ctx, pkg::sync::Channel<MetricList> requests,
                             pkg::sync::Channel<MetricList> metrics,
                             pkg::sync::Channel<std::string> errors) override {
    StreamSide side{ctx, requests, metrics, errors};
    sessions.Send(side);
    return body(side);
  }
};

// `n` metrics with int64 values 0..n-1.
inline MetricList Metrics(int n) {
  MetricList out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)].Namespace = plugin::NewNamespace({"zelk", "stream"});
    out[static_cast<size_t>(i)].Data = int64_t{i};
  }
  return out;
}

}  // namespace zelk::testing::pluginlibv1
