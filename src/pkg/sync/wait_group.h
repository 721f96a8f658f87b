// WaitGroup waits for a set of threads to finish; Once runs a function exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zelk::pkg::sync {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `delta` (may be negative) to the counter; waiters are released when it reaches zero.
  // Throws std::logic_error when the counter would fall below zero, which is a caller's bug.
  void Add(int64_t delta);
  void Done() { Add(-1); }
  void Wait();
  // False when the time passed before the counter reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs `fn` on the first call only; later and concurrent calls return once it has finished.
  // When `fn` throws, the exception goes to the caller and the Once still counts as done.
  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::invoke(std::forward<F>(fn));
  }

 private:
  std::atomic<bool> done_ = false;
  std::mutex mu_;
};

}  // namespace zelk::pkg::sync
