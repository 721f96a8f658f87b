#include "pkg/sync/wait_group.h"

#include <stdexcept>

namespace zelk::pkg::sync {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  if (count_ + delta < 0) throw std::logic_error("sync: negative WaitGroup counter");
  count_ += delta;
  // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

}  // namespace zelk::pkg::sync
