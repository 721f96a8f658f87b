// The clients of a plugin of API v2 as the rest of plugin control v2 sees them: the controller
// (liveness and termination) and one data client per plugin type. The implementations over the
// protocol live in communication/grpc; the actions use only these interfaces.
//
//   CollectResult r = collector->Collect(task_id);
//   for (auto& m : r.metrics) ...;          // kept even when r.error is set
//   if (r.error) report(*r.error);
//
//   auto queues = streamer->Stream(task_id);  // metrics gather in a bounded batch queue
//   while (auto batch = queues->metrics.Recv()) ...;   // all that arrived since the last take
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
#include "pkg/sync/batch_queue.h"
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

// The metrics a stream's reader has received and its consumer has not taken yet: a batch queue,
// so that what arrives while the consumer is busy (its publish running) joins one batch, which
// the consumer then takes whole. A full queue holds the reader back, and with it the plugin.
using MetricQueue = pkg::sync::BatchQueue<std::shared_ptr<metric::Metric>>;
// The bound of a stream's metric queue: a quarter of the plugin's collect context (4,096 metrics
// and 4 MiB). A batch taken from it is held while it is tagged and handed on, and a publish holds
// it again in its requests and in the publisher's own records, so the daemon holds a few times
// the bound per stream; a batch of 1,024 metrics already makes a publish's own cost small beside
// that of its metrics.
inline constexpr MetricQueue::Limits kStreamQueueLimits{.items = 1024, .bytes = size_t{1} << 20};

// What a metric of a stream is counted as against the queue's bound in bytes: an estimate of the
// memory it holds (its record, texts and, when it has its own, its tag table). A table several
// metrics share is counted with none of them.
inline size_t HeldBytes(const metric::Metric& m) {
  // A text longer than the in-place buffer of a string lives on the heap.
  auto heap = [](const std::string& s) { return s.size() > 15 ? s.capacity() + 1 : 0; };
  size_t n = sizeof(metric::Metric) + 2 * sizeof(std::shared_ptr<metric::Metric>);
  if (const auto& shared = m.SharedElements(); !shared.empty()) {
    n += shared.size() * sizeof(core::metric::NamespaceElement);
    for (const auto& e : shared) n += heap(e.Value_) + heap(e.Description_) + heap(e.Name_);
  } else {
    n += m.Namespace_.size() * sizeof(core::metric::NamespaceElement);
    for (const auto& e : m.Namespace_) n += heap(e.Value) + heap(e.Description) + heap(e.Name);
  }
  n += heap(m.Description_) + heap(m.Unit_);
  if (m.Data_.kind() == pkg::value::Value::Kind::kString) n += heap(m.Data_.AsString());
  if (m.Tags_.Owned()) {
    // A map node holds its two texts and three links.
    for (const auto& [k, v] : m.Tags_) n += 2 * sizeof(std::string) + 32 + heap(k) + heap(v);
  }
  return n;
}

// The three queues of a stream. The metrics of the plugin's responses join the metric queue in
// the order received; every warning batch is handed over as it comes. At the end the metric
// queue closes first (what it holds is still taken), then the error queue yields one value (none
// for the stream's normal end) and the other two close.
struct StreamQueues {
  MetricQueue metrics;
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
