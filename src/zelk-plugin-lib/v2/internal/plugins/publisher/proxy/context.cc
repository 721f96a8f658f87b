/*
 * Builds a task's publish context from its raw configuration and guards the batch of metrics it
 * holds. The manager replaces the batch through SetMetrics before a publish, and plugin code reads
 * it back through ListAllMetrics and Count, with a shared mutex between the two sides.
 */
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/context.h"

#include <mutex>
#include <utility>

#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"

namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy {

Result<std::shared_ptr<PluginContext>> NewPluginContext(const ContextManager* manager,
                                                        std::string task_id,
                                                        std::string raw_config) {
  if (manager == nullptr) return Fail("can't create context without valid context manager");
  // Flattening has to come before raw_config is moved into the context below; invalid
  // configuration ends here and no context is made.
  auto flat = common::FlattenContextConfig(raw_config);
  if (!flat) return Unexpected(flat.error());
  auto pctx =
      std::make_shared<PluginContext>(std::move(task_id), std::move(raw_config), std::move(*flat));
  // A context that never ends and carries the manager's logger: a publish has no request context.
  pctx->AttachContext(
      common::WithLogger(pkg::sync::Context(), common::WithCtx(manager->Context())));
  return pctx;
}

PluginContext::PluginContext(std::string task_id, std::string raw_config,
                             common::FlatMap flat_config)
    : common::Context(std::move(raw_config), std::move(flat_config)), taskID(std::move(task_id)) {}

// The list is a copy made under the lock, but its pointers are shared: a tag edited through one
// list shows in every other list of that batch.
std::vector<std::shared_ptr<plugin::Metric>> PluginContext::ListAllMetrics() const {
  std::shared_lock lock(sessionMtsMutex);
  return {sessionMts.begin(), sessionMts.end()};
}

size_t PluginContext::Count() const {
  std::shared_lock lock(sessionMtsMutex);
  return sessionMts.size();
}

void PluginContext::SetMetrics(std::vector<std::shared_ptr<Metric>> metrics) {
  std::unique_lock lock(sessionMtsMutex);
  sessionMts = std::move(metrics);
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy
