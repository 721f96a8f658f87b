// The context manager base of plugin library v2: per task id, whether an operation on the task
// (a load, an unload or a request) is in progress, so that one runs at a time, with the context
// that cancels it; and what the plugin declares of itself (task and instance limits, example
// configuration).
//
// The collector and publisher sides run every operation on a task between two calls:
//
//   if (!manager.AcquireTask(id)) return Fail("...");   // another operation runs
//   auto ctx = manager.TaskContext(id);                  // cancelled by ReleaseTask(id)
//   ...
//   manager.MarkTaskAsCompleted(id);
//
// and an unload that finds another operation in progress cancels it with ReleaseTask and tries
// again. Every operation on the table takes one lock; the declarations are made while the plugin
// describes itself, before any task is served.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace zelk::plugin_lib::v2::internal::plugins::common {

struct contextHolder {
  pkg::sync::Context ctx;
  pkg::sync::CancelFunc cancelFn;
  // Tells this operation apart from those that took the task's entry before or after it.
  uint64_t operation = 0;
};

// One operation AcquireTaskOperation started on a task: its context and its number.
struct TaskOperation {
  pkg::sync::Context ctx;
  uint64_t id = 0;
};

class ContextManager {
 public:
  ContextManager();
  ~ContextManager();
  ContextManager(const ContextManager&) = delete;
  ContextManager& operator=(const ContextManager&) = delete;

  // True when no operation on the task is in progress: one is then marked as started, with a
  // fresh cancellable context. False, changing nothing, while one is in progress.
  bool AcquireTask(std::string_view task_id);
  // Ends the task's operation: cancels its context and forgets it.
  void MarkTaskAsCompleted(std::string_view task_id);
  // Cancels the context of the task's operation but keeps the entry, so that the next
  // AcquireTask succeeds.
  void ReleaseTask(std::string_view task_id);
  // The context of the task's operation; std::nullopt when the task has none.
  std::optional<pkg::sync::Context> TaskContext(std::string_view task_id) const;

  // AcquireTask that also hands back the operation it started (std::nullopt when refused), for
  // work whose end may come after a later operation of the task took the entry: completing it
  // with its number then leaves the later operation alone.
  std::optional<TaskOperation> AcquireTaskOperation(std::string_view task_id);
  // MarkTaskAsCompleted of operation `operation` only: cancels and forgets the task's entry when
  // it still belongs to that operation.
  void MarkTaskAsCompleted(std::string_view task_id, uint64_t operation);

  // Limits below -1 fail with "invalid tasks limit" / "invalid instances limit".
  Result<void> DefineTasksPerInstanceLimit(int limit);
  Result<void> DefineInstancesLimit(int limit);
  // Parses `yaml` into ExampleConfig; "invalid YAML provided by user: <parser error>".
  Result<void> DefineExampleConfig(std::string_view yaml);

  int TasksLimit = 0;
  int InstancesLimit = 0;
  // The parsed example document; null until defined.
  std::shared_ptr<const YAML::Node> ExampleConfig;
  // The example as the plugin wrote it, comments included (the parsed form has none).
  std::string ExampleConfigText;

 private:
  mutable std::mutex activeTasksMutex;
  std::map<std::string, contextHolder, std::less<>> activeTasks;
  uint64_t lastOperation = 0;
};

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
