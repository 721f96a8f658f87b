/*
 * Implements a one-shot event on top of Select: closing sets a flag and completes the queued
 * waiters, while the wait methods check the flag first and run a Select only if it is still unset.
 */
#include "pkg/sync/signal.h"

#include "pkg/sync/select.h"

namespace zelk::pkg::sync {
namespace internal {

bool SignalState::TryLocked(Waiter& w) {
  w.ok = closed();
  return w.ok;
}

bool SignalState::Close() {
  std::lock_guard lock(mu);
  if (closed()) return false;
  closed_.store(true, std::memory_order_release);
  // The flag was set under this same lock, so a Select either sees it in TryLocked or is already
  // in this queue.
  while (Waiter* w = waiters_.PopClaimed()) {
    w->ok = true;
    w->sel->Wake();
  }
  return true;
}

}  // namespace internal

Signal::Signal() : state_(std::make_shared<internal::SignalState>()) {}

bool Signal::Close() const { return state_->Close(); }

void Signal::Wait() const {
  if (IsClosed()) return;
  Select().Closed(*this).Run();
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  if (IsClosed()) return true;
  return Select().Closed(*this).After(timeout).Run() == 0;
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (IsClosed()) return true;
  return Select().Closed(*this).Until(deadline).Run() == 0;
}

}  // namespace zelk::pkg::sync
