/*
 * Gives a task state its display text and fills a list row from a task's getters. The getters run
 * one after another without a lock here, so a concurrent change can leave a row mixing older and
 * newer values.
 */
#include "core/task/task.h"

namespace zelk::core::task {

std::string_view String(TaskState s) {
  switch (s) {
    case TaskState::kDisabled:
      return "Disabled";
    case TaskState::kStopped:
      return "Stopped";
    case TaskState::kSpinning:
    case TaskState::kFiring:
      return "Running";
    case TaskState::kEnded:
      return "Ended";
    case TaskState::kStopping:
      return "Stopping";
  }
  // Reached only by a value outside the enumerators, such as one cast from 7.
  return "";
}

void Task::ReadListView(ListView& out) const {
  out.name = GetName();
  out.master_id = GetMasterID();
  out.deadline = DeadlineDuration();
  out.creation_time = CreationTime();
  out.last_run_time = LastRunTime();
  out.hit_count = HitCount();
  out.missed_count = MissedCount();
  out.state = State();
}

}  // namespace zelk::core::task
