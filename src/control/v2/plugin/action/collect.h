// The actions that move metrics through an instance for an attached task: Collect ("collect")
// asks a collector for one collection, Stream ("stream") opens a streaming collector's stream and
// forwards its batches until it ends, Publish ("publish") hands a batch to a publisher. Collected
// and streamed metrics get the tag "collector_plugin" (the plugin's name, unless set) and the
// tags of every tag filter their namespace matches, looked up once per namespace through a
// bounded cache.
//
//   auto collect = NewCollect(lg, "t1", config.Tags, task_tags, 50s);
//   auto errs = registry.ActOnPlugins("t1", collect, {PluginType::kCollector});
//   auto metrics = AsCollect(*collect).Metrics();   // also what arrived before a failure
//
//   auto stream = NewStream(lg, "t1", config.Tags, task_tags, -1ns);
//   registry.ActOnPlugins("t1", stream, {PluginType::kStreamingCollector});
//   while (auto batch = stream->MetricsCh().Recv()) ...;   // until the stream ends
//
// Results are guarded: the module may read them while a run that outlived the registry's
// time-out still goes on; only finished runs count.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/v2/plugin/action/action.h"
#include "control/v2/plugin/communication/communication.h"
#include "core/metric/namespace.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"

namespace zelk::control::v2::plugin::action {

using communication::CoreMetrics;
using communication::Warning;
using communication::Warnings;

// The tag the name of the collecting plugin goes under.
inline constexpr std::string_view kCollectorPluginTag = "collector_plugin";
// How many namespaces a tag cache remembers.
inline constexpr size_t kTagCacheSize = 1000;

// Global tags first, then the task's, filter by filter; a task's value wins for a key in both.
core::metric::TagsByNamespace MergeTags(const core::metric::TagsByNamespace& global,
                                        const core::metric::TagsByNamespace& task);

// The tags that apply to each namespace, worked out once per namespace.
class tagCache {
 public:
  tagCache(core::metric::TagsByNamespace tags, pkg::log::Entry logF);

  // Copies the tags of every filter the metric's full namespace matches into `tags`.
  void UpdateTags(const core::metric::Namespace& ns, core::metric::Tags& tags);
  // Whether UpdateTags may change or log anything: false without filters (and no trace log).
  bool MayUpdate() const;
  size_t Size() const { return cache_.size(); }

 private:
  core::metric::TagsByNamespace tags_;
  std::map<std::string, core::metric::Tags, std::less<>> cache_;
  std::deque<std::string> cacheQueue_;
  pkg::log::Entry logF_;
};

class Collect final : public ActionOnPlugin, public StatisticsProvider {
 public:
  Collect(pkg::log::Entry logF, std::string taskID, core::metric::TagsByNamespace tags,
          std::chrono::nanoseconds timeout);

  bool CanBeDoneWhen(core::plugin::PluginState state,
                     std::optional<TaskAttachmentStatus> status) const override;
  Result<> Do(management::Plugin& p) override;
  std::string Name() const override { return "collect"; }
  std::string TaskID() const override { return taskID_; }
  std::chrono::nanoseconds Timeout() const override { return timeout_; }
  stats::Table StatisticsTable(pkg::timefmt::TimePoint started, std::chrono::nanoseconds execution,
                               const Result<>& result) override;

  // The collected metrics in the plugin's order, tagged.
  CoreMetrics Metrics() const;
  // The same, moved out: for the caller that has seen every run finish, and reads them once.
  CoreMetrics TakeMetrics();
  communication::Warnings Warnings() const;

 private:
  pkg::log::Entry logF_;
  std::string taskID_;
  std::mutex tcMu_;  // the cache is used by one Do at a time
  tagCache tc_;
  std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  CoreMetrics mts_;
  communication::Warnings warnings_;
};

class Publish final : public ActionOnPlugin,
                      public StatisticsProvider,
                      public CloneableActionState {
 public:
  // With `until`, the publish has no time limit (Timeout is negative) and ends when `until` ends.
  Publish(pkg::log::Entry logF, std::string taskID, CoreMetrics mts,
          std::chrono::nanoseconds timeout, std::optional<pkg::sync::Context> until = std::nullopt);

  bool CanBeDoneWhen(core::plugin::PluginState state,
                     std::optional<TaskAttachmentStatus> status) const override;
  Result<> Do(management::Plugin& p) override;
  std::string Name() const override { return "publish"; }
  std::string TaskID() const override { return taskID_; }
  std::chrono::nanoseconds Timeout() const override { return timeout_; }
  stats::Table StatisticsTable(pkg::timefmt::TimePoint started, std::chrono::nanoseconds execution,
                               const Result<>& result) override;
  // Each publisher instance runs on its own copy, so its statistics count its own warnings;
  // the copies report their warnings to the action they were made from.
  std::shared_ptr<ActionOnPlugin> CloneState() const override;

  // The warnings of every finished run, in the order the runs finished.
  communication::Warnings Warnings() const;

 private:
  struct Shared {
    std::mutex mu;
    communication::Warnings warnings;
  };
  Publish(pkg::log::Entry logF, std::string taskID, std::shared_ptr<const CoreMetrics> mts,
          std::chrono::nanoseconds timeout, std::optional<pkg::sync::Context> until,
          std::shared_ptr<Shared> shared);

  pkg::log::Entry logF_;
  std::string taskID_;
  // One batch, shared by the copies for each instance.
  std::shared_ptr<const CoreMetrics> mts_;
  std::chrono::nanoseconds timeout_;
  std::optional<pkg::sync::Context> until_;
  std::shared_ptr<Shared> shared_;
  std::mutex mu_;
  communication::Warnings own_;  // this copy's last run
};

class Stream final : public ActionOnPlugin,
                     public StatisticsProvider,
                     public StatisticsUpdater,
                     public std::enable_shared_from_this<Stream> {
 public:
  // `stats_period`: how often the running stream applies its statistics (10 s in the daemon).
  Stream(pkg::log::Entry logF, std::string taskID, core::metric::TagsByNamespace tags,
         std::chrono::nanoseconds timeout,
         std::chrono::nanoseconds stats_period = std::chrono::seconds(10));
  ~Stream() override;

  bool CanBeDoneWhen(core::plugin::PluginState state,
                     std::optional<TaskAttachmentStatus> status) const override;
  // Starts the stream and its three forwarders and returns. A failure closes the queues and ends
  // the stream's context at once.
  Result<> Do(management::Plugin& p) override;
  std::string Name() const override { return "stream"; }
  std::string TaskID() const override { return taskID_; }
  std::chrono::nanoseconds Timeout() const override { return timeout_; }
  // The counts since the previous table; making the table resets them.
  stats::Table StatisticsTable(pkg::timefmt::TimePoint started, std::chrono::nanoseconds execution,
                               const Result<>& result) override;
  // Applies `apply` every stats period while the stream lasts.
  void UpdateStatistics(std::function<void()> apply) override;

  // Hand-over queues (no room): a batch waits until the consumer takes it or the stream ends.
  pkg::sync::Channel<CoreMetrics> MetricsCh() const { return mtsCh_; }
  pkg::sync::Channel<communication::Warnings> WarningsCh() const { return warningsCh_; }
  pkg::sync::Channel<Error> ErrorsCh() const { return errsCh_; }
  // Ends the stream: the forwarders stop and the queues close.
  void Cancel() { cancelFn_(); }
  // Ends a stream that may never have started (the registry ran no Do): the queues are closed
  // here when no forwarder will close them.
  void Abandon();
  const pkg::sync::Context& Ctx() const { return ctx_; }

 private:
  void ForwardMetrics(communication::StreamQueues in, std::string plugin_name);
  void ForwardWarnings(communication::StreamQueues in);
  void ForwardErrors(communication::StreamQueues in);

  pkg::log::Entry logF_;
  std::string taskID_;
  tagCache tc_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds statsPeriod_;
  pkg::sync::Channel<CoreMetrics> mtsCh_{0};
  pkg::sync::Channel<communication::Warnings> warningsCh_{0};
  pkg::sync::Channel<Error> errsCh_{0};
  pkg::sync::Context ctx_;
  pkg::sync::CancelFunc cancelFn_;
  // Closed once the error forwarder has handed over the stream's error (or given up on it).
  pkg::sync::Signal errorsDone_;
  std::atomic<bool> started_{false};
  std::atomic<int64_t> start_ns_{0};
  std::atomic<int64_t> metricsCounter_{0};
  std::atomic<int64_t> warningsCounter_{0};
};

std::shared_ptr<Collect> NewCollect(pkg::log::Entry logF, std::string taskID,
                                    const core::metric::TagsByNamespace& global_tags,
                                    const core::metric::TagsByNamespace& task_tags,
                                    std::chrono::nanoseconds timeout);
std::shared_ptr<Stream> NewStream(pkg::log::Entry logF, std::string taskID,
                                  const core::metric::TagsByNamespace& global_tags,
                                  const core::metric::TagsByNamespace& task_tags,
                                  std::chrono::nanoseconds timeout,
                                  std::chrono::nanoseconds stats_period = std::chrono::seconds(10));
// With `until`: a publish without a time limit that ends when `until` ends.
std::shared_ptr<Publish> NewPublish(pkg::log::Entry logF, std::string taskID, CoreMetrics mts,
                                    std::chrono::nanoseconds timeout,
                                    std::optional<pkg::sync::Context> until = std::nullopt);

}  // namespace zelk::control::v2::plugin::action
