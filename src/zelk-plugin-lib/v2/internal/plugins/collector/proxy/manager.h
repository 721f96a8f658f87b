// The collector context manager: one per collector or streaming-collector plugin, between the
// collect service and the plugin object. When it is made it asks the plugin to describe itself
// (metrics, groups, limits, example configuration, global metric prefix); afterwards it keeps one
// plugin context per loaded task, loads and unloads tasks, answers custom-information requests and
// runs collect requests.
//
//   auto manager = NewContextManager(ctx, NewCollector("cpu", "1.0.0", plugin), stats);
//   if (manager->DefinitionError()) ...;            // the plugin refused its own definitions
//   manager->LoadTask("t1", R"({"interval":"10s"})", {"/cpu/*"});
//   service::ChunkQueue chunks = manager->RequestCollect("t1");
//   while (auto chunk = chunks.Recv()) { ... }      // one chunk; a stream of them for streaming
//   manager->UnloadTask("t1");                       // also ends a collect in progress
//
// One operation (load, unload or collect) runs per task at a time; a second one is refused at once,
// except an unload, which cancels the running one and tries again. Every request runs on a thread
// of its own and the plugin's function on a further one, so a plugin that never returns holds no
// caller: a one-shot collect ends when its request is cancelled, and every request ends when the
// reader of its chunks goes away. Throws from plugin code are caught and become the call's error.
//
// A streaming collect holds at most its pending limits (SetPendingLimits) of metrics the reader
// has not taken: past them the plugin's AddMetric waits, so a reader slower than the plugin slows
// the plugin down. The chunk step takes a chunk once a second, and at once when the limits are
// reached; no chunk is larger than the limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/metrictree/tree.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/added_namespaces.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/context.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context_manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/controller.h"
#include "zelk-plugin-lib/v2/internal/service/proxy.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {

struct metricMetadata {
  bool isDefault = false;
  std::string description;
  std::string unit;
};

struct globalPrefix {
  bool enabled = false;
  std::string name;
  bool removeFromOutput = false;
};

// What tests replace.
struct ManagerSeams {
  // The time of added metrics and statistics, and the one-second period of a streaming collect;
  // the system clock when null.
  pkg::chrono::Clock* clock = nullptr;
  // How long an unload waits after cancelling the task's running request before it tries again.
  std::chrono::nanoseconds unloadRetryPause = std::chrono::seconds(1);
};

class ContextManager final : public common::ContextManager,
                             public plugin::CollectorDefinition,
                             public service::CollectorProxy,
                             public std::enable_shared_from_this<ContextManager> {
 public:
  // Use NewContextManager, which also asks for the plugin's definition.
  ContextManager(const pkg::sync::Context& ctx, std::shared_ptr<internal::Collector> collector,
                 std::shared_ptr<common::stats::Controller> statsController, ManagerSeams seams);
  ~ContextManager() override;

  // Calls PluginDefinition when the plugin offers it. Its error (or throw) is logged as "Error
  // occurred during plugin definition"; what it defined before stays.
  void RequestPluginDefinition();

  // plugin::CollectorDefinition
  void AllowUndefinedMetrics() override;
  void AllowValuesAtAnyNamespaceLevel() override;
  void AllowEmptyGroupValue(std::string_view name) override;
  Result<void> DefineExampleConfig(std::string_view yaml) override {
    return common::ContextManager::DefineExampleConfig(yaml);
  }
  void DefineGroup(std::string_view name, std::string_view description) override;
  Result<void> DefineInstancesLimit(int limit) override {
    return common::ContextManager::DefineInstancesLimit(limit);
  }
  // An empty or refused namespace is logged ("Empty metric definition", "Wrong metric
  // definition") and kept as DefinitionError.
  void DefineMetric(std::string_view ns, std::string_view unit, bool is_default,
                    std::string_view description) override;
  Result<void> DefineTasksPerInstanceLimit(int limit) override {
    return common::ContextManager::DefineTasksPerInstanceLimit(limit);
  }
  Result<void> SetGlobalMetricPrefix(std::string_view prefix, bool remove_from_output) override;

  // service::CollectorProxy
  // "context with given id is not defined"; empty without the capability; "can't unmarshal custom
  // info to JSON: <reason>".
  Result<std::string> CustomInfo(std::string_view task_id) override;
  // "can't process load request, other request for the same id (<id>) is in progress", "context
  // with given id was already defined", "can't load task: <reason>", "wrong filtering rule: empty
  // string", "wrong filtering rule (<selector>): <reason>", "can't load task due to errors returned
  // from user-defined function: <reason>".
  Result<void> LoadTask(std::string_view task_id, std::string raw_config,
                        std::vector<std::string> metric_selectors) override;
  service::ChunkQueue RequestCollect(std::string_view task_id) override;
  // "can't process unload request, unable to cancel other task with the same ID", "context with
  // given id is not defined", "error occured when trying to unload a task (<id>): <reason>".
  Result<void> UnloadTask(std::string_view task_id) override;

  // The namespaces defined as default, sorted, with the global prefix.
  std::vector<std::string> ListDefaultMetrics() const;
  const pkg::sync::Context& Context() const { return ctx; }
  // The first definition the plugin made that was refused (an empty or invalid namespace, a
  // duplicate). A plugin with one must not be started: its definitions are incomplete.
  const std::optional<Error>& DefinitionError() const { return definitionError; }

  // `ns` with the global prefix in front (after its separator) when one is set.
  std::string ApplyPrefix(std::string_view ns) const;

  // What a streaming collect holds at most that its reader has not taken (zero counts take the
  // defaults); for requests that start afterwards.
  void SetPendingLimits(PendingLimits limits);
  PendingLimits PendingLimitsInForce() const;

 private:
  friend class PluginContext;
  struct request;

  std::shared_ptr<PluginContext> findContext(std::string_view task_id) const;
  void runRequest(const std::string& task_id, const service::ChunkSender& sender);
  void oneShotCollect(const request& r);
  void streamingCollect(const request& r);
  template <typename Capability>
  std::shared_ptr<Capability> capability() const;

  const pkg::sync::Context ctx;
  const std::shared_ptr<internal::Collector> collector;
  mutable std::mutex contextMapMutex;
  std::map<std::string, std::shared_ptr<PluginContext>, std::less<>> contextMap;
  std::shared_ptr<metrictree::TreeValidator> metricsDefinition;
  std::map<std::string, metricMetadata, std::less<>> metricsMetadata;
  std::map<std::string, std::string, std::less<>> groupsDescription;
  // What the tasks' AddMetric made of the texts it accepted against the definitions above.
  mutable AddedNamespaces addedNamespaces;
  const std::shared_ptr<common::stats::Controller> statsController;
  globalPrefix globalPrefix_;
  std::optional<Error> definitionError;
  pkg::chrono::Clock* const clock;
  const std::chrono::nanoseconds unloadRetryPause;
  mutable std::mutex limitsMutex;
  PendingLimits pendingLimits{kDefaultStreamBufferMetrics, kDefaultStreamBufferBytes};
  // "layer" = "lib", "module" = "collector-proxy", "service" = "manager".
  const pkg::log::Entry logger;
};

std::shared_ptr<ContextManager> NewContextManager(
    const pkg::sync::Context& ctx, std::shared_ptr<internal::Collector> collector,
    std::shared_ptr<common::stats::Controller> statsController, ManagerSeams seams = {});

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
