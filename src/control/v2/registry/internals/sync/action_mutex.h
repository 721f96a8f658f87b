// The action queue of one plugin instance or of one task on it: actions of the same name wait
// for each other (first come, first served), actions of different names run side by side. The
// queue also keeps the history of every action name and the statistics of its instance or task.
//
//   if (auto ok = q->LockAction("collect"); !ok) return ok;   // waits at most 300 s
//   Result<> result = action.Do(plugin);
//   auto [item, release_err] = q->UnlockAction("collect", ErrorOf(result));
//
// Clear ends the queue: every thread waiting for a slot at that moment proceeds as if it had the
// slot, a thread that reaches a slot after the clear fails with "action queue canceled", and an
// action that still holds a slot ends its run with "invalid last entry". A cleared queue can be
// used again: names start afresh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/v2/plugin/action/history/history.h"
#include "control/v2/plugin/action/stats/stats.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace zelk::control::v2::registry::internals::sync {

namespace history = plugin::action::history;
namespace stats = plugin::action::stats;

// What giving a slot back yields: the completed history entry (none when the queue was cleared
// meanwhile) and the release's own error.
struct Unlocked {
  std::optional<history::Item> item;
  std::optional<Error> err;
};

// How long the registry's queues wait for a slot or a release.
inline constexpr std::chrono::nanoseconds kDefaultWaitTimeout = std::chrono::seconds(300);

class ActionMutex {
 public:
  virtual ~ActionMutex() = default;

  // The live histories of the action names whose lower-case form contains the lower-case
  // `filter` ("" matches every name).
  virtual history::ActionsHistory ActionHistory(std::string_view filter) const = 0;
  // Never fails.
  virtual Result<> Clear() = 0;
  // No error: the caller holds the slot and must give it back with UnlockAction. Errors:
  // "action queue timed out", "action queue canceled".
  virtual Result<> LockAction(const std::string& name) = 0;
  virtual stats::Table Stats() const = 0;
  // Gives the slot back and completes the name's history entry with `action_err`; without an
  // entry to complete the error is "invalid last entry" and there is no item.
  virtual Unlocked UnlockAction(const std::string& name,
                                const std::optional<Error>& action_err) = 0;
  virtual void UpdateStats(const stats::Table& update) = 0;
};

// `debug` logs every slot operation at trace level.
std::shared_ptr<ActionMutex> NewActionMutex(
    std::shared_ptr<stats::StatisticsManager> stats,
    std::chrono::nanoseconds wait_timeout = kDefaultWaitTimeout, bool debug = true,
    pkg::log::Entry lg = pkg::log::Entry());

// "invalid last entry".
const Error& ErrInvalidLastEntry();

}  // namespace zelk::control::v2::registry::internals::sync
