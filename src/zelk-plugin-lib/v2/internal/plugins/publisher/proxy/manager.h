// The publisher context manager: one per publisher plugin, between the publishing service and the
// plugin object. It asks the plugin to describe itself (limits, example configuration), keeps one
// publish context per loaded task, loads and unloads tasks, answers custom-information requests
// and runs publishes: one batch of metrics handed to the plugin's Publish through the task's
// context, the plugin's error and warnings handed back.
//
//   auto manager = NewContextManager(ctx, plugin, stats);
//   manager->LoadTask("t1", R"({"path":"/tmp/out"})");
//   internal::ProcessingStatus s = manager->RequestPublish("t1", metrics);
//   manager->UnloadTask("t1");
//
// One operation (load, unload or publish) runs per task at a time; another is refused at once.
// Publishes of different tasks run side by side on their callers' threads. Throws from plugin code
// are caught and become the call's error.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context_manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/controller.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/context.h"
#include "zelk-plugin-lib/v2/internal/service/proxy.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy {

class ContextManager final : public common::ContextManager,
                             public plugin::PublisherDefinition,
                             public service::PublisherProxy {
 public:
  // Use NewContextManager, which also asks for the plugin's definition. `clock` (the system
  // clock when null) times the publishes.
  ContextManager(const pkg::sync::Context& ctx, std::shared_ptr<plugin::Publisher> publisher,
                 std::shared_ptr<common::stats::Controller> statsController,
                 pkg::chrono::Clock* clock);

  // Calls PluginDefinition when the plugin offers it; its error (or throw) is logged as "Error
  // occurred during plugin definition".
  void RequestPluginDefinition();

  // plugin::PublisherDefinition
  Result<void> DefineExampleConfig(std::string_view yaml) override {
    return common::ContextManager::DefineExampleConfig(yaml);
  }
  Result<void> DefineInstancesLimit(int limit) override {
    return common::ContextManager::DefineInstancesLimit(limit);
  }
  Result<void> DefineTasksPerInstanceLimit(int limit) override {
    return common::ContextManager::DefineTasksPerInstanceLimit(limit);
  }

  // service::PublisherProxy
  // "context with given id is not defined"; empty without the capability; "can't unmarshal custom
  // info to JSON: <reason>".
  Result<std::string> CustomInfo(std::string_view task_id) override;
  // "can't process load request, other request for the same id (<id>) is in progress", "context
  // with given id was already defined", "can't load task: <reason>", "can't load task due to
  // errors returned from user-defined function: <reason>".
  Result<void> LoadTask(std::string_view task_id, std::string raw_config) override;
  // Error: "can't process publish request, other request for the same id (<id>) is in progress",
  // "can't find a context for a given id: <id>", "user-defined Publish method ended with error:
  // <reason>" (with the warnings the plugin added). During the plugin's Publish the context's
  // Done() fires when `call` ends (the caller's deadline or cancellation), so that plugin code
  // waiting on a peer gives up with the call; it fires too once Publish has returned.
  ProcessingStatus RequestPublish(
      std::string_view task_id, std::vector<std::shared_ptr<Metric>> metrics,
      const pkg::sync::Context& call = pkg::sync::Context::Background()) override;
  // "can't process unload request, other request for the same id (<id>) is in progress", "context
  // with given id is not defined", "error occured when trying to unload a publisher task (<id>):
  // <reason>".
  Result<void> UnloadTask(std::string_view task_id) override;

  const pkg::sync::Context& Context() const { return ctx; }

 private:
  template <typename Capability>
  std::shared_ptr<Capability> capability() const {
    return std::dynamic_pointer_cast<Capability>(publisher);
  }
  std::shared_ptr<PluginContext> findContext(std::string_view task_id) const;

  const pkg::sync::Context ctx;
  const std::shared_ptr<plugin::Publisher> publisher;
  mutable std::mutex contextMapMutex;
  std::map<std::string, std::shared_ptr<PluginContext>, std::less<>> contextMap;
  const std::shared_ptr<common::stats::Controller> statsController;
  pkg::chrono::Clock* const clock;
  // "layer" = "lib", "module" = "publisher-proxy".
  const pkg::log::Entry logger;
};

std::shared_ptr<ContextManager> NewContextManager(
    const pkg::sync::Context& ctx, std::shared_ptr<plugin::Publisher> publisher,
    std::shared_ptr<common::stats::Controller> statsController,
    pkg::chrono::Clock* clock = nullptr);

}  // namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy
