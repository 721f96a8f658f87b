// The action history that plugin control v2 keeps per plugin and task, in the shape every reader
// sees: for each action name ("load", "collect", "health-check", ...) its recent runs and its
// recent failed runs. Plugin control v2 keeps the live histories and hands out copies of this
// shape; the core passes it through and the REST API writes it (core/task_details.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::core::plugin {

// Where one run of an action stands. kCompleted is only ever a request to finish a run; a stored
// run never keeps it.
enum class ActionStatus : int {
  kUnknown = 0,
  kWaiting = 1,
  kExecuting = 2,
  kCompleted = 3,
  kSucceeded = 4,
  kFailed = 5,
  kTimedOut = 6,
  kCanceled = 7,
};

// "waiting", "executing", "completed", "succeeded", "failed", "timed out", "canceled"; "unknown"
// for any other number.
inline std::string_view String(ActionStatus s) {
  switch (s) {
    case ActionStatus::kWaiting:
      return "waiting";
    case ActionStatus::kExecuting:
      return "executing";
    case ActionStatus::kCompleted:
      return "completed";
    case ActionStatus::kSucceeded:
      return "succeeded";
    case ActionStatus::kFailed:
      return "failed";
    case ActionStatus::kTimedOut:
      return "timed out";
    case ActionStatus::kCanceled:
      return "canceled";
    default:
      return "unknown";
  }
}

// One run of one action. Times never set hold the zero time.
struct ActionHistoryItem {
  using TimePoint = pkg::timefmt::TimePoint;

  TimePoint LockingTime_ = pkg::timefmt::kZeroTime;   // began to wait for its slot
  TimePoint LockedTime_ = pkg::timefmt::kZeroTime;    // got the slot
  TimePoint UnlockedTime_ = pkg::timefmt::kZeroTime;  // gave the slot back
  ActionStatus Status_ = ActionStatus::kUnknown;
  std::optional<::zelk::Error> err;
  std::string Err_;  // the error's text; "<nil>" for a run without error

  TimePoint CompletedAt() const { return UnlockedTime_; }
  const std::optional<::zelk::Error>& Err() const { return err; }
  std::chrono::nanoseconds ExecutionDuration() const { return Between(LockedTime_, UnlockedTime_); }
  TimePoint StartedAt() const { return LockedTime_; }
  ActionStatus Status() const { return Status_; }
  std::chrono::nanoseconds WaitDuration() const { return Between(LockingTime_, LockedTime_); }

  void SetErr(std::optional<::zelk::Error> e) {
    Err_ = e ? e->Text() : std::string("<nil>");
    err = std::move(e);
  }

 private:
  // to - from, held at the largest or smallest duration where it does not fit (a time not yet
  // set is the zero time, far before every real one).
  static std::chrono::nanoseconds Between(TimePoint from, TimePoint to) {
    int64_t d = 0;
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                               &d)) {
      return to > from ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
    }
    return std::chrono::nanoseconds(d);
  }
};

// The history of one action name: the last runs and the last failed runs, newest first.
struct ActionHistory {
  std::vector<ActionHistoryItem> RecentEvents;
  std::vector<ActionHistoryItem> RecentErrors;
};

// One plugin's history for one task: action name to that action's history.
using ActionsHistory = std::map<std::string, ActionHistory, std::less<>>;

class PluginsHistory {
 public:
  virtual ~PluginsHistory() = default;

  // The history of the plugin with the four-part key text `key` for the task `task_id`; null
  // when there is none.
  virtual std::shared_ptr<const ActionsHistory> ForPluginAndTask(
      std::string_view key, std::string_view task_id) const = 0;
};

}  // namespace zelk::core::plugin
