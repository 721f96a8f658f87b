// The events of the scheduler's own event bus. Each is a plain record whose Namespace is a fixed
// text beginning with "Scheduler."; the scheduler's handler tells them apart by it (kNamespace of
// each type) and then reads the record:
//
//   if (e.Namespace() == TaskDisabledEvent::kNamespace) {
//     const auto& disabled = static_cast<const TaskDisabledEvent&>(*e.Body);
//     watchers.handleTaskDisabled(disabled.TaskID, disabled.Why);
//   }
//
// An emitter builds one record per emission; every handler receives that same record, and the
// lists it carries are shared with the emitter and only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/metric/metric.h"
#include "core/plugin_views.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"

namespace zelk::core::scheduler_event {

// A task was created (and, when asked, started without error).
struct TaskCreatedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.TaskCreated";
  std::string Namespace() const override;

  std::string TaskID;
  bool StartOnCreate = false;  // the task was started at creation
};

// A removal of a task returned.
struct TaskDeletedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.TaskDeleted";
  std::string Namespace() const override;

  std::string TaskID;
};

// A task was started.
struct TaskStartedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.TaskStarted";
  std::string Namespace() const override;

  std::string TaskID;
};

// A task's firing thread ended after a stop.
struct TaskStoppedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.TaskStopped";
  std::string Namespace() const override;

  std::string TaskID;
};

// A task's schedule ended.
struct TaskEndedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.TaskEnded";
  std::string Namespace() const override;

  std::string TaskID;
};

// A task was disabled.
struct TaskDisabledEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.TaskDisabled";
  std::string Namespace() const override;

  std::string TaskID;
  std::string Why;  // "Task disabled with error: <reason>"
};

// A task was detached from the plugins of one dependency group.
struct PluginsUnsubscribedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.PluginUnsubscribed";
  std::string Namespace() const override;

  std::string TaskID;
  SubscribedPlugins Plugins;  // the group's process and publish nodes
};

// A firing, or a streamed batch, collected metrics (after its process and publish jobs ended).
struct MetricCollectedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.MetricsCollected";
  std::string Namespace() const override;

  std::string TaskID;
  std::vector<std::shared_ptr<metric::Metric>> Metrics;  // as collected, before processing
};

// A firing's collect job failed.
struct MetricCollectionFailedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Scheduler.MetricCollectionFailed";
  std::string Namespace() const override;

  std::string TaskID;
  std::vector<Error> Errors;
};

}  // namespace zelk::core::scheduler_event
