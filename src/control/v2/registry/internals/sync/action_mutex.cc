/*
 * Runs actions of the same name one at a time, while actions of different names do not wait for
 * each other. LockAction finds or creates the name's entry, waits on its slot and notes each stage
 * in its history; UnlockAction frees the slot and completes that history. The map's lock is held
 * only for lookups and history updates, not during a wait. Clear closes the slots and drops the
 * entries, so code that comes back from a wait must look its entry up again.
 */
#include "control/v2/registry/internals/sync/action_mutex.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "pkg/sync/rwmutex.h"

namespace zelk::control::v2::registry::internals::sync {

// The error is allocated once and not destroyed, so the reference stays valid even while other
// static objects are torn down at exit.
const Error& ErrInvalidLastEntry() {
  static const Error& e = *new Error("invalid last entry");
  return e;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One action name's slot: at most one holder, waiters served in arrival order.
class Slot {
 public:
  Result<> Acquire(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(history::ErrActionQueueCanceled());
    // Tickets rise by one per caller and double as the place in the line, which lets Close release
    // all earlier callers with a single number.
    const uint64_t ticket = next_++;
    line_.push_back(ticket);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (ticket < released_below_) {
        // The queue was cleared while this thread waited: it goes ahead.
        return {};
      }
      if (closed_) {
        Leave(ticket);
        return Fail(history::ErrActionQueueCanceled());
      }
      // Both conditions are needed: a newcomer that finds the slot free must still let those ahead
      // of it go first.
      if (!held_ && line_.front() == ticket) {
        line_.pop_front();
        held_ = true;
        return {};
      }
      // The deadline is fixed before the loop, so wake-ups meant for others do not extend the
      // wait.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        // Close may have run just as the time ran out; being released takes precedence over the
        // time-out.
        if (ticket < released_below_) return {};
        Leave(ticket);
        // If the slot is free, the next in line may have been woken earlier and gone back to sleep
        // because it was not at the front. Without this call it could sleep until its own
        // deadline.
        cv_.notify_all();
        return Fail(history::ErrActionQueueTimedOut());
      }
    }
  }

  // Waits until the slot is held, so a release that comes before its acquire pairs up with it, or
  // times out if none comes. On a closed slot it succeeds at once.
  Result<> Release(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return held_ || closed_; })) {
      return Fail(history::ErrActionQueueTimedOut());
    }
    held_ = false;
    cv_.notify_all();
    return {};
  }

  // Lets every waiting thread through and closes the slot for good.
  void Close() {
    std::lock_guard lock(mu_);
    // With tickets 0, 1 and 2 handed out, `next_` is 3 and any of them still waiting returns
    // success. Later callers are refused by `closed_`.
    released_below_ = next_;
    line_.clear();
    held_ = false;
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void Leave(uint64_t ticket) {
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (*it == ticket) {
        line_.erase(it);
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closed_ = false;
  uint64_t next_ = 0;
  uint64_t released_below_ = 0;
  std::deque<uint64_t> line_;
};

struct Entry {
  std::shared_ptr<Slot> actionLockCh = std::make_shared<Slot>();
  std::shared_ptr<history::ActionHistory> actionHistory = history::NewActionHistory();
};

class actionMutex final : public ActionMutex {
 public:
  actionMutex(std::shared_ptr<stats::StatisticsManager> stats, std::chrono::nanoseconds timeout,
              bool debug, pkg::log::Entry lg)
      : waitTimeout_(timeout), statsManager_(std::move(stats)), debug_(debug), lg_(std::move(lg)) {}

  // Matches names that contain the filter, without regard to case; an empty filter matches every
  // name.
  history::ActionsHistory ActionHistory(std::string_view filter) const override {
    const std::string want = Lower(filter);
    history::ActionsHistory out;
    std::shared_lock lock(lockMapMu_);
    for (const auto& [name, entry] : lockMap_) {
      if (Lower(name).find(want) != std::string::npos) {
        out.emplace(name, entry.actionHistory);
      }
    }
    return out;
  }

  Result<> Clear() override {
    Trace("clearing");
    {
      std::unique_lock lock(lockMapMu_);
      // Slots are closed before the entries go, since waiting threads hold their own pointer to
      // the slot and would otherwise not learn of the removal.
      for (auto& [name, entry] : lockMap_) entry.actionLockCh->Close();
      lockMap_.clear();
    }
    Trace("cleared");
    return {};
  }

  Result<> LockAction(const std::string& name) override {
    Trace("locking action ", name);
    std::shared_ptr<Slot> slot;
    {
      // The exclusive lock is needed because the lookup may insert the entry. The copied pointer
      // keeps the slot alive if Clear erases the entry during the wait.
      std::unique_lock lock(lockMapMu_);
      Entry& e = lockMap_[name];
      e.actionHistory->UpdateEntry(std::nullopt, std::nullopt, history::ActionStatus::kWaiting);
      slot = e.actionLockCh;
    }
    Result<> waited = slot->Acquire(waitTimeout_);
    Trace("locked action ", name);
    std::optional<Error> err;
    if (!waited) err = waited.error();
    {
      std::unique_lock lock(lockMapMu_);
      // A plain find, so that an entry removed by Clear is not created anew. A waiter released by
      // Clear gets here with success and no entry.
      if (auto it = lockMap_.find(name); it != lockMap_.end()) {
        it->second.actionHistory->UpdateEntry(err, std::nullopt, history::ActionStatus::kExecuting);
      } else {
        lg_.With("action", name).Error("locked lockMap disappeared");
      }
    }
    return waited;
  }

  stats::Table Stats() const override { return statsManager_->GetAll(); }

  Unlocked UnlockAction(const std::string& name, const std::optional<Error>& action_err) override {
    Trace("unlocking action ", name);
    std::shared_ptr<Slot> slot;
    std::optional<Error> release_err;
    {
      std::unique_lock lock(lockMapMu_);
      if (auto it = lockMap_.find(name); it != lockMap_.end()) {
        slot = it->second.actionLockCh;
      } else {
        release_err = Error("locked lockMap disappeared");
      }
    }
    if (slot) {
      // Release may block for up to the time-out, so the map's lock is not held here.
      if (auto ok = slot->Release(waitTimeout_); !ok) release_err = ok.error();
    }
    Trace("unlocked action ", name);
    // The entry is looked up a second time because Clear can have removed it meanwhile. Without it
    // there is no history to complete, and the caller gets the invalid-entry error instead of the
    // release error.
    std::unique_lock lock(lockMapMu_);
    auto it = lockMap_.find(name);
    if (it == lockMap_.end()) {
      lg_.With("action", name).Error("locked lockMap disappeared");
      return Unlocked{std::nullopt, ErrInvalidLastEntry()};
    }
    auto item = it->second.actionHistory->UpdateEntry(release_err, action_err,
                                                      history::ActionStatus::kCompleted);
    return Unlocked{std::move(item), release_err};
  }

  void UpdateStats(const stats::Table& update) override { statsManager_->UpdateAll(update); }

 private:
  // "(lockMap 0x...) <what>", at trace level when the queue's debug switch is on.
  void Trace(std::string_view what, std::string_view name = {}) const {
    if (!debug_ || !lg_.Enabled(pkg::log::Level::kTrace)) return;
    lg_.Tracef("(lockMap {}) {}{}", fmt::ptr(this), what, name);
  }

  mutable pkg::sync::RWMutex lockMapMu_;
  std::map<std::string, Entry, std::less<>> lockMap_;
  std::chrono::nanoseconds waitTimeout_;
  std::shared_ptr<stats::StatisticsManager> statsManager_;
  bool debug_;
  pkg::log::Entry lg_;
};

}  // namespace

std::shared_ptr<ActionMutex> NewActionMutex(std::shared_ptr<stats::StatisticsManager> stats,
                                            std::chrono::nanoseconds wait_timeout, bool debug,
                                            pkg::log::Entry lg) {
  return std::make_shared<actionMutex>(std::move(stats), wait_timeout, debug, std::move(lg));
}

}  // namespace zelk::control::v2::registry::internals::sync
