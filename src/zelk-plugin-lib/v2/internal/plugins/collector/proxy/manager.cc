/*
 * Turns load, unload, information and collect requests for a task into calls of the plugin object.
 * Loads, unloads and collects first acquire the task's operation and give it back by its id, which
 * keeps them from overlapping on one task. A collect goes from RequestCollect to runRequest on a
 * thread of its own, then to oneShotCollect or streamingCollect, which start the plugin on a
 * further thread. These two threads share a small heap object or a channel and the request's run
 * context; the request thread sends the chunks and closes the queue.
 */
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

#include <cxxabi.h>

#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "grpchan/handler_pool.h"
#include "pkg/json/json.h"
#include "pkg/sync/channel.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/user_code.h"

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {
namespace {

constexpr std::chrono::seconds kStreamingChunkPeriod{1};

// Runs `job` on a thread of its own. Jobs own what they use: they may outlive their caller.
void Go(grpchan::HandlerPool::Job job) { grpchan::HandlerPool::Default().Run(std::move(job)); }

// Adds `more` to `into`: metrics and warnings after those already there; the first error stays.
void Merge(CollectChunk& into, CollectChunk&& more) {
  into.Metrics.insert(into.Metrics.end(), std::make_move_iterator(more.Metrics.begin()),
                      std::make_move_iterator(more.Metrics.end()));
  into.Warnings.insert(into.Warnings.end(), std::make_move_iterator(more.Warnings.begin()),
                       std::make_move_iterator(more.Warnings.end()));
  if (!into.Err) into.Err = std::move(more.Err);
}

bool IsEmpty(const CollectChunk& c) { return c.Metrics.empty() && c.Warnings.empty() && !c.Err; }

std::chrono::nanoseconds Elapsed(TimePoint start, TimePoint end) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
}

}  // namespace

// One collect request that acquired its task.
struct ContextManager::request {
  std::string taskID;
  uint64_t operation = 0;
  std::shared_ptr<PluginContext> pctx;
  // The context the plugin sees: ends with the task's operation, when the plugin returns and when
  // the reader is gone.
  pkg::sync::Context run;
  // Ends the parent of `run`, and `run` with it. The plugin thread calls it when the plugin is
  // done, the request thread at its end and the sender when the reader leaves, so it must bear
  // repeated calls.
  pkg::sync::CancelFunc cancelRun;
  service::ChunkSender sender;
};

std::shared_ptr<ContextManager> NewContextManager(
    const pkg::sync::Context& ctx, std::shared_ptr<internal::Collector> collector,
    std::shared_ptr<common::stats::Controller> statsController, ManagerSeams seams) {
  auto m = std::make_shared<ContextManager>(ctx, std::move(collector), std::move(statsController),
                                            seams);
  m->RequestPluginDefinition();
  return m;
}

ContextManager::ContextManager(const pkg::sync::Context& ctx,
                               std::shared_ptr<internal::Collector> collector,
                               std::shared_ptr<common::stats::Controller> statsController,
                               ManagerSeams seams)
    : ctx(ctx),
      collector(std::move(collector)),
      metricsDefinition(metrictree::NewMetricDefinition()),
      statsController(statsController ? std::move(statsController)
                                      : std::make_shared<common::stats::EmptyController>()),
      clock(seams.clock != nullptr ? seams.clock : &pkg::chrono::SystemClock()),
      unloadRetryPause(seams.unloadRetryPause),
      logger(common::WithCtx(ctx)
                 .With("layer", "lib")
                 .With("module", "collector-proxy")
                 .With("service", "manager")) {}

ContextManager::~ContextManager() = default;

// Finds an optional interface of the plugin by casting whichever plugin pointer the collector
// wraps. Null means that the plugin does not implement `Capability`, and callers then skip that
// step.
template <typename Capability>
std::shared_ptr<Capability> ContextManager::capability() const {
  return std::visit([](const auto& p) { return std::dynamic_pointer_cast<Capability>(p); },
                    collector->Unwrap());
}

void ContextManager::RequestPluginDefinition() {
  auto definable = capability<plugin::DefinableCollector>();
  if (!definable) return;
  auto defined = common::CallUserCode(logger, [&] { return definable->PluginDefinition(*this); });
  // Logged but not kept in definitionError: a plugin that fails after valid DefineMetric calls has
  // no DefinitionError().
  if (!defined) logger.WithError(defined.error()).Error("Error occurred during plugin definition");
}

void ContextManager::AllowUndefinedMetrics() {
  metricsDefinition->AllowAddingUndefinedMetrics();
  // The cached namespaces were judged by the rules as they were; after a change those results may
  // no longer hold, so the methods that change the rules drop them.
  addedNamespaces.Clear();
}

void ContextManager::AllowValuesAtAnyNamespaceLevel() {
  metricsDefinition->AllowValuesAtAnyNamespaceLevel();
  addedNamespaces.Clear();
}

void ContextManager::AllowEmptyGroupValue(std::string_view name) {
  metricsDefinition->AllowEmptyGroupValue(name);
  addedNamespaces.Clear();
}

void ContextManager::DefineGroup(std::string_view name, std::string_view description) {
  groupsDescription.insert_or_assign(std::string(name), std::string(description));
  addedNamespaces.Clear();
}

// Returns nothing to the plugin, so a refusal is remembered in definitionError, where the first
// one stays. Rule and metadata are both stored under the prefixed name; a refused definition
// leaves no metadata.
void ContextManager::DefineMetric(std::string_view ns, std::string_view unit, bool is_default,
                                  std::string_view description) {
  if (ns.empty()) {
    logger.With("namespace", ns).Error("Empty metric definition");
    if (!definitionError) definitionError = Error("empty metric definition");
    return;
  }
  std::string full = ApplyPrefix(ns);
  addedNamespaces.Clear();
  if (auto added = metricsDefinition->AddRule(full); !added) {
    logger.WithError(added.error()).With("namespace", full).Error("Wrong metric definition");
    if (!definitionError) {
      definitionError = Wrapf(added.error(), "wrong metric definition ({}): {}", full);
    }
    return;
  }
  metricsMetadata.insert_or_assign(std::move(full),
                                   metricMetadata{.isDefault = is_default,
                                                  .description = std::string(description),
                                                  .unit = std::string(unit)});
}

Result<void> ContextManager::SetGlobalMetricPrefix(std::string_view prefix,
                                                   bool remove_from_output) {
  if (prefix.size() < 2) return Fail("invalid prefix");
  if (metricsDefinition->HasRules()) {
    return Fail("global prefix must be set before any metric definition is provided");
  }
  globalPrefix_ = {
      .enabled = true, .name = std::string(prefix), .removeFromOutput = remove_from_output};
  addedNamespaces.Clear();
  return {};
}

// Puts the first character of `ns`, its separator, before the prefix and keeps `ns` whole behind
// it: '/' + "tol" + "/cpu/usage" gives "/tol/cpu/usage", 1 + 3 + 10 = 14 characters. An empty `ns`
// has no separator to reuse and comes back empty.
std::string ContextManager::ApplyPrefix(std::string_view ns) const {
  if (!globalPrefix_.enabled || ns.empty()) return std::string(ns);
  std::string out;
  out.reserve(1 + globalPrefix_.name.size() + ns.size());
  out += ns.front();
  out += globalPrefix_.name;
  out += ns;
  return out;
}

// Each zero is replaced on its own: {4, 0} means four metrics and the default byte bound. Locked
// because streaming requests read the limits on their own threads.
void ContextManager::SetPendingLimits(PendingLimits limits) {
  if (limits.metrics == 0) limits.metrics = kDefaultStreamBufferMetrics;
  if (limits.bytes == 0) limits.bytes = kDefaultStreamBufferBytes;
  std::lock_guard lock(limitsMutex);
  pendingLimits = limits;
}

PendingLimits ContextManager::PendingLimitsInForce() const {
  std::lock_guard lock(limitsMutex);
  return pendingLimits;
}

std::vector<std::string> ContextManager::ListDefaultMetrics() const {
  std::vector<std::string> out;
  for (const auto& [ns, meta] : metricsMetadata) {
    if (meta.isDefault) out.push_back(ns);
  }
  return out;
}

std::shared_ptr<PluginContext> ContextManager::findContext(std::string_view task_id) const {
  std::lock_guard lock(contextMapMutex);
  auto it = contextMap.find(task_id);
  return it == contextMap.end() ? nullptr : it->second;
}

// Builds the context, its filters and the plugin's own Load step before the task enters
// contextMap. A failure on the way leaves nothing in the map, and the id can be loaded again.
Result<void> ContextManager::LoadTask(std::string_view task_id, std::string raw_config,
                                      std::vector<std::string> metric_selectors) {
  auto op = AcquireTaskOperation(task_id);
  if (!op) {
    return Failf("can't process load request, other request for the same id ({}) is in progress",
                 task_id);
  }
  struct Completion {
    ContextManager* m;
    std::string_view id;
    uint64_t op;
    ~Completion() { m->MarkTaskAsCompleted(id, op); }
  } completion{this, task_id, op->id};

  // Holding the operation makes this check final: no other load or unload of the id can slip in
  // before the emplace below.
  if (findContext(task_id)) return Fail("context with given id was already defined");
  auto pctx = NewPluginContext(this, std::string(task_id), std::move(raw_config));
  if (!pctx) return Unexpected(Wrapf(pctx.error(), "can't load task: {}"));
  for (const std::string& selector : metric_selectors) {
    if (selector == "/*") continue;
    if (selector.empty()) return Fail("wrong filtering rule: empty string");
    const std::string full = ApplyPrefix(selector);
    if (auto added = (*pctx)->AddFilterRule(full); !added) {
      return Unexpected(Wrapf(added.error(), "wrong filtering rule ({}): {}", full));
    }
  }
  if (auto loadable = capability<plugin::LoadableCollector>()) {
    auto loaded = common::CallUserCode(logger, [&] { return loadable->Load(**pctx); });
    if (!loaded) {
      return Unexpected(Wrapf(loaded.error(),
                              "can't load task due to errors returned from user-defined function: "
                              "{}"));
    }
  }
  {
    std::lock_guard lock(contextMapMutex);
    contextMap.emplace(std::string(task_id), *pctx);
  }
  statsController->UpdateLoadStat(task_id, (*pctx)->RawConfig(), std::move(metric_selectors));
  return {};
}

// Makes up to three tries to get the task and asks the running operation to stop after the first
// and the second. With the default pause of one second, a task that stays busy is refused after
// about two seconds.
Result<void> ContextManager::UnloadTask(std::string_view task_id) {
  std::optional<common::TaskOperation> op;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    op = AcquireTaskOperation(task_id);
    if (op) break;
    if (attempt == 3) {
      return Fail("can't process unload request, unable to cancel other task with the same ID");
    }
    if (logger.Enabled(pkg::log::Level::kTrace)) {
      logger.With("task-id", task_id).Trace("other action is active, requesting stop");
    }
    ReleaseTask(task_id);
    std::this_thread::sleep_for(unloadRetryPause);
  }
  struct Completion {
    ContextManager* m;
    std::string_view id;
    uint64_t op;
    ~Completion() { m->MarkTaskAsCompleted(id, op); }
  } completion{this, task_id, op->id};

  auto pctx = findContext(task_id);
  if (!pctx) return Fail("context with given id is not defined");
  // The context leaves the map after the plugin has agreed: if Unload fails or throws, the task
  // stays loaded and can be unloaded again.
  if (auto unloadable = capability<plugin::UnloadableCollector>()) {
    auto unloaded = common::CallUserCode(logger, [&] { return unloadable->Unload(*pctx); });
    if (!unloaded) {
      return Unexpected(
          Wrapf(unloaded.error(), "error occured when trying to unload a task ({}): {}", task_id));
    }
  }
  {
    std::lock_guard lock(contextMapMutex);
    contextMap.erase(std::string(task_id));
  }
  statsController->UpdateUnloadStat(task_id);
  return {};
}

// Takes no task operation, so it is answered during a collect too; the plugin's CustomInfo may
// then run alongside its Collect.
Result<std::string> ContextManager::CustomInfo(std::string_view task_id) {
  auto pctx = findContext(task_id);
  if (!pctx) return Fail("context with given id is not defined");
  auto custom = capability<plugin::CustomizableInfoCollector>();
  if (!custom) return std::string();
  auto info = common::CallUserCode(logger, [&] { return custom->CustomInfo(*pctx); });
  if (!info) return Unexpected(info.error());
  auto text = pkg::json::Marshal(*info);
  if (!text) return Unexpected(Wrapf(text.error(), "can't unmarshal custom info to JSON: {}"));
  return text;
}

// Returns at once, before the task is looked up; a refusal reaches the reader as an error chunk.
// The job keeps the manager alive through shared_from_this, which needs a shared_ptr owner, and
// copies the id because the caller's text may be gone by then.
service::ChunkQueue ContextManager::RequestCollect(std::string_view task_id) {
  auto [sender, queue] = service::NewChunkQueue();
  Go([self = shared_from_this(), id = std::string(task_id), sender = sender] {
    self->runRequest(id, sender);
  });
  return std::move(queue);
}

void ContextManager::runRequest(const std::string& task_id, const service::ChunkSender& sender) {
  auto refuse = [&](Error err) {
    CollectChunk chunk;
    chunk.Err = std::move(err);
    sender.Send(chunk);
    sender.Close();
  };
  auto op = AcquireTaskOperation(task_id);
  if (!op) {
    refuse(
        Errorf("can't process collect request, other request for the same id ({}) is in progress",
               task_id));
    return;
  }
  auto pctx = findContext(task_id);
  if (!pctx) {
    // Given back before the refusal is sent: a reader that has seen the error can load the task
    // straight away.
    MarkTaskAsCompleted(task_id, op->id);
    refuse(Errorf("can't find a context for a given id: {}", task_id));
    return;
  }
  // The plugin's logger travels with the request, so that its entries (and the context's own)
  // go where the manager's go.
  auto [run, cancel_run] = pkg::sync::WithCancel(common::WithLogger(op->ctx, common::WithCtx(ctx)));
  sender.OnReaderGone(cancel_run);
  // The plugin's context, below `run`: the request waits on it, so that when the request sees
  // its end the plugin sees it too.
  pkg::sync::Context plugin_ctx = pctx->AttachContext(run);
  // The context serves one request after another, so metrics and warnings left by the previous one
  // are dropped before the plugin starts.
  pctx->ClearCollectorSession();
  pctx->ResetWarnings();
  const request r{.taskID = task_id,
                  .operation = op->id,
                  .pctx = std::move(pctx),
                  .run = std::move(plugin_ctx),
                  .cancelRun = std::move(cancel_run),
                  .sender = sender};
  if (collector->Type() == PluginType::kStreamingCollector) {
    streamingCollect(r);
  } else {
    oneShotCollect(r);
  }
}

// The request thread waits until `run` ends, because the plugin returned, the operation was
// cancelled or the reader left. Under holders::mu, either the plugin thread files its results
// first or the request thread closes the holder first, and late results are then dropped. The
// holder is shared because the plugin may outlast this method.
void ContextManager::oneShotCollect(const request& r) {
  // Filled by the plugin thread while the request runs; read by the request thread once it ended.
  struct holders {
    std::mutex mu;
    bool closed = false;
    CollectChunk chunk;
  };
  auto h = std::make_shared<holders>();
  Go([self = shared_from_this(), pctx = r.pctx, h, cancel_run = r.cancelRun, id = r.taskID] {
    const TimePoint start = self->clock->Now();
    std::optional<Error> panic;
    Result<void> collected;
    try {
      collected = self->collector->Collect(*pctx);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation in glibc unwinds the stack with this exception; swallowing it in the
      // catch-all below would abort the process.
      throw;
    } catch (...) {
      panic = common::UserCodePanic(self->logger, std::current_exception());
    }
    const TimePoint end = self->clock->Now();
    {
      std::lock_guard lock(h->mu);
      if (h->closed || pctx->IsDone()) {
        if (!panic) {
          self->logger.With("elapsed", Elapsed(start, end))
              .Info("Collect completed after task had been canceled");
        }
      } else if (panic) {
        // A throw delivers the error alone: metrics added before it stay out of the chunk, and no
        // execution statistic is written.
        h->chunk.Err = std::move(panic);
      } else {
        // Taken for good: nothing reads the pending list before the next request clears it.
        h->chunk.Metrics = pctx->Metrics(true);
        h->chunk.Warnings = pctx->Warnings(false);
        self->statsController->UpdateExecutionStat(
            id, static_cast<int64_t>(h->chunk.Metrics.size()), collected.has_value(), start, end);
        if (!collected) {
          h->chunk.Err =
              Wrapf(collected.error(), "user-defined Collect method ended with error: {}");
        }
        if (self->logger.Enabled(pkg::log::Level::kDebug)) {
          self->logger.With("elapsed", Elapsed(start, end))
              .With("metrics-num", h->chunk.Metrics.size())
              .With("warnings-num", h->chunk.Warnings.size())
              .Debug("Collect completed");
        }
      }
    }
    // Wakes the request thread. It must come after the holder is filled, or the request could
    // close it first and lose the results.
    cancel_run();
  });

  r.run.Wait();
  CollectChunk chunk;
  {
    std::lock_guard lock(h->mu);
    h->closed = true;
    chunk = std::move(h->chunk);
  }
  // Comes before the send, so that a reader holding the chunk can start the task's next request
  // without being refused.
  MarkTaskAsCompleted(r.taskID, r.operation);
  r.cancelRun();
  // Sent even when empty: a reader that stays gets exactly one chunk, also after a cancellation.
  r.sender.Send(chunk);
  r.sender.Close();
}

// Works in turns: sleeps until the period is over, the bound is reached or the run ends, then
// takes what is pending and waits for the reader to accept it. During that wait nothing more is
// taken, so the list fills up and AddMetric waits as well. A last take after the loop gathers the
// rest.
void ContextManager::streamingCollect(const request& r) {
  // Room for one value lets the plugin thread leave its result without a receiver, even after this
  // request has gone.
  pkg::sync::Channel<std::optional<Error>> final_error(1);
  const TimePoint stream_start = clock->Now();
  // The plugin may add only so much before the chunk step takes it: past the bound its AddMetric
  // waits. The step keeps its one-second rhythm while the plugin adds less than the bound in a
  // second; a plugin that fills it is handed on at once, in chunks no larger than the bound,
  // rather than held back until the second is over (at a second a chunk a fast plugin would be
  // slowed to one bound a second, and an unbounded list would hold everything it read).
  struct wakeUp {
    std::mutex mu;
    pkg::sync::CancelFunc wake;
    void Fire() {
      pkg::sync::CancelFunc w;
      {
        // Copied out and called unlocked, so the cancellation it sets off does not run under `mu`.
        // The function is empty before the first turn and after the loop, and Fire then does
        // nothing.
        std::lock_guard lock(mu);
        w = wake;
      }
      if (w) w();
    }
  };
  auto wake = std::make_shared<wakeUp>();
  // In force before the plugin runs: its first metrics count too.
  r.pctx->BoundPending(PendingLimitsInForce(), [wake] { wake->Fire(); });
  Go([self = shared_from_this(), pctx = r.pctx, final_error, cancel_run = r.cancelRun] {
    std::optional<Error> err;
    try {
      if (auto streamed = self->collector->StreamingCollect(*pctx); !streamed) {
        err = streamed.error();
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      err = common::UserCodePanic(self->logger, std::current_exception());
    }
    // Put in the channel before the run ends, so the take after the loop finds it. A plain return
    // sends an empty optional.
    final_error.TrySend(std::move(err));
    cancel_run();
  });

  // The chunk step: what the plugin added since the last one, and its final error once it came.
  auto take = [&] {
    CollectChunk chunk;
    // The outer optional tells whether the plugin has finished, the inner one whether with an
    // error. Read before the metrics: once the result is there the plugin has returned, so the
    // lists taken next include what it added before returning.
    if (auto err = final_error.TryRecv()) chunk.Err = std::move(*err);
    chunk.Metrics = r.pctx->Metrics(true);
    chunk.Warnings = r.pctx->Warnings(true);
    return chunk;
  };
  // A chunk the reader did not take before the request ended goes with the last one.
  CollectChunk carried;
  for (;;) {
    // A child of the run, so the sleep below ends with the request as well as through Fire.
    auto [turn, end_turn] = pkg::sync::WithCancel(r.run);
    {
      std::lock_guard lock(wake->mu);
      wake->wake = end_turn;
    }
    // Armed before the look: a bound reached after it ends the wait.
    if (!r.pctx->PendingFull()) clock->SleepFor(kStreamingChunkPeriod, turn);
    end_turn();
    if (r.run.IsDone()) break;
    CollectChunk chunk = take();
    if (IsEmpty(chunk)) continue;
    const size_t n = chunk.Metrics.size();
    auto sent = r.sender.Send(chunk, &r.run);
    if (sent == service::ChunkSender::Sent::kCancelled) {
      carried = std::move(chunk);
      break;
    }
    if (sent == service::ChunkSender::Sent::kReaderGone) break;
    statsController->UpdateStreamingStat(r.taskID, static_cast<int64_t>(n), stream_start,
                                         clock->Now());
  }
  {
    std::lock_guard lock(wake->mu);
    wake->wake = nullptr;
  }
  // The untaken chunk comes first: with a0 to a2 carried and b0, b1 pending, the result is a0, a1,
  // a2, b0, b1. This must happen before the task is given back, because the next request clears
  // the pending list.
  Merge(carried, take());
  // Comes before the last send, which waits for the reader even though the run is over; an unload
  // can thus finish while nobody reads.
  MarkTaskAsCompleted(r.taskID, r.operation);
  r.cancelRun();
  if (!IsEmpty(carried)) {
    const size_t n = carried.Metrics.size();
    if (r.sender.Send(carried) == service::ChunkSender::Sent::kTaken) {
      statsController->UpdateStreamingStat(r.taskID, static_cast<int64_t>(n), stream_start,
                                           clock->Now());
    }
  }
  r.sender.Close();
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
