/*
 * Runs load, unload, publish and custom-info requests against one plugin object and keeps the task
 * contexts in a map behind a mutex. Load, unload and publish first claim the task's operation,
 * then look up the context and call the plugin through CallUserCode with the map's mutex free. A
 * load adds its map entry, and an unload removes it, only after the plugin's own hook, if it has
 * one, has succeeded, so an error leaves the map as it was.
 */
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/user_code.h"

namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy {
namespace {

// Completes the task's operation on every way out of a call.
struct Completion {
  common::ContextManager* m;
  // A view of the caller's task id, so the caller's string has to outlive the whole call.
  std::string_view id;
  uint64_t op;
  ~Completion() { m->MarkTaskAsCompleted(id, op); }
};

}  // namespace

// The plugin is asked for its definition only once the manager is fully built, because it gets the
// manager itself to call back into. A failing definition is logged and the manager is returned all
// the same.
std::shared_ptr<ContextManager> NewContextManager(
    const pkg::sync::Context& ctx, std::shared_ptr<plugin::Publisher> publisher,
    std::shared_ptr<common::stats::Controller> statsController, pkg::chrono::Clock* clock) {
  auto m = std::make_shared<ContextManager>(ctx, std::move(publisher), std::move(statsController),
                                            clock);
  m->RequestPluginDefinition();
  return m;
}

// A null statsController is replaced by an EmptyController and a null clock by the system clock,
// so the other methods use both without checking.
ContextManager::ContextManager(const pkg::sync::Context& ctx,
                               std::shared_ptr<plugin::Publisher> publisher,
                               std::shared_ptr<common::stats::Controller> statsController,
                               pkg::chrono::Clock* clock)
    : ctx(ctx),
      publisher(std::move(publisher)),
      statsController(statsController ? std::move(statsController)
                                      : std::make_shared<common::stats::EmptyController>()),
      clock(clock != nullptr ? clock : &pkg::chrono::SystemClock()),
      logger(common::WithCtx(ctx).With("layer", "lib").With("module", "publisher-proxy")) {}

void ContextManager::RequestPluginDefinition() {
  auto definable = capability<plugin::DefinablePublisher>();
  if (!definable) return;
  auto defined = common::CallUserCode(logger, [&] { return definable->PluginDefinition(*this); });
  if (!defined) logger.WithError(defined.error()).Error("Error occurred during plugin definition");
}

// Hands out a shared pointer, so a context in use stays alive even if its map entry is erased once
// the lock is released.
std::shared_ptr<PluginContext> ContextManager::findContext(std::string_view task_id) const {
  std::lock_guard lock(contextMapMutex);
  auto it = contextMap.find(task_id);
  return it == contextMap.end() ? nullptr : it->second;
}

Result<void> ContextManager::LoadTask(std::string_view task_id, std::string raw_config) {
  auto op = AcquireTaskOperation(task_id);
  if (!op) {
    return Failf("can't process load request, other request for the same id ({}) is in progress",
                 task_id);
  }
  // Made only after the claim succeeded: a refused call must not complete the operation that
  // another call still holds.
  Completion completion{this, task_id, op->id};
  // The answer holds until the insert below, since no other load or unload of this id can run
  // while the operation is claimed.
  if (findContext(task_id)) return Fail("context with given id was already defined");
  auto pctx = NewPluginContext(this, std::string(task_id), std::move(raw_config));
  if (!pctx) return Unexpected(Wrapf(pctx.error(), "can't load task: {}"));
  if (auto loadable = capability<plugin::LoadablePublisher>()) {
    auto loaded = common::CallUserCode(logger, [&] { return loadable->Load(**pctx); });
    if (!loaded) {
      return Unexpected(Wrapf(loaded.error(),
                              "can't load task due to errors returned from user-defined function: "
                              "{}"));
    }
  }
  {
    // Reached only when the plugin accepted the task. After a failed Load the new context is
    // simply dropped, and the same id can be loaded again.
    std::lock_guard lock(contextMapMutex);
    contextMap.emplace(std::string(task_id), *pctx);
  }
  statsController->UpdateLoadStat(task_id, (*pctx)->RawConfig(), {});
  return {};
}

Result<void> ContextManager::UnloadTask(std::string_view task_id) {
  auto op = AcquireTaskOperation(task_id);
  if (!op) {
    return Failf("can't process unload request, other request for the same id ({}) is in progress",
                 task_id);
  }
  Completion completion{this, task_id, op->id};
  auto pctx = findContext(task_id);
  if (!pctx) return Fail("context with given id is not defined");
  // An error from the plugin's Unload returns before the erase, so the task stays loaded, can
  // still publish and can be unloaded again later.
  if (auto unloadable = capability<plugin::UnloadablePublisher>()) {
    auto unloaded = common::CallUserCode(logger, [&] { return unloadable->Unload(*pctx); });
    if (!unloaded) {
      // The task id fills the first placeholder and the wrapped error the last: "t1" and "busy"
      // give "... a publisher task (t1): busy".
      return Unexpected(Wrapf(unloaded.error(),
                              "error occured when trying to unload a publisher task ({}): {}",
                              task_id));
    }
  }
  {
    std::lock_guard lock(contextMapMutex);
    contextMap.erase(std::string(task_id));
  }
  statsController->UpdateUnloadStat(task_id);
  return {};
}

ProcessingStatus ContextManager::RequestPublish(std::string_view task_id,
                                                std::vector<std::shared_ptr<Metric>> metrics,
                                                const pkg::sync::Context& call) {
  auto op = AcquireTaskOperation(task_id);
  if (!op) {
    return {.Error = Errorf(
                "can't process publish request, other request for the same id ({}) is in progress",
                task_id),
            .Warnings = {}};
  }
  Completion completion{this, task_id, op->id};
  auto pctx = findContext(task_id);
  if (!pctx) {
    return {.Error = Errorf("can't find a context for a given id: {}", task_id), .Warnings = {}};
  }
  // Counted before the batch is moved into the context, because the statistics and the debug line
  // need the number after Publish.
  const auto n = static_cast<int64_t>(metrics.size());
  pctx->SetMetrics(std::move(metrics));
  pctx->ResetWarnings();

  // The call's context is the publish context's for the length of Publish; afterwards the
  // context goes back to one that never ends, which Load, Unload and CustomInfo see.
  pctx->AttachContext(common::WithLogger(call, common::WithCtx(ctx)));
  const TimePoint start = clock->Now();
  auto published = common::CallUserCode(logger, [&] { return publisher->Publish(*pctx); });
  // Ends the context that Publish worked with, so anything the plugin kept waiting on its Done()
  // is released before a fresh context is attached.
  pctx->ReleaseContext();
  pctx->AttachContext(common::WithLogger(pkg::sync::Context(), common::WithCtx(ctx)));
  // Warnings are collected before the result is looked at, so a failed publish returns them next
  // to its error.
  ProcessingStatus status{.Error = std::nullopt, .Warnings = pctx->Warnings(false)};
  const TimePoint end = clock->Now();
  // Failed publishes are counted too, with the success flag false; a refused call or an unknown
  // task never gets this far.
  statsController->UpdateExecutionStat(task_id, n, published.has_value(), start, end);
  if (!published) {
    status.Error = Wrapf(published.error(), "user-defined Publish method ended with error: {}");
    return status;
  }
  if (logger.Enabled(pkg::log::Level::kDebug)) {
    logger.With("elapsed", std::chrono::duration_cast<std::chrono::nanoseconds>(end - start))
        .With("metrics-num", n)
        .With("warnings-num", status.Warnings.size())
        .Debug("Publish completed");
  }
  return status;
}

// Claims no task operation, so it is not refused while a publish of the same task runs; the plugin
// can then be inside both calls with the same context.
Result<std::string> ContextManager::CustomInfo(std::string_view task_id) {
  auto pctx = findContext(task_id);
  if (!pctx) return Fail("context with given id is not defined");
  auto custom = capability<plugin::CustomizableInfoPublisher>();
  // A plugin without custom information is no error: the caller gets a successful, empty string.
  if (!custom) return std::string();
  auto info = common::CallUserCode(logger, [&] { return custom->CustomInfo(*pctx); });
  if (!info) return Unexpected(info.error());
  auto text = pkg::json::Marshal(*info);
  if (!text) return Unexpected(Wrapf(text.error(), "can't unmarshal custom info to JSON: {}"));
  return text;
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy
