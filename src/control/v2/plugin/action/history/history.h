// The history of action runs that every action queue keeps per action name: the last ten runs
// (newest first) and copies of the last ten runs that ended with an error. The queue opens an
// entry when a run starts to wait for its slot, moves it to executing when the wait ends and
// completes it when the slot is given back; completion turns the errors of the run into its final
// status.
//
//   auto h = NewActionHistory();
//   h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kWaiting);
//   h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kExecuting);
//   Item done = h->UpdateEntry(std::nullopt, action_error, ActionStatus::kCompleted);
//   done.Status();   // kFailed, with the action's error; a copy is in RecentErrors
//
// A history guards itself: readers get copies of its items while queue threads update it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin/plugins_history.h"
#include "pkg/errors/errors.h"

namespace zelk::control::v2::plugin::action::history {

using core::plugin::ActionStatus;
using Item = core::plugin::ActionHistoryItem;

// How many runs each list keeps.
inline constexpr size_t kMaxHistory = 10;

// The queue's own errors, which completion turns into the statuses timed out and canceled.
const Error& ErrActionQueueTimedOut();  // "action queue timed out"
const Error& ErrActionQueueCanceled();  // "action queue canceled"

class ActionHistory {
 public:
  virtual ~ActionHistory() = default;

  // Every entry, newest first (copies).
  virtual std::vector<Item> Items() const = 0;
  // The newest failed run, or none.
  virtual std::optional<Item> LastFailure() const = 0;
  // The newest succeeded run among the kept entries, or none.
  virtual std::optional<Item> LastSuccess() const = 0;
  // Records one step of a run: `queue_err` is the queue's error of that step, `action_err` the
  // action's; returns a copy of the updated entry.
  virtual Item UpdateEntry(const std::optional<Error>& queue_err,
                           const std::optional<Error>& action_err, ActionStatus requested) = 0;
  // Both lists as one copy, the form readers and the JSON writer take.
  virtual core::plugin::ActionHistory Snapshot() const = 0;
};

std::shared_ptr<ActionHistory> NewActionHistory();

// Action name to that name's live history.
using ActionsHistory = std::map<std::string, std::shared_ptr<ActionHistory>, std::less<>>;
// Task id (or "any_task") to the histories of its actions.
using TaskActionsHistory = std::map<std::string, ActionsHistory, std::less<>>;

// Copies of the histories, as the core's readers take them.
core::plugin::ActionsHistory Snapshot(const ActionsHistory& histories);

// Reads a status from JSON: a text naming a status gives it (any other text, "unknown" too,
// gives 8), a number is truncated, any other JSON value leaves `status` as it is. Only text that
// is not JSON fails.
Result<> UnmarshalStatusJSON(std::string_view json, ActionStatus& status);

}  // namespace zelk::control::v2::plugin::action::history
