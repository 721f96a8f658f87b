#include "zelk-plugin-lib/v2/internal/plugins/common/context_manager.h"

#include <yaml-cpp/yaml.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/yaml/yaml.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {

ContextManager::ContextManager() = default;

ContextManager::~ContextManager() {
  std::lock_guard lock(activeTasksMutex);
  for (auto& [id, holder] : activeTasks) holder.cancelFn();
}

bool ContextManager::AcquireTask(std::string_view task_id) {
  return AcquireTaskOperation(task_id).has_value();
}

std::optional<TaskOperation> ContextManager::AcquireTaskOperation(std::string_view task_id) {
  std::lock_guard lock(activeTasksMutex);
  auto it = activeTasks.find(task_id);
  if (it != activeTasks.end() && !it->second.ctx.IsDone()) return std::nullopt;
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  TaskOperation op{.ctx = ctx, .id = ++lastOperation};
  contextHolder holder{.ctx = std::move(ctx), .cancelFn = std::move(cancel), .operation = op.id};
  if (it != activeTasks.end()) {
    it->second = std::move(holder);
  } else {
    activeTasks.emplace(std::string(task_id), std::move(holder));
  }
  return op;
}

void ContextManager::MarkTaskAsCompleted(std::string_view task_id) {
  std::lock_guard lock(activeTasksMutex);
  auto it = activeTasks.find(task_id);
  if (it == activeTasks.end()) return;
  it->second.cancelFn();
  activeTasks.erase(it);
}

void ContextManager::MarkTaskAsCompleted(std::string_view task_id, uint64_t operation) {
  std::lock_guard lock(activeTasksMutex);
  auto it = activeTasks.find(task_id);
  if (it == activeTasks.end() || it->second.operation != operation) return;
  it->second.cancelFn();
  activeTasks.erase(it);
}

void ContextManager::ReleaseTask(std::string_view task_id) {
  std::lock_guard lock(activeTasksMutex);
  auto it = activeTasks.find(task_id);
  if (it != activeTasks.end()) it->second.cancelFn();
}

std::optional<pkg::sync::Context> ContextManager::TaskContext(std::string_view task_id) const {
  std::lock_guard lock(activeTasksMutex);
  auto it = activeTasks.find(task_id);
  if (it == activeTasks.end()) return std::nullopt;
  return it->second.ctx;
}

Result<void> ContextManager::DefineTasksPerInstanceLimit(int limit) {
  if (limit < -1) return Fail("invalid tasks limit");
  TasksLimit = limit;
  return {};
}

Result<void> ContextManager::DefineInstancesLimit(int limit) {
  if (limit < -1) return Fail("invalid instances limit");
  InstancesLimit = limit;
  return {};
}

Result<void> ContextManager::DefineExampleConfig(std::string_view yaml) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // The system's reader words the same parser error as every other YAML error of the system.
    auto reread = pkg::yaml::ToJSON(yaml);
    std::string reason = reread ? e.what() : reread.error().Text();
    return Failf("invalid YAML provided by user: {}", reason);
  }
  ExampleConfig = std::make_shared<const YAML::Node>(std::move(doc));
  ExampleConfigText = std::string(yaml);
  return {};
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
