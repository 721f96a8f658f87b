// Signal: a one-shot event without data, like a Go channel that is only ever closed. Closing it
// releases every current and future waiter; it never opens again.
//
// Signal is a handle: copies share one event. A default-constructed Signal is a fresh, open one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "pkg/sync/waiter.h"

namespace zelk::pkg::sync {

class Select;

namespace internal {
class SignalState final : public Source {
 public:
  bool TryLocked(Waiter& w) override;
  void EnqueueLocked(Waiter& w) override { waiters_.PushBack(&w); }
  void DequeueLocked(Waiter& w) override { waiters_.Remove(&w); }
  bool Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_ = false;
  WaitQueue waiters_;
};
}  // namespace internal

class Signal {
 public:
  Signal();

  // Closes the signal; true for the call that closed it, false when it was closed already.
  bool Close() const;
  bool IsClosed() const { return state_->closed(); }

  void Wait() const;
  // False when the time passed before the signal closed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

 private:
  friend class Select;
  internal::Source* source() const { return state_.get(); }

  std::shared_ptr<internal::SignalState> state_;
};

}  // namespace zelk::pkg::sync
