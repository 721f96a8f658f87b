// The calls of a version-1 task's firings: collect from every collector of the task in parallel,
// open the stream of its streaming collector, and hand metrics to a processor or a publisher.
// What the task subscribed to comes from its subscription group; the instance is chosen by the
// registry of running instances; tags are added on the way back.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "control/v1/control.h"
#include "control/v1/control_util.h"
#include "control/v1/plugin/available_plugins.h"
#include "control/v1/plugin/response.h"
#include "core/plugin/types.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

namespace {

using MetricList = scheduler::plugin::Metrics;
using core::plugin::PluginType;
using scheduler::plugin::MetricsAndErrors;
using scheduler::plugin::MetricsStream;

constexpr std::string_view kOneStreamingPlugin = "Only 1 streaming collecting plugin per task";
constexpr std::string_view kNoResult = "the collect ended without a result";

// Ties an error to the collector it came from, since errors of several collectors can end up in
// one list. With key "k" and the text "timeout" the result reads: in: 'k', err: 'timeout'.
Error InPlugin(std::string_view key, const Error& err) {
  return Errorf("in: '{}', err: '{}'", key, err.Text());
}

void LogTags(const pkg::log::Entry& log, std::string_view message,
             const core::metric::TagsByNamespace& tags) {
  // Leaving early spares the walk over every namespace and tag on each firing when debug output is
  // off.
  if (!log.Enabled(pkg::log::Level::kDebug)) return;
  for (const auto& [ns, kv] : tags) {
    for (const auto& [k, v] : kv) {
      log.With("ns", ns).With("tag-key", k).With("tag-val", v).Debug(message);
    }
  }
}

// Null entries are skipped, so the result can be shorter than the input. A list holding nothing
// but nulls comes out empty and therefore doesn't count as a failure in the callers' checks.
std::vector<Error> AsErrors(const core::serror::ZelkErrors& errs) {
  std::vector<Error> out;
  out.reserve(errs.size());
  for (const auto& e : errs) {
    if (e) out.push_back(e->AsError());
  }
  return out;
}

bool DebugOn() { return pkg::log::Default()->Enabled(pkg::log::Level::kDebug); }

}  // namespace

// Either all collectors of the task succeed and their metrics come back together, or the caller
// gets errors and no metrics at all. Errors already stored in the subscription group count too:
// they are put in the list first, and the collects still run before the list is judged.
MetricsAndErrors pluginControl::CollectMetrics(const std::string& task_id,
                                               const core::metric::TagsByNamespace& tags) {
  const auto log =
      ControlLog().With("_block", "CollectMetrics").With("subscription-group-id", task_id);
  if (!started_.load()) return {.metrics = {}, .errors = {Error(std::string(kErrNotStarted))}};
  auto state = subscriptionGroups_->Get(task_id);
  if (!state) {
    log.Error(state.error().Text());
    return {.metrics = {}, .errors = {state.error()}};
  }
  std::vector<Error> errors = AsErrors(state->errors);
  LogTags(log, "Tags in CollectMetrics", tags);

  const bool debug = log.Enabled(pkg::log::Level::kDebug);
  // This shared pointer is held until the function returns, so the registry outlives the threads
  // below, which reach it by reference.
  const std::shared_ptr<plugin::availablePlugins> registry = pluginRunner_->AvailablePlugins();

  // One collect per plugin key, all at once: every key but the first on a thread of its own, the
  // first on the caller's, each tagging what it got. A task of one collector starts no thread.
  using Entry = std::decay_t<decltype(*state->metrics.begin())>;
  const auto collect = [&](const Entry& item) -> Result<MetricList> {
    const auto& [key, entry] = item;
    const auto start = std::chrono::steady_clock::now();
    // Starting out as a failure covers the crash case: if the call never assigns a result, this
    // text is what gets reported under the plugin's key.
    Result<MetricList> got = Fail(std::string(kNoResult));
    // A crash of the call is logged and ends as a failed collect.
    pkg::recovery::Set(log, "collectMetrics",
                       [&] { got = registry->collectMetrics(key, entry->Metrics(), task_id); });
    if (log.Enabled(pkg::log::Level::kDebug)) {
      log.With("error", got ? std::string() : pkg::stringutils::SanitizeError(got.error()).Text())
          .Debug("Collected metrics: " +
                 pkg::value::SprintSharp(got ? DescribeMetrics(*got) : pkg::value::Value()));
    }
    if (debug) logTiming(key, "CollectMetrics", start);
    if (!got) return Fail(InPlugin(key, got.error()));
    // The flag is set as the last step inside the guarded block. If tagging breaks off halfway, it
    // stays false and the batch is reported as failed instead of being returned with part of its
    // tags.
    bool tagged = false;
    pkg::recovery::Set(log, "collectMetrics", [&] {
      pluginManager_->AddStandardAndWorkflowTagsToAll(*got, &tags);
      tagged = true;
    });
    if (!tagged) return Fail(InPlugin(key, Error(std::string(kNoResult))));
    return got;
  };

  // Gives each map entry an index that matches its slot in the results. The pointers lead into the
  // group's map held in state, which must not be changed until the threads have joined.
  // Configuration is merged in this loop, before any thread starts, so each collect sees metrics
  // that are already complete.
  std::vector<const Entry*> items;
  items.reserve(state->metrics.size());
  for (const auto& item : state->metrics) {
    const auto& [key, entry] = item;
    const auto& p = entry->Plugin();
    std::shared_ptr<core::cdata::ConfigDataNode> plugin_config;
    for (const auto& mt : entry->Metrics()) {
      if (debug) {
        log.With("plugin", key)
            .Debug("Will request collecting metric: " +
                   pkg::value::SprintSharp(DescribeMetric(*mt)));
      }
      if (auto node = mt->Config()) {
        // Looked up at the first metric that carries a configuration and then reused for the rest
        // of this entry. A collector whose metrics have none never triggers the lookup.
        if (!plugin_config)
          plugin_config = pluginConfigNode(PluginType::kCollector, p->Name(), p->Version());
        node->ReverseMergeInPlace(*plugin_config);
      }
    }
    items.push_back(&item);
  }

  // The list has its full size before any thread starts. Each thread writes just its own slot, so
  // no lock is needed, but growing the vector while they run would invalidate the slots. A slot
  // that never gets written keeps its failure and is counted as an error.
  std::vector<Result<MetricList>> results(items.size(), Fail(std::string(kNoResult)));
  {
    // Declared inside its own block so that the join happens at the closing brace, before the
    // results are read. The threads use locals of this function by reference and must not outlive
    // it.
    std::vector<std::jthread> threads;
    threads.reserve(items.size());
    // The index is captured by value because the loop goes on changing it while the threads run.
    // With three collectors, indexes 1 and 2 get threads and index 0 is left to the caller.
    for (size_t i = 1; i < items.size(); ++i) {
      threads.push_back(
          pkg::recovery::Go("collectMetrics", log, [&, i] { results[i] = collect(*items[i]); }));
    }
    // Must come after the loop that starts the threads; placed before it, the first collect would
    // delay the others. The check covers a task without collectors, where there is no slot 0.
    if (!items.empty()) results[0] = collect(*items[0]);
  }  // joins

  // Errors are gathered in slot order, so their order doesn't depend on which collect finished
  // first.
  for (auto& r : results) {
    if (!r) errors.push_back(std::move(r.error()));
  }
  // One failure among three collectors discards the two good batches as well. Past this line every
  // result holds a value, which the unchecked dereferences below rely on.
  if (!errors.empty()) return {.metrics = {}, .errors = std::move(errors)};
  // A single batch is handed over whole, without building a second list.
  if (results.size() == 1) return {.metrics = std::move(*results[0]), .errors = {}};
  // Summing first allows one allocation: batches of 2, 5 and 1 metrics reserve 8 places. With no
  // collectors the total is 0 and an empty list without errors is returned.
  size_t total = 0;
  for (const auto& r : results) total += r->size();
  MetricList collected;
  collected.reserve(total);
  for (auto& r : results) {
    collected.insert(collected.end(), std::make_move_iterator(r->begin()),
                     std::make_move_iterator(r->end()));
  }
  return {.metrics = std::move(collected), .errors = {}};
}

// Returns as soon as the stream is open. Problems up to that point are placed in setup_errors;
// later ones arrive through the errors channel, while two detached threads forward what the plugin
// sends.
MetricsStream pluginControl::StreamMetrics(const std::string& task_id,
                                           const core::metric::TagsByNamespace& tags,
                                           std::chrono::nanoseconds max_collect_duration,
                                           int64_t max_metrics_buffer) {
  const auto log =
      ControlLog().With("_block", "CollectMetrics").With("subscription-group-id", task_id);
  MetricsStream out;
  if (!started_.load()) {
    out.setup_errors = {Error(std::string(kErrNotStarted))};
    return out;
  }
  auto state = subscriptionGroups_->Get(task_id);
  if (!state) {
    log.Error(state.error().Text());
    out.setup_errors = {state.error()};
    return out;
  }
  std::vector<Error> errors = AsErrors(state->errors);
  LogTags(log, "Tags in StreamMetrics", tags);
  // Checked before anything is opened, so a task with two streaming collectors is refused without
  // contacting either of them.
  if (state->metrics.size() > 1) {
    errors.emplace_back(std::string(kOneStreamingPlugin));
    out.setup_errors = std::move(errors);
    return out;
  }
  pkg::sync::Channel<MetricList> metrics_out(0);
  pkg::sync::Channel<Error> errors_out(1);
  if (state->metrics.empty()) {
    // Nothing feeds the stream: it ends at once rather than never.
    metrics_out.Close();
    errors_out.Close();
    out.metrics = metrics_out;
    out.errors = errors_out;
    return out;
  }

  // Safe to dereference because the empty case has returned above. Both names refer into the local
  // state, which is why the forwarders below take their own copy of the key.
  const auto& [key, entry] = *state->metrics.begin();
  const auto& p = entry->Plugin();
  if (log.Enabled(pkg::log::Level::kDebug)) {
    log.With("plugin", key)
        .Debug("Will request streaming metrics: " +
               pkg::value::SprintSharp(DescribeMetrics(entry->Metrics())));
  }
  // The merge has to precede the call that opens the stream, since that call is given these same
  // metrics.
  for (const auto& mt : entry->Metrics()) {
    if (auto node = mt->Config()) {
      node->ReverseMergeInPlace(
          *pluginConfigNode(PluginType::kStreamingCollector, p->Name(), p->Version()));
    }
  }
  auto stream = pluginRunner_->AvailablePlugins()->streamMetrics(
      key, entry->Metrics(), task_id, max_collect_duration, max_metrics_buffer);
  if (!stream) {
    errors.push_back(InPlugin(key, stream.error()));
    out.setup_errors = std::move(errors);
    return out;
  }

  // The forwarders own everything they use: they live as long as the plugin's stream.
  pkg::recovery::GoDetached("streamErrors", log,
                            [key = key, src = stream->errors, dst = errors_out] {
                              // Turns false at the first refused send. From then on the loop keeps
                              // receiving but no longer sends.
                              bool open = true;
                              while (auto err = src.Recv()) {
                                // Once the caller has let the queue go, the plugin's errors are
                                // still drained.
                                if (open) open = dst.Send(InPlugin(key, *err));
                              }
                              // Reached when the plugin's error channel ends, and lets the
                              // reader's own receive loop end too.
                              dst.Close();
                            });
  pkg::recovery::GoDetached(
      "streamMetrics", log,
      [log, key = key, src = stream->metrics, dst = metrics_out, manager = pluginManager_, tags] {
        // Restarted after every forwarded batch, so a logged time spans waiting for the plugin,
        // tagging and waiting for the reader to take the batch.
        auto start = std::chrono::steady_clock::now();
        while (auto batch = src.Recv()) {
          if (log.Enabled(pkg::log::Level::kDebug)) {
            log.Debug("Received streamed metrics: " +
                      pkg::value::SprintSharp(DescribeMetrics(*batch)));
          }
          // Tags are added before the send because the batch is moved away by it. They come from
          // the lambda's own copy, as the caller's reference may be gone by now.
          manager->AddStandardAndWorkflowTagsToAll(*batch, &tags);
          if (!dst.Send(std::move(*batch))) {
            // The caller closed the stream: the plugin's side is told to stop.
            src.Close();
            break;
          }
          logTiming(key, "StreamMetrics/chan", start);
          start = std::chrono::steady_clock::now();
        }
        // Runs on both ways out of the loop, whether the plugin's stream ended or the reader
        // refused a batch.
        dst.Close();
      });
  out.metrics = metrics_out;
  out.errors = errors_out;
  return out;
}

// Passes on the processor's metrics and errors side by side; unlike in CollectMetrics, an error
// doesn't empty the metrics here.
MetricsAndErrors pluginControl::ProcessMetrics(const MetricList& metrics,
                                               const core::ctypes::ConfigTable& config,
                                               const std::string& task_id,
                                               const std::string& plugin_name,
                                               const pkg::semverutil::Version& plugin_version) {
  if (!started_.load()) return {.metrics = {}, .errors = {Error(std::string(kErrNotStarted))}};
  // Works on a copy of the plugin's table, so the settings of this one task don't leak into the
  // shared node.
  core::ctypes::ConfigTable call =
      pluginConfigNode(PluginType::kProcessor, plugin_name, plugin_version)->TableCopy();
  // The task's settings win over the plugin's. A node with a=1, b=2 and a task with b=3 give a=1,
  // b=3.
  for (const auto& [k, v] : config) call.insert_or_assign(k, v);
  const bool timed = DebugOn();
  const auto start = std::chrono::steady_clock::now();
  auto [processed, errors] = pluginRunner_->AvailablePlugins()->processMetrics(
      metrics, plugin_name, call, task_id, plugin_version);
  if (timed) logTiming(plugin_name, "ProcessMetrics", start);
  return {.metrics = std::move(processed), .errors = std::move(errors)};
}

// Builds the configuration in the same way as ProcessMetrics, with the task's values on top. An
// empty list means that no error was reported.
std::vector<Error> pluginControl::PublishMetrics(const MetricList& metrics,
                                                 const core::ctypes::ConfigTable& config,
                                                 const std::string& task_id,
                                                 const std::string& plugin_name,
                                                 const pkg::semverutil::Version& plugin_version) {
  if (!started_.load()) return {Error(std::string(kErrNotStarted))};
  core::ctypes::ConfigTable call =
      pluginConfigNode(PluginType::kPublisher, plugin_name, plugin_version)->TableCopy();
  for (const auto& [k, v] : config) call.insert_or_assign(k, v);
  const bool timed = DebugOn();
  const auto start = std::chrono::steady_clock::now();
  auto errors = pluginRunner_->AvailablePlugins()->publishMetrics(metrics, plugin_name, call,
                                                                  task_id, plugin_version);
  if (timed) logTiming(plugin_name, "PublishMetrics", start);
  return errors;
}

}  // namespace zelk::control::v1
