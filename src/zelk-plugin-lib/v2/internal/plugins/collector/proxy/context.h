// The collector plugin context: the per-task object a collector plugin's code works with, as its
// CollectContext in Collect and StreamingCollect and as its Context in Load, Unload and
// CustomInfo. Every metric added here is checked against the plugin's definitions and the task's
// filters, named and described from the definitions, passed through the call's modifiers and
// then those registered with AlwaysApply, and kept until the collect request hands it out.
//
//   // in a plugin's Collect:
//   auto d = ctx.AlwaysApply("/net/*/bytes", {plugin::MetricUnit("kB")});
//   ctx.AddMetric("/net/eth0/bytes", uint64_t{10}, {plugin::MetricTag("kind", "tx")});
//   (*d)->Dismiss();
//   // in the collect request (manager.h):
//   std::vector<std::shared_ptr<Metric>> out = ctx->Metrics(true);
//
// Plugin code may add metrics, register modifiers and add warnings from several threads at once.
// Modifiers run under the context's own lock: a modifier must not call back into AddMetric,
// AlwaysApply or DismissAllModifiers of the same context.
//
// A streaming collect bounds what the context holds that the request has not taken yet
// (BoundPending): past the bound AddMetric waits until the request takes the metrics or the
// request ends, so a plugin that adds faster than its metrics are handed on is slowed down instead
// of growing the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/internal/metrictree/tree.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/added_namespaces.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {

class ContextManager;
struct modifiersMetadata;

// What one metric record costs the process as the pending list holds it: the record, its
// elements, its texts, its value and the tags it owns (a table it shares with other records is
// not counted).
size_t PendingBytes(const Metric& m);

class PluginContext final : public plugin::CollectContext, public common::Context {
 public:
  // Use NewPluginContext.
  PluginContext(const ContextManager& manager, std::string task_id, std::string raw_config,
                common::FlatMap flat_config);
  ~PluginContext() override;

  // Errors, in the order checked: "task has been canceled" (the request ended), "empty
  // namespace", "invalid namespace (some elements can't be used when adding metric): <reason>",
  // "couldn't match metric with plugin definition: <namespace>". A metric that the definitions
  // accept and the task's filters do not is dropped without an error.
  // With a bound (BoundPending) and the bound reached, the call waits until the request takes the
  // pending metrics; a request that ends meanwhile refuses it with "task has been canceled".
  Result<void> AddMetric(std::string_view ns, plugin::MetricValue value,
                         plugin::Modifiers modifiers = {}) override;
  // The selector may hold names, "*", "**", {regex} and [group=value] elements (no [group]).
  // Error: "can't apply modifiers: <reason>".
  Result<std::shared_ptr<plugin::Dismisser>> AlwaysApply(std::string_view selector,
                                                         plugin::Modifiers modifiers) override;
  void DismissAllModifiers() override;
  std::vector<std::string> RequestedMetrics() const override;
  bool ShouldProcess(std::string_view ns) const override;

  // The library's side.

  // Adds one of the task's metric selectors (already prefixed) to its filter tree; only while
  // the task is being loaded.
  Result<void> AddFilterRule(std::string_view selector);
  // The metrics added since the request began (or since the last take); with `clear` they are
  // handed out once. With a global prefix that the output leaves out, the records handed out lack
  // their first element.
  std::vector<std::shared_ptr<Metric>> Metrics(bool clear);
  // Forgets the pending metrics, the AlwaysApply registrations and the bound.
  void ClearCollectorSession();
  // Bounds the pending list for the request in progress (until ClearCollectorSession).
  // `on_full` runs (outside the context's lock) each time an added metric reaches the bound and
  // each time a call finds it reached, so that the request takes the metrics sooner.
  void BoundPending(PendingLimits limits, std::function<void()> on_full);
  // Whether the pending list holds as much as its bound allows.
  bool PendingFull() const;
  const std::string& TaskID() const { return taskID; }

 private:
  const ContextManager& ctxManager;
  const std::string taskID;
  // The task's filters, bound to the plugin's definitions.
  std::shared_ptr<metrictree::TreeValidator> metricsFilters;
  // Lines of AddMetric and ShouldProcess.
  pkg::log::Entry metricsLog;
  // Where this task's last AddMetric found its text among those accepted before.
  AddedNamespaces::Cursor addedCursor;

  // The pending-list lock, over the two lists below. Every use writes: a plain mutex is the
  // cheaper one to take for each metric added.
  mutable std::mutex sessionMtsMutex;
  std::vector<std::shared_ptr<Metric>> sessionMts;
  std::vector<std::shared_ptr<modifiersMetadata>> modifiersTable;
  // The bound of the pending list, what it holds in bytes, what its request runs when it fills,
  // and the signal that calls waiting for room wait on (closed when the list is taken).
  PendingLimits pendingLimits;
  size_t pendingBytes = 0;
  std::function<void()> onPendingFull;
  std::optional<pkg::sync::Signal> pendingRoom;

  // The checks of AddMetric for a text that `known` does not answer yet (its entry, when the text
  // was added before, is then only filtered): the refusal, or what the text's records are made
  // of, with no elements when the task's filters leave it out.
  Result<AddedNamespaces::Entry> checkNamespace(std::string_view ns,
                                                std::optional<AddedNamespaces::Entry> known) const;
  // The elements of a text the definitions accepted, named and described from them.
  AddedNamespaces::Entry describe(const metrictree::SplitNamespaceView& split,
                                  const metrictree::ValidityView& defined) const;

  bool FullLocked() const;
  // Hands the waiting calls the room the list has again.
  void FreedLocked();
};

// Error without a manager: "can't create context without valid context manager"; otherwise the
// error of reading the configuration ("can't create context due to invalid json: ...").
Result<std::shared_ptr<PluginContext>> NewPluginContext(const ContextManager* manager,
                                                        std::string task_id,
                                                        std::string raw_config);

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
