// The contract of every operation plugin control v2 performs on a plugin instance: start it, load
// a task into it, collect, stream, publish, ask for information, check its health, kill it. The
// module builds an action, the registry finds the instances it concerns and runs it on each of
// them under the instance's action queue:
//
//   slot (Name, on the queue TaskID chooses) -> CanBeDoneWhen(state, status) -> Do(plugin)
//     -> TriggerTaskAttachmentStatusChange(result) -> slot back -> StatisticsTable(...)
//
// The optional capabilities are separate interfaces; the registry asks for each with
// dynamic_cast. An action without CloneableActionState may run on several instances at once and
// guards whatever results it gathers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/v2/plugin/action/stats/stats.h"
#include "control/v2/plugin/management/plugin.h"
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::control::v2::plugin::action {

// The task id of an action on an instance as a whole: it runs on the instance's own queue, and a
// status change it triggers applies to every task of the instance.
inline constexpr std::string_view kAnyTask = "any_task";

// How a task is attached to one instance.
enum class TaskAttachmentStatus : uint8_t {
  TaskAttachmentStatusUnknown = 0,
  TaskAttachmentStatusNotYetAttached = 1,
  TaskAttachmentStatusDetached = 2,
  TaskAttachmentStatusAttached = 3,
};

// The names above; "TaskAttachmentStatusInvalid" for any other value.
std::string_view String(TaskAttachmentStatus s);

// What every action offers the registry.
class ActionOnPlugin {
 public:
  virtual ~ActionOnPlugin() = default;

  // Whether the action may run now. `status` is none when the registry acts for kAnyTask, else a
  // copy of the task's status on the instance; a missing status satisfies no condition that
  // names one.
  virtual bool CanBeDoneWhen(core::plugin::PluginState state,
                             std::optional<TaskAttachmentStatus> status) const = 0;
  virtual Result<> Do(management::Plugin& plugin) = 0;
  // The queue slot and history of a run belong to this name.
  virtual std::string Name() const = 0;
  // The task whose queue the action runs on, or kAnyTask.
  virtual std::string TaskID() const = 0;
  // How long the registry waits for all instances together; negative: no limit.
  virtual std::chrono::nanoseconds Timeout() const = 0;
};

// The new attachment status after a run, or none.
class TaskAttachmentStatusChangeTrigger {
 public:
  virtual ~TaskAttachmentStatusChangeTrigger() = default;
  virtual std::optional<TaskAttachmentStatus> TriggerTaskAttachmentStatusChange(
      const Result<>& result) = 0;
};

// The statistics update of a run, applied to the instance's and the task's statistics.
class StatisticsProvider {
 public:
  virtual ~StatisticsProvider() = default;
  virtual stats::Table StatisticsTable(pkg::timefmt::TimePoint started,
                                       std::chrono::nanoseconds execution,
                                       const Result<>& result) = 0;
};

// Decides when the statistics update runs; without it the registry applies it at once.
class StatisticsUpdater {
 public:
  virtual ~StatisticsUpdater() = default;
  virtual void UpdateStatistics(std::function<void()> apply) = 0;
};

// A fresh action for one instance; without it all instances of one run share the action.
class CloneableActionState {
 public:
  virtual ~CloneableActionState() = default;
  virtual std::shared_ptr<ActionOnPlugin> CloneState() const = 0;
};

// "This action does not make sense for this plugin type".
const Error& ErrWrongPluginType();
// "invalid plugin type".
const Error& ErrInvalidPluginType();
// "implement me": the processors of API v2 are not served.
const Error& ErrImplementMe();

// True for the four known plugin types.
bool IsKnownType(core::plugin::PluginType t);

}  // namespace zelk::control::v2::plugin::action
