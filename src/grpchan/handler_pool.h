// The threads that run service handlers. Each call gets a thread of its own for as long as its
// handler runs; a thread that finished a handler parks in the pool and leaves it after a minute
// without work. The pool grows with the number of handlers running at once.
//
// Waking a sleeping thread costs more than a short in-process call, so the thread that went idle
// last (the one the next job goes to) checks for work for a moment before it sleeps. Only that
// one: a thread that another one followed into the idle list sleeps at once. The moment adapts:
// a check that finds no job halves it, down to none, and a job that reaches a sleeping thread
// sooner than the longest check would have lasted doubles it.
//
//   grpchan::HandlerPool::Default().Run([state] { RunHandler(*state); });
//
// A job owns what it uses (captured by value or shared pointer): the thread may outlive the
// object that submitted it. A job that throws is logged by the crash guard; the thread goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "grpchan/spin.h"
#include "pkg/errors/errors.h"

namespace zelk::grpchan {

class HandlerPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    // The longest an idle thread checks for work before it sleeps.
    std::chrono::nanoseconds spin;
    // How long a sleeping thread waits for work before it ends.
    std::chrono::nanoseconds idle_exit;
  };

  // The process-wide pool; never destroyed, so handlers may run while the process exits.
  static HandlerPool& Default();

  explicit HandlerPool(Options options);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on an idle thread, or on a new one when none is idle.
  void Run(Job job);

  // Threads that wait for work, and threads alive; for tests.
  size_t IdleCount() const;
  size_t ThreadCount() const;

  // Where the jobs given to Run went since the pool was made: to a thread that was still awake
  // (no wake-up), to a sleeping thread woken for it, or to a new thread. For tests and
  // benchmarks that count a call's hand-overs.
  struct Counts {
    uint64_t awake = 0;
    uint64_t woken = 0;
    uint64_t started = 0;

    uint64_t jobs() const { return awake + woken + started; }
    // The threads that had to be woken or made for the jobs.
    uint64_t wakeups() const { return woken + started; }
    Counts operator-(const Counts& before) const {
      return Counts{.awake = awake - before.awake,
                    .woken = woken - before.woken,
                    .started = started - before.started};
    }
  };
  Counts Counted() const;

 private:
  struct Worker;

  void Loop(const std::shared_ptr<Worker>& self, Job job);
  bool AwaitJob(Worker& w);
  bool RemoveIdle(Worker* w);

  const Options options_;
  AdaptiveSpin spin_;
  mutable std::mutex mu_;
  std::vector<Worker*> idle_;
  size_t threads_ = 0;
  // The thread that went idle last, the only one that checks for work before it sleeps; only
  // compared, never followed.
  std::atomic<const Worker*> spinner_{nullptr};
  std::atomic<uint64_t> awake_{0};
  std::atomic<uint64_t> woken_{0};
  std::atomic<uint64_t> started_{0};
};

// The error a caller gets when its handler threw: Internal (13) with the exception's text. The
// crash is logged at warning level with the method; the process goes on.
Error HandlerCrash(std::string_view full_method, const std::exception_ptr& crash);

}  // namespace zelk::grpchan
