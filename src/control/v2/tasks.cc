// The task operations of the plugins controller: each builds one action, has the registry run
// it on the instances that serve the task and turns the registry's errors into the result, a log
// entry and one event error message.
#include "control/v2/control.h"
#include "control/v2/plugin/action/attach.h"
#include "control/v2/plugin/action/collect.h"
#include "control/v2/plugin/action/lifecycle.h"
#include "core/events/error/messages.h"
#include "pkg/chrono/chrono.h"
#include "pkg/recovery/recovery.h"

namespace zelk::control::v2 {

using core::plugin::PluginType;
namespace action = plugin::action;
using std::chrono::seconds;

namespace {

pkg::value::Value ErrorList(const std::vector<Error>& errs) {
  pkg::value::List list;
  for (const auto& e : errs) list.emplace_back(e);
  return pkg::value::Value(std::move(list));
}

pkg::value::Value WarningValue(const action::Warning& w) {
  return pkg::value::Value(pkg::value::Record{
      "Warning",
      {{"Message", pkg::value::Value(w.Message)},
       {"Timestamp", pkg::value::Value(pkg::timefmt::FormatRFC3339Nano(w.Timestamp))}}});
}

// The registry's answer for a task that no instance serves.
bool NoneServes(const std::vector<Error>& errs) {
  return errs.size() == 1 && errs[0].Text() == registry::ErrNoPluginsMatched().Text();
}

core::serror::ZelkErrors ToZelkErrors(const std::vector<Error>& errs) {
  core::serror::ZelkErrors out;
  for (const auto& e : errs) out.push_back(core::serror::New(e));
  return out;
}

}  // namespace

void pluginControl::PublishFailure(std::string_view word, const std::string& task_id,
                                   const std::vector<Error>& errs) const {
  auto msgs = core::events::error::FromErrors(errs);
  msgs.WithTaskID(task_id)
      .WithSeverity(core::events::error::Severity::kError)
      .WithTimestamp(pkg::chrono::Now());
  Events()->Publish(fmt::format("{}.{}", kActOnPluginsTopic, word), msgs);
}

std::shared_ptr<action::ActionOnPlugin> pluginControl::NewAttach(
    const pkg::log::Entry& lg, const std::string& task_id,
    const scheduler::plugin::RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
    const scheduler::plugin::ConfigTree& config_tree) {
  return std::make_shared<action::Attach>(lg, task_id, config_tree, plugins, requested,
                                          config_->Plugins(1), config_->Plugins(2), seconds(15));
}

core::serror::ZelkErrors pluginControl::RunAttachment(const std::string& task_id,
                                                      std::shared_ptr<action::ActionOnPlugin> a,
                                                      const std::vector<PluginType>& types,
                                                      std::string_view word,
                                                      std::string_view failure,
                                                      bool none_is_failure) {
  auto errs = pluginsRegistry_->ActOnPlugins(task_id, std::move(a), types);
  if (errs.empty()) return {};
  if (!none_is_failure && NoneServes(errs)) {
    lg_.With("task-id", task_id).Debug("No plugin serves the task");
    return ToZelkErrors(errs);
  }
  PublishFailure(word, task_id, errs);
  lg_.With("task-id", task_id).With("errors", ErrorList(errs)).Error(failure);
  return ToZelkErrors(errs);
}

core::serror::ZelkErrors pluginControl::AttachPlugins(
    const std::string& task_id, const scheduler::plugin::RequestedMetrics& requested,
    const core::SubscribedPlugins& plugins, const scheduler::plugin::ConfigTree& config_tree) {
  auto lg = lg_.With("_function", "AttachPlugins").With("task-id", task_id);
  lg.Info("Attaching plugins needed for the task");
  return RunAttachment(task_id, NewAttach(lg, task_id, requested, plugins, config_tree), {}, "load",
                       "Failures while attaching plugins");
}

core::serror::ZelkErrors pluginControl::DetachPlugins(const std::string& task_id) {
  auto lg = lg_.With("_function", "DetachPlugins").With("task-id", task_id);
  lg.Info("Detaching plugins previously needed for the task");
  // Detaches of one task run one after the other: a stop's and the daemon's own at its end may
  // come at once, and the later one then finds the task detached instead of tripping over a
  // detach in progress.
  std::shared_ptr<std::mutex> one;
  {
    std::lock_guard lock(mu_);
    auto& slot = detaching_[task_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    one = slot;
  }
  std::lock_guard detaching(*one);
  struct Forget {
    pluginControl& c;
    const std::string& id;
    const std::shared_ptr<std::mutex>& one;
    ~Forget() {
      std::lock_guard lock(c.mu_);
      // References are only taken under mu_: the map's and ours alone mean nobody waits.
      if (auto it = c.detaching_.find(id);
          it != c.detaching_.end() && it->second == one && one.use_count() == 2) {
        c.detaching_.erase(it);
      }
    }
  } forget{*this, task_id, one};
  // A detached task streams no more, and its publishes that wait end.
  std::vector<std::shared_ptr<action::Stream>> open;
  std::optional<streamingTask> streaming;
  {
    std::lock_guard lock(mu_);
    auto [from, to] = streams_.equal_range(task_id);
    for (auto it = from; it != to; ++it) {
      if (auto s = it->second.lock()) open.push_back(std::move(s));
    }
    streams_.erase(task_id);
    if (auto it = streamingTasks_.find(task_id); it != streamingTasks_.end()) {
      streaming = std::move(it->second);
      streamingTasks_.erase(it);
    }
  }
  for (auto& s : open) s->Cancel();
  if (streaming) streaming->cancel();
  // A task no instance serves any more (detached by an earlier stop, or never attached) has
  // nothing to detach: no failure, though the caller still tells it by the registry's error.
  return RunAttachment(task_id, action::NewDetach(lg, task_id, seconds(15)), {}, "unload",
                       "Failures while detaching plugins", /*none_is_failure=*/false);
}

core::serror::ZelkErrors pluginControl::ReattachPlugins(
    const std::string& task_id, const scheduler::plugin::RequestedMetrics& requested,
    const core::SubscribedPlugins& plugins, const scheduler::plugin::ConfigTree& config_tree,
    const std::vector<PluginType>& types) {
  auto lg = lg_.With("_function", "ReattachPlugins").With("task-id", task_id);
  lg.Info("Reattaching plugin");
  auto reattach =
      action::NewReattach(lg, task_id, NewAttach(lg, task_id, requested, plugins, config_tree),
                          action::NewDetach(lg, task_id, seconds(15)));
  return RunAttachment(task_id, std::move(reattach), types, "reload",
                       "Failures while reattaching plugins");
}

scheduler::plugin::MetricsAndErrors pluginControl::CollectMetrics(
    const std::string& task_id, const core::metric::TagsByNamespace& tags) {
  auto lg = lg_.With("_function", "CollectMetrics");
  auto collect = action::NewCollect(lg, task_id, config_->Tags, tags, seconds(50));
  auto errs = pluginsRegistry_->ActOnPlugins(task_id, collect, {PluginType::kCollector});
  // Every run finished and counted its metrics unless there were errors (a time-out leaves a run
  // going on): only then are the metrics free to move.
  scheduler::plugin::MetricsAndErrors out{
      errs.empty() ? collect->TakeMetrics() : collect->Metrics(), errs};
  if (!errs.empty()) {
    PublishFailure("collect", task_id, errs);
    lg.With("task-id", task_id)
        .With("errors", ErrorList(errs))
        .Error("Failures while collecting metrics");
    return out;
  }
  for (const auto& w : collect->Warnings()) {
    auto msgs = core::events::error::FromStrings({w.Message});
    msgs.WithTaskID(task_id)
        .WithSeverity(core::events::error::Severity::kWarning)
        .WithTimestamp(w.Timestamp);
    Events()->Publish(fmt::format("{}.collect", kActOnPluginsTopic), msgs);
    lg.With("task-id", task_id)
        .With("warning", WarningValue(w))
        .Warn("Minor failure while collecting metrics");
  }
  return out;
}

scheduler::plugin::MetricsStream pluginControl::StreamMetrics(
    const std::string& task_id, const core::metric::TagsByNamespace& tags, std::chrono::nanoseconds,
    int64_t) {
  auto lg = lg_.With("_function", "StreamMetrics");
  auto stream = action::NewStream(lg, task_id, config_->Tags, tags, std::chrono::nanoseconds(-1),
                                  options_.stream_stats_period);
  auto errs = pluginsRegistry_->ActOnPlugins(task_id, stream, {PluginType::kStreamingCollector});
  if (!errs.empty()) {
    // Nothing streams: the consumer finds the queues closed.
    stream->Abandon();
    PublishFailure("stream", task_id, errs);
    lg.With("task-id", task_id)
        .With("errors", ErrorList(errs))
        .Error("Failures while streaming metrics");
    return {stream->MetricsCh(), stream->ErrorsCh(), errs};
  }
  {
    std::lock_guard lock(mu_);
    // Streams that ended are forgotten as new ones come: a task whose stream restarts keeps
    // only what still runs.
    std::erase_if(streams_, [](const auto& entry) { return entry.second.expired(); });
    streams_.emplace(task_id, stream);
    if (!streamingTasks_.contains(task_id)) {
      auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
      streamingTasks_.emplace(task_id, streamingTask{std::move(ctx), std::move(cancel)});
    }
  }
  auto events = Events();
  pkg::recovery::GoDetached("streamWarnings", lg, [stream, events, task_id, lg] {
    while (auto batch = stream->WarningsCh().Recv()) {
      for (const auto& w : *batch) {
        auto msgs = core::events::error::FromStrings({w.Message});
        msgs.WithTaskID(task_id)
            .WithSeverity(core::events::error::Severity::kWarning)
            .WithTimestamp(w.Timestamp);
        events->Publish(fmt::format("{}.collect", kActOnPluginsTopic), msgs);
        lg.With("task-id", task_id)
            .With("warnings", WarningValue(w))
            .Warn("Minor failure while streaming metrics");
      }
    }
  });
  std::weak_ptr<action::Stream> weak = stream;
  return {stream->MetricsCh(), stream->ErrorsCh(), {}, [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

scheduler::plugin::MetricsAndErrors pluginControl::ProcessMetrics(
    const scheduler::plugin::Metrics& metrics, const core::ctypes::ConfigTable&, const std::string&,
    const std::string&, const pkg::semverutil::Version&) {
  return {metrics, {}};
}

std::vector<Error> pluginControl::PublishMetrics(const scheduler::plugin::Metrics& metrics,
                                                 const core::ctypes::ConfigTable&,
                                                 const std::string& task_id,
                                                 const std::string& plugin_name,
                                                 const pkg::semverutil::Version& plugin_version) {
  auto lg = lg_.With("_function", "PublishMetrics");
  // A streaming task's batch waits for a publisher that is slow or waiting for its receiver: its
  // collector is held back meanwhile, and a time limit would only drop the batch. Every other
  // publish keeps the limit that guards against a plugin that hangs.
  std::optional<pkg::sync::Context> until;
  {
    std::lock_guard lock(mu_);
    if (auto it = streamingTasks_.find(task_id); it != streamingTasks_.end()) {
      until = it->second.ctx;
    }
  }
  auto publish = action::NewPublish(lg, task_id, metrics, seconds(50), std::move(until));
  // The scheduler publishes once per publish node: each call goes to that node's publisher
  // alone, or a task with N publishers would hand every batch N times to each.
  auto errs = pluginsRegistry_->ActOnPlugins(
      task_id, publish, {PluginType::kPublisher},
      registry::Requested{plugin_name, RequestedVersion(plugin_version)});
  if (errs.empty()) return {};
  PublishFailure("publish", task_id, errs);
  lg.With("task-id", task_id)
      .With("errors", ErrorList(errs))
      .Error("Failures while publishing metrics");
  return errs;
}

Result<std::shared_ptr<const core::TaskDetails>> pluginControl::GetTaskDetails(
    const std::string& task_id) {
  auto lg = lg_.With("_function", "GetTaskDetails").With("task-id", task_id);
  lg.Info("Fetching detailed task information from plugins");
  // No instance serving the task is no failure here: REST asks about every task, those of
  // plugin control v1 and stopped ones included, and such a task simply has no plugin details.
  bool served = true;
  auto info = std::make_shared<action::Info>(task_id);
  if (auto errs = pluginsRegistry_->ActOnPlugins(task_id, info); NoneServes(errs)) {
    served = false;
  } else if (!errs.empty()) {
    lg.With("error", ErrorList(errs)).Error("There were errors while reading task information");
  }
  auto [history, herrs] = pluginsRegistry_->ActionsHistory(task_id, "");
  if (!herrs.empty() && !NoneServes(herrs)) {
    lg.With("error", ErrorList(herrs)).Error("There were errors while reading task history");
  }
  auto [statistics, serr] = pluginsRegistry_->TaskStatistics(task_id);
  if (serr && !NoneServes({*serr})) {
    lg.WithError(*serr).Error("Can't read tasks statistics from plugin registry");
  }
  if (!served) lg.Debug("No plugin serves the task");
  auto detail = std::make_shared<core::TaskDetail>();
  detail->TaskInfo = core::ToTaskInfo(statistics, info->InfoTable());
  detail->PluginHistory = history;
  return std::shared_ptr<const core::TaskDetails>(detail);
}

}  // namespace zelk::control::v2
