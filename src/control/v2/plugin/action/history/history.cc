#include "control/v2/plugin/action/history/history.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/chrono/chrono.h"

namespace zelk::control::v2::plugin::action::history {

const Error& ErrActionQueueTimedOut() {
  static const Error& e = *new Error("action queue timed out");
  return e;
}

const Error& ErrActionQueueCanceled() {
  static const Error& e = *new Error("action queue canceled");
  return e;
}

namespace {

bool IsFinal(ActionStatus s) {
  return s == ActionStatus::kSucceeded || s == ActionStatus::kFailed ||
         s == ActionStatus::kTimedOut || s == ActionStatus::kCanceled;
}

class actionHistory final : public ActionHistory {
 public:
  std::vector<Item> Items() const override {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::optional<Item> LastFailure() const override {
    std::lock_guard lock(mu_);
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }

  std::optional<Item> LastSuccess() const override {
    std::lock_guard lock(mu_);
    for (const Item& i : events_) {
      if (i.Status_ == ActionStatus::kSucceeded) return i;
    }
    return std::nullopt;
  }

  Item UpdateEntry(const std::optional<Error>& queue_err, const std::optional<Error>& action_err,
                   ActionStatus requested) override {
    std::lock_guard lock(mu_);
    if (requested == ActionStatus::kUnknown) requested = ActionStatus::kWaiting;
    // Runs of one action overlap when a second one waits for the slot the first holds: the
    // slot goes to the oldest waiting run, and the release belongs to the run executing
    // (never to a run whose wait failed: that one never releases). Without such a run, the
    // newest entry is the one to update, as for a lone run.
    auto pick = [&]() -> Item* {
      if (requested == ActionStatus::kExecuting) {
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
          if (it->Status_ == ActionStatus::kWaiting) return &*it;
        }
      } else if (requested != ActionStatus::kWaiting) {
        for (Item& i : events_) {
          if (i.Status_ == ActionStatus::kExecuting && !i.err) return &i;
        }
      }
      return nullptr;
    };
    Item* picked = pick();
    if (picked == nullptr && (requested == ActionStatus::kWaiting || events_.empty() ||
                              IsFinal(events_.front().Status_))) {
      Item fresh;
      fresh.LockingTime_ = pkg::chrono::Now();
      events_.insert(events_.begin(), std::move(fresh));
      if (events_.size() > kMaxHistory) events_.resize(kMaxHistory);
    }
    Item& n = picked != nullptr ? *picked : events_.front();
    if (!n.err) n.SetErr(queue_err);
    if (requested != ActionStatus::kCompleted) {
      n.Status_ = requested;
    } else if (n.Status_ < ActionStatus::kCompleted) {
      if (queue_err && queue_err->Is(ErrActionQueueCanceled())) {
        n.Status_ = ActionStatus::kCanceled;
      } else if (queue_err && queue_err->Is(ErrActionQueueTimedOut())) {
        n.Status_ = ActionStatus::kTimedOut;
      } else if (queue_err) {
        n.Status_ = ActionStatus::kFailed;
        n.SetErr(queue_err);
      } else if (action_err) {
        n.Status_ = ActionStatus::kFailed;
        n.SetErr(action_err);
      } else {
        n.Status_ = ActionStatus::kSucceeded;
      }
    }
    if (requested == ActionStatus::kExecuting) {
      n.LockedTime_ = pkg::chrono::Now();
    } else if (requested > ActionStatus::kExecuting) {
      n.UnlockedTime_ = pkg::chrono::Now();
    }
    if (n.err && IsFinal(n.Status_)) {
      errors_.insert(errors_.begin(), n);
      if (errors_.size() > kMaxHistory) errors_.resize(kMaxHistory);
    }
    return n;
  }

  core::plugin::ActionHistory Snapshot() const override {
    std::lock_guard lock(mu_);
    return core::plugin::ActionHistory{events_, errors_};
  }

 private:
  mutable std::mutex mu_;
  std::vector<Item> events_;  // newest first
  std::vector<Item> errors_;  // newest first
};

}  // namespace

std::shared_ptr<ActionHistory> NewActionHistory() { return std::make_shared<actionHistory>(); }

core::plugin::ActionsHistory Snapshot(const ActionsHistory& histories) {
  core::plugin::ActionsHistory out;
  for (const auto& [name, h] : histories) {
    if (h) out.emplace(name, h->Snapshot());
  }
  return out;
}

Result<> UnmarshalStatusJSON(std::string_view json, ActionStatus& status) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    for (int i = 1; i <= 7; ++i) {
      if (text == core::plugin::String(static_cast<ActionStatus>(i))) {
        status = static_cast<ActionStatus>(i);
        return {};
      }
    }
    status = static_cast<ActionStatus>(8);
  } else if (v.is_number_integer()) {
    status = static_cast<ActionStatus>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    status = static_cast<ActionStatus>(static_cast<int64_t>(std::trunc(v.get<double>())));
  }
  return {};
}

}  // namespace zelk::control::v2::plugin::action::history
