// The waiting machinery shared by channels, signals and Select. Not for direct use.
//
// Every blocking operation is a Selector with one Waiter per case, queued on the sources (channels,
// signals) it waits on. Whoever completes an operation first claims the selector (one atomic
// compare-and-swap), does the hand-over while holding the source's lock, and then wakes it. A
// selector is claimed at most once per wait, so a value is delivered to exactly one waiter and a
// stale waiter of a selector that already fired is skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zelk::pkg::sync::internal {

class Selector {
 public:
  // Claims the selector for case `index`; only the first claim of a wait succeeds.
  bool TryClaim(int index) {
    int expected = -1;
    return fired_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  int fired() const { return fired_.load(std::memory_order_acquire); }

  // Called by the claimer once the hand-over is complete. Notifies under the lock: the waiting
  // thread may destroy the selector as soon as it sees done_.
  void Wake() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  // False when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return done_; });
  }

 private:
  std::atomic<int> fired_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

enum class Op : uint8_t { kRecv, kSend };

// One case of a selector, queued on one source.
struct Waiter {
  Selector* sel = nullptr;
  int index = 0;
  Op op = Op::kRecv;
  // kRecv on a channel: the std::optional<T> to fill; kSend: the T to move from.
  void* slot = nullptr;
  // Set by the completer: a value moved (false: the source was closed).
  bool ok = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
};

// An intrusive FIFO of waiters; guarded by its source's lock.
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  // Waiters queued, stale ones included; for tests.
  size_t size() const {
    size_t n = 0;
    for (const Waiter* w = head_; w != nullptr; w = w->next) ++n;
    return n;
  }

  void PushBack(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
    w->queued = true;
  }

  void Remove(Waiter* w) {
    if (!w->queued) return;
    (w->prev != nullptr ? w->prev->next : head_) = w->next;
    (w->next != nullptr ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
  }

  // Takes waiters off the front until one whose selector this call claims; nullptr when none.
  // Waiters of selectors that already fired elsewhere are dropped on the way.
  Waiter* PopClaimed() {
    while (head_ != nullptr) {
      Waiter* w = head_;
      Remove(w);
      if (w->sel->TryClaim(w->index)) return w;
    }
    return nullptr;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Something a Select can wait on: a channel or a signal.
class Source {
 public:
  virtual ~Source() = default;

  // All three are called with mu held. TryLocked completes the waiter's operation at once when it
  // can (setting w.ok and filling the slot) and reports whether it did.
  virtual bool TryLocked(Waiter& w) = 0;
  virtual void EnqueueLocked(Waiter& w) = 0;
  virtual void DequeueLocked(Waiter& w) = 0;

  std::mutex mu;
};

}  // namespace zelk::pkg::sync::internal
