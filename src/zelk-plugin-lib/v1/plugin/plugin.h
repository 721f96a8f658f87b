// The interfaces plugin code implements. A plugin program hands one object to the entry point of
// its kind (start.h): a Collector, StreamCollector, Processor or Publisher.
//
// The library calls these operations from the RPC server's threads and takes no lock around
// them: several calls may run at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::plugin_lib::v1::plugin {

// The heartbeat's period and the age at which the daemon's last ping counts as missed.
inline constexpr std::chrono::nanoseconds kDefaultPingTimeout = std::chrono::seconds(6);
// Consecutive missed checks after which the plugin halts.
inline constexpr int kPingTimeoutLimit = 3;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The configuration the plugin accepts; an error fails the daemon's call with its text.
  virtual Result<ConfigPolicy> GetConfigPolicy() = 0;
};

class Collector : public virtual Plugin {
 public:
  // Collects the requested metrics (each carries the task's configuration in Config).
  virtual Result<std::vector<Metric>> CollectMetrics(std::vector<Metric> requested) = 0;
  // The metrics the plugin offers with this configuration (the daemon's catalogue).
  virtual Result<std::vector<Metric>> GetMetricTypes(Config cfg) = 0;
};

class Processor : public virtual Plugin {
 public:
  virtual Result<std::vector<Metric>> Process(std::vector<Metric> metrics, Config cfg) = 0;
};

class Publisher : public virtual Plugin {
 public:
  // A failure reaches the daemon as the error text of a successful reply.
  virtual Result<void> Publish(std::vector<Metric> metrics, Config cfg) = 0;
};

// A collector that pushes metrics when it has them, over one long call per task.
class StreamCollector : public virtual Plugin {
 public:
  virtual Result<std::vector<Metric>> GetMetricTypes(Config cfg) = 0;
  // Runs for the life of one stream; its result ends the call (an error becomes the call's
  // status). `ctx` ends when the call ends. The plugin takes lists of requested metrics from
  // `requests` (closed when no more will come), puts lists of collected metrics on `metrics` and
  // error texts on `errors`. Neither queue buffers: a put waits until the library takes it, so
  // puts should also watch `ctx`:
  //
  //   pkg::sync::Select().Send(metrics, std::move(batch)).Done(ctx).Run();
  virtual Result<void> StreamMetrics(const pkg::sync::Context& ctx,
                                     pkg::sync::Channel<std::vector<Metric>> requests,
                                     pkg::sync::Channel<std::vector<Metric>> metrics,
                                     pkg::sync::Channel<std::string> errors) = 0;
};

}  // namespace zelk::plugin_lib::v1::plugin
