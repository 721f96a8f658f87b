// The clients of a plugin of API v2 as the rest of plugin control v2 sees them: the controller
// (liveness and termination) and one data client per plugin type. The implementations over the
// protocol live in communication/grpc; the actions use only these interfaces.
//
//   CollectResult r = collector->Collect(task_id);
//   for (auto& m : r.metrics) ...;          // kept even when r.error is set
//   if (r.error) report(*r.error);
//
//   auto queues = streamer->Stream(task_id);  // per response: one metric batch, then one warning
//   while (auto batch = queues->metrics.Recv()) { auto warnings = queues->warnings.Recv(); }
//   auto end = queues->errors.Recv();         // one value (none: normal end), then all close
//
// No operation takes a time limit from its caller: each call has the client's own (50 s).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/v2/metric/metric.h"
#include "control/v2/plugin/communication/base/reloadable.h"
#include "core/metric/metric.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::control::v2::plugin::communication {

// A non-fatal problem a plugin reported beside its results.
struct Warning {
  std::string Message;
  pkg::timefmt::TimePoint Timestamp{};
};

// Metrics as the collector clients give them: the actions tag them in place.
using Metrics = std::vector<std::shared_ptr<metric::Metric>>;
// Metrics as publishers take them: any metric of the daemon.
using CoreMetrics = std::vector<std::shared_ptr<core::metric::Metric>>;
using Warnings = std::vector<Warning>;

using base::CollectorLoadParamsFn;
using base::PublisherLoadParamsFn;

class Controller {
 public:
  virtual ~Controller() = default;
  virtual Result<> Ping() = 0;
  virtual Result<> Kill() = 0;
};

// What a collect gives: the metrics and warnings received, and the error that ended the call,
// if any. What arrived before a failure is kept.
struct CollectResult {
  Metrics metrics;
  Warnings warnings;
  std::optional<Error> error;
};

// The three queues of a stream. Every response of the plugin yields one metric batch followed by
// one warning batch (either may be empty); at the end the error queue yields one value (none for
// the stream's normal end) and the three queues close.
struct StreamQueues {
  pkg::sync::Channel<Metrics> metrics;
  pkg::sync::Channel<Warnings> warnings;
  pkg::sync::Channel<std::optional<Error>> errors;
  // Ends the stream from the daemon's side (its call to the plugin is cancelled and the queues
  // close); none when the stream ends only with the plugin's.
  std::function<void()> cancel = {};
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual CollectResult Collect(const std::string& task_id) = 0;
  virtual Result<> Load(const std::string& task_id, const std::string& json_config,
                        const std::vector<std::string>& selectors) = 0;
  virtual Result<> Unload(const std::string& task_id) = 0;
  virtual Result<std::string> Info(const std::string& task_id) = 0;

  virtual void StoreLoadParameters(const std::string& task_id, std::string json_config,
                                   std::vector<std::string> selectors) = 0;
  virtual void RemoveLoadParameters(const std::string& task_id) = 0;
  virtual void ForEachLoadParameters(const CollectorLoadParamsFn& fn) const = 0;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  // Starts the stream on a thread of its own; never fails.
  virtual Result<StreamQueues> Stream(const std::string& task_id) = 0;
  virtual Result<> Load(const std::string& task_id, const std::string& json_config,
                        const std::vector<std::string>& selectors) = 0;
  virtual Result<> Unload(const std::string& task_id) = 0;
  virtual Result<std::string> Info(const std::string& task_id) = 0;

  virtual void StoreLoadParameters(const std::string& task_id, std::string json_config,
                                   std::vector<std::string> selectors) = 0;
  virtual void RemoveLoadParameters(const std::string& task_id) = 0;
  virtual void ForEachLoadParameters(const CollectorLoadParamsFn& fn) const = 0;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sends the metrics in chunks; the warnings of the plugin's answer. The call has the client's
  // time limit.
  virtual Result<Warnings> Publish(const std::string& task_id, const CoreMetrics& metrics) = 0;
  // The same without a time limit: the call ends when the plugin answers or `until` ends (for a
  // batch whose producer waits for it, which a time limit would only make lose).
  virtual Result<Warnings> PublishUntil(const std::string& task_id, const CoreMetrics& metrics,
                                        const pkg::sync::Context& until) = 0;
  virtual Result<> Load(const std::string& task_id, const std::string& json_config) = 0;
  virtual Result<> Unload(const std::string& task_id) = 0;
  virtual Result<std::string> Info(const std::string& task_id) = 0;

  virtual void StoreLoadParameters(const std::string& task_id, std::string json_config) = 0;
  virtual void RemoveLoadParameters(const std::string& task_id) = 0;
  virtual void ForEachLoadParameters(const PublisherLoadParamsFn& fn) const = 0;
};

}  // namespace zelk::control::v2::plugin::communication
