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
  return "";
}

}  // namespace zelk::core::task
