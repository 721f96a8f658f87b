#include "control/v2/plugin/action/collect.h"

#include "control/v2/plugin/action/attach.h"
#include "pkg/chrono/chrono.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "zelk-plugin-lib/v2/internal/metrictree/tree.h"

namespace zelk::control::v2::plugin::action {

using core::plugin::PluginState;
using core::plugin::PluginType;
using std::chrono::nanoseconds;

namespace {

// How long a stream's error waits for a taker.
constexpr auto kStreamGrace = std::chrono::milliseconds(100);

bool RunningAndAttached(PluginState state, std::optional<TaskAttachmentStatus> status) {
  return state == PluginState::kRunning && status &&
         *status == TaskAttachmentStatus::TaskAttachmentStatusAttached;
}

// The error for a plugin that is not of `want`'s type.
Error WrongType(PluginType got) {
  return IsKnownType(got) ? ErrWrongPluginType() : ErrInvalidPluginType();
}

pkg::value::Value TagsValue(const core::metric::Tags& tags) {
  pkg::value::Map m;
  for (const auto& [k, v] : tags) m.emplace_back(pkg::value::Value(k), pkg::value::Value(v));
  return pkg::value::Value(std::move(m));
}

// The statistics of one failed run, and of one run that succeeded with `n` metrics and `w`
// warnings.
stats::Table FailedRunTable() {
  return {{stats::StatRequests, int64_t{1}},
          {stats::StatRequestsFailed, int64_t{1}},
          {stats::StatSuccessRate, int64_t{0}}};
}

stats::Table SucceededRunTable(pkg::timefmt::TimePoint started, nanoseconds execution, int64_t n,
                               int64_t w) {
  return {{stats::StatRequests, int64_t{1}},
          {stats::StatRequestsSucceeded, int64_t{1}},
          {stats::StatSuccessRate, int64_t{1}},
          {stats::StatProcessingTimeTotal, execution},
          {stats::StatProcessingTimeAverage, execution},
          {stats::StatProcessingTimeMaximum, execution},
          {stats::StatTotalMetrics, n},
          {stats::StatTotalWarnings, w},
          {stats::StatAvgMetrics, n},
          {stats::StatAvgWarnings, w},
          {stats::StatLastMeasurementTime, started},
          {stats::StatLastMeasurementDuration, execution},
          {stats::StatLastMeasurementMetrics, n},
          {stats::StatLastMeasurementWarnings, w}};
}

// Adds the collecting plugin's tag and the filters' tags to the metrics of one collect. Metrics
// that arrive sharing one table (or with none) and that no filter can change leave sharing one
// tagged table; a metric that owns its table is tagged in place.
class collectTagger {
 public:
  collectTagger(tagCache& tc, std::string_view plugin) : tc_(tc), plugin_(plugin) {}

  void Tag(metric::Metric& m) {
    const bool shared = !m.Tags_.Owned();
    if (shared && !tc_.MayUpdate()) {
      if (seen_ && m.Tags_.SharesWith(in_)) {
        m.Tags_ = out_;
        return;
      }
      in_ = m.Tags_;
    }
    auto& tags = m.Tags_.Mutable();
    tags.try_emplace(std::string(kCollectorPluginTag), plugin_);
    // A namespace shared with a plugin's record is built only for the filters that read it.
    if (tc_.MayUpdate()) tc_.UpdateTags(*m.HeldNamespace(), tags);
    if (shared && !tc_.MayUpdate()) {
      out_ = m.Tags_;
      seen_ = true;
    }
  }

 private:
  tagCache& tc_;
  std::string_view plugin_;
  // The latest shared table met and its tagged table.
  bool seen_ = false;
  metric::SharedTags in_;
  metric::SharedTags out_;
};

}  // namespace

core::metric::TagsByNamespace MergeTags(const core::metric::TagsByNamespace& global,
                                        const core::metric::TagsByNamespace& task) {
  core::metric::TagsByNamespace out = global;
  for (const auto& [filter, tags] : task) {
    auto& into = out[filter];
    for (const auto& [k, v] : tags) into[k] = v;
  }
  return out;
}

tagCache::tagCache(core::metric::TagsByNamespace tags, pkg::log::Entry logF)
    : tags_(std::move(tags)), logF_(std::move(logF)) {}

bool tagCache::MayUpdate() const {
  return !tags_.empty() || logF_.Enabled(pkg::log::Level::kTrace);
}

void tagCache::UpdateTags(const core::metric::Namespace& ns, core::metric::Tags& tags) {
  // Without filters there is nothing to add; remembering every namespace of a large collect would
  // only churn the cache.
  if (!MayUpdate()) return;
  const std::string key = ns.StringFull();
  if (auto it = cache_.find(key); it != cache_.end()) {
    for (const auto& [k, v] : it->second) tags[k] = v;
    if (logF_.Enabled(pkg::log::Level::kTrace)) {
      logF_.With("namespace", key)
          .With("filter", "")
          .With("tags", TagsValue(it->second))
          .Trace("Updating metric tags from cache");
    }
    return;
  }
  if (cacheQueue_.size() >= kTagCacheSize) {
    logF_.Trace("Cleaning cache");
    cache_.erase(cacheQueue_.front());
    cacheQueue_.pop_front();
  }
  cacheQueue_.push_back(key);
  auto& cached = cache_[key];
  for (const auto& [filter, filter_tags] : tags_) {
    auto match = plugin_lib::v2::internal::metrictree::MatchNsToFilter(key, filter);
    const bool trace = logF_.Enabled(pkg::log::Level::kTrace);
    if (match && *match) {
      if (trace) {
        logF_.With("namespace", key)
            .With("filter", filter)
            .With("tags", TagsValue(filter_tags))
            .Trace("Updating metric tags from new match");
      }
      for (const auto& [k, v] : filter_tags) {
        cached[k] = v;
        tags[k] = v;
      }
    } else if (trace) {
      logF_.With("namespace", key).With("filter", filter).Trace("No tag match");
    }
  }
}

// --- Collect ---

Collect::Collect(pkg::log::Entry logF, std::string taskID, core::metric::TagsByNamespace tags,
                 nanoseconds timeout)
    : logF_(std::move(logF)),
      taskID_(std::move(taskID)),
      tc_(std::move(tags), logF_),
      timeout_(timeout) {}

bool Collect::CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const {
  return RunningAndAttached(state, status);
}

Result<> Collect::Do(management::Plugin& p) {
  if (logF_.Enabled(pkg::log::Level::kInfo)) {
    PluginLogger(logF_, p, taskID_).Info("Collecting metrics for task");
  }
  if (p.Type() != PluginType::kCollector) return Fail(WrongType(p.Type()));
  auto client = p.Collector();
  if (!client) return Fail("plugin has no collector client");
  communication::CollectResult r = client->Collect(taskID_);
  const std::string name = p.Name();
  CoreMetrics out;
  out.reserve(r.metrics.size());
  {
    std::lock_guard lock(tcMu_);
    collectTagger tagger(tc_, name);
    for (auto& m : r.metrics) {
      if (!m) continue;
      tagger.Tag(*m);
      out.push_back(std::move(m));
    }
  }
  {
    std::lock_guard lock(mu_);
    mts_ = std::move(out);
    warnings_ = std::move(r.warnings);
  }
  if (r.error) return Fail(*r.error);
  return {};
}

stats::Table Collect::StatisticsTable(pkg::timefmt::TimePoint started, nanoseconds execution,
                                      const Result<>& result) {
  if (!result) return FailedRunTable();
  int64_t n = 0, w = 0;
  {
    std::lock_guard lock(mu_);
    n = static_cast<int64_t>(mts_.size());
    w = static_cast<int64_t>(warnings_.size());
  }
  return SucceededRunTable(started, execution, n, w);
}

CoreMetrics Collect::Metrics() const {
  std::lock_guard lock(mu_);
  return mts_;
}

CoreMetrics Collect::TakeMetrics() {
  std::lock_guard lock(mu_);
  return std::move(mts_);
}

communication::Warnings Collect::Warnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

// --- Publish ---

Publish::Publish(pkg::log::Entry logF, std::string taskID, CoreMetrics mts, nanoseconds timeout,
                 std::optional<pkg::sync::Context> until)
    : Publish(std::move(logF), std::move(taskID),
              std::make_shared<const CoreMetrics>(std::move(mts)), timeout, std::move(until),
              std::make_shared<Shared>()) {}

Publish::Publish(pkg::log::Entry logF, std::string taskID, std::shared_ptr<const CoreMetrics> mts,
                 nanoseconds timeout, std::optional<pkg::sync::Context> until,
                 std::shared_ptr<Shared> shared)
    : logF_(std::move(logF)),
      taskID_(std::move(taskID)),
      mts_(std::move(mts)),
      timeout_(until ? nanoseconds(-1) : timeout),
      until_(std::move(until)),
      shared_(std::move(shared)) {}

bool Publish::CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const {
  return RunningAndAttached(state, status);
}

Result<> Publish::Do(management::Plugin& p) {
  // One line per batch shipped: a matter for debugging, not for the daemon's usual log.
  if (logF_.Enabled(pkg::log::Level::kDebug)) {
    PluginLogger(logF_, p, taskID_)
        .With("metrics-count", static_cast<int64_t>(mts_->size()))
        .Debug("Publishing metrics for the task");
  }
  if (p.Type() != PluginType::kPublisher) return Fail(WrongType(p.Type()));
  auto client = p.Publisher();
  if (!client) return Fail("plugin has no publisher client");
  auto r = until_ ? client->PublishUntil(taskID_, *mts_, *until_) : client->Publish(taskID_, *mts_);
  if (!r) return Fail(r.error());
  {
    std::lock_guard lock(shared_->mu);
    shared_->warnings.insert(shared_->warnings.end(), r->begin(), r->end());
  }
  std::lock_guard lock(mu_);
  own_ = std::move(*r);
  return {};
}

stats::Table Publish::StatisticsTable(pkg::timefmt::TimePoint started, nanoseconds execution,
                                      const Result<>& result) {
  if (!result) return FailedRunTable();
  const auto n = static_cast<int64_t>(mts_->size());
  int64_t w = 0;
  {
    std::lock_guard lock(mu_);
    w = static_cast<int64_t>(own_.size());
  }
  return SucceededRunTable(started, execution, n, w);
}

std::shared_ptr<ActionOnPlugin> Publish::CloneState() const {
  return std::shared_ptr<Publish>(new Publish(logF_, taskID_, mts_, timeout_, until_, shared_));
}

communication::Warnings Publish::Warnings() const {
  std::lock_guard lock(shared_->mu);
  return shared_->warnings;
}

// --- Stream ---

Stream::Stream(pkg::log::Entry logF, std::string taskID, core::metric::TagsByNamespace tags,
               nanoseconds timeout, nanoseconds stats_period)
    : logF_(std::move(logF)),
      taskID_(std::move(taskID)),
      tc_(std::move(tags), logF_),
      timeout_(timeout),
      statsPeriod_(stats_period) {
  std::tie(ctx_, cancelFn_) = pkg::sync::WithCancel(pkg::sync::Context::Background());
}

Stream::~Stream() { cancelFn_(); }

bool Stream::CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const {
  return RunningAndAttached(state, status);
}

Result<> Stream::Do(management::Plugin& p) {
  PluginLogger(logF_, p, taskID_).Info("Streaming metrics for task");
  auto fail = [&](Error e) -> Result<> {
    // Nothing will ever come: the consumer sees closed queues and the statistics stop.
    cancelFn_();
    mtsCh_.Close();
    warningsCh_.Close();
    errsCh_.Close();
    return Fail(std::move(e));
  };
  if (p.Type() != PluginType::kStreamingCollector) return fail(WrongType(p.Type()));
  auto client = p.Streamer();
  if (!client) return fail(Error("plugin has no streamer client"));
  auto queues = client->Stream(taskID_);
  if (!queues) return fail(queues.error());
  auto self = shared_from_this();
  started_ = true;
  const std::string name = p.Name();
  pkg::recovery::GoDetached("streamMetrics", logF_,
                            [self, q = *queues, name] { self->ForwardMetrics(q, name); });
  pkg::recovery::GoDetached("streamWarnings", logF_,
                            [self, q = *queues] { self->ForwardWarnings(q); });
  pkg::recovery::GoDetached("streamErrors", logF_, [self, q = *queues] { self->ForwardErrors(q); });
  return {};
}

void Stream::Abandon() {
  cancelFn_();
  if (started_) return;
  mtsCh_.Close();
  warningsCh_.Close();
  errsCh_.Close();
}

void Stream::ForwardMetrics(communication::StreamQueues in, std::string plugin_name) {
  // Whether the plugin's metrics ended (the queue closed and every metric forwarded) rather than
  // the stream being ended from this side.
  bool drained = false;
  while (true) {
    // Everything the reader gathered while the consumer took the previous batch: one batch, so
    // one publish, however many responses it came in.
    std::optional<communication::Metrics> batch;
    if (pkg::sync::Select().RecvBatch(in.metrics, &batch).Done(ctx_).Run() != 0) break;
    if (!batch) {
      drained = true;
      break;
    }
    CoreMetrics out;
    out.reserve(batch->size());
    collectTagger tagger(tc_, plugin_name);
    for (auto& m : *batch) {
      if (!m) continue;
      tagger.Tag(*m);
      out.push_back(std::move(m));
    }
    const auto n = static_cast<int64_t>(out.size());
    // Counted before they are handed over, so that whoever has received them finds them counted.
    metricsCounter_.fetch_add(n);
    bool sent = false;
    pkg::sync::Select().Send(mtsCh_, std::move(out), &sent).Done(ctx_).Run();
    if (!sent) {
      metricsCounter_.fetch_sub(n);
      break;
    }
  }
  // Whatever ended the metrics (the plugin's end, a cancel, a consumer that left) ends the whole
  // stream. After the plugin's end, the stream's error, which comes after the metrics, is handed
  // over first; the queue closes only once it is, so that the consumer sees the error before the
  // end of the metrics.
  metricsDrained_.Close();
  if (!drained) cancelFn_();
  errorsDone_.Wait();
  cancelFn_();
  mtsCh_.Close();
}

void Stream::ForwardWarnings(communication::StreamQueues in) {
  while (true) {
    std::optional<communication::Warnings> batch;
    if (pkg::sync::Select().Recv(in.warnings, &batch).Done(ctx_).Run() != 0 || !batch) break;
    // Counted before it is handed over, so that whoever has received it finds it counted.
    warningsCounter_.fetch_add(1);
    bool sent = false;
    pkg::sync::Select().Send(warningsCh_, std::move(*batch), &sent).Done(ctx_).Run();
    if (!sent) {
      warningsCounter_.fetch_sub(1);
      break;
    }
  }
  errorsDone_.Wait();
  warningsCh_.Close();
}

void Stream::ForwardErrors(communication::StreamQueues in) {
  std::optional<std::optional<Error>> got;
  pkg::sync::Select().Recv(in.errors, &got).Done(ctx_).Run();
  if (got && *got) {
    // The metrics the plugin sent before its error reach the consumer first.
    pkg::sync::Select().Closed(metricsDrained_).Done(ctx_).Run();
    bool sent = false;
    pkg::sync::Select().Send(errsCh_, **got, &sent).After(kStreamGrace).Run();
    if (!sent) logF_.WithError(**got).Error("Couldn't write error to channel");
  }
  cancelFn_();
  // The action has ended: so does its call to the plugin, whose reader would otherwise wait for
  // ever to hand over a batch nobody takes, and keep the plugin streaming.
  if (in.cancel) in.cancel();
  errsCh_.Close();
  errorsDone_.Close();
}

stats::Table Stream::StatisticsTable(pkg::timefmt::TimePoint, nanoseconds, const Result<>&) {
  const int64_t metrics = metricsCounter_.exchange(0);
  const int64_t warnings = warningsCounter_.exchange(0);
  const auto since = pkg::chrono::Now().time_since_epoch() - nanoseconds(start_ns_.load());
  return {{stats::StatTotalMetrics, metrics},
          {stats::StatLastMeasurementMetrics, metrics},
          {stats::StatTotalWarnings, warnings},
          {stats::StatLastMeasurementDuration, nanoseconds(since)}};
}

void Stream::UpdateStatistics(std::function<void()> apply) {
  start_ns_.store(pkg::chrono::Now().time_since_epoch().count());
  metricsCounter_.store(0);
  warningsCounter_.store(0);
  auto ctx = ctx_;
  const auto period = statsPeriod_;
  pkg::recovery::GoDetached("streamStatistics", logF_, [ctx, period, apply = std::move(apply)] {
    while (!ctx.WaitFor(period)) apply();
  });
}

std::shared_ptr<Collect> NewCollect(pkg::log::Entry logF, std::string taskID,
                                    const core::metric::TagsByNamespace& global_tags,
                                    const core::metric::TagsByNamespace& task_tags,
                                    nanoseconds timeout) {
  return std::make_shared<Collect>(logF.With("action", "collect"), std::move(taskID),
                                   MergeTags(global_tags, task_tags), timeout);
}

std::shared_ptr<Stream> NewStream(pkg::log::Entry logF, std::string taskID,
                                  const core::metric::TagsByNamespace& global_tags,
                                  const core::metric::TagsByNamespace& task_tags,
                                  nanoseconds timeout, nanoseconds stats_period) {
  return std::make_shared<Stream>(logF.With("action", "stream"), std::move(taskID),
                                  MergeTags(global_tags, task_tags), timeout, stats_period);
}

std::shared_ptr<Publish> NewPublish(pkg::log::Entry logF, std::string taskID, CoreMetrics mts,
                                    nanoseconds timeout, std::optional<pkg::sync::Context> until) {
  return std::make_shared<Publish>(std::move(logF), std::move(taskID), std::move(mts), timeout,
                                   std::move(until));
}

}  // namespace zelk::control::v2::plugin::action
