// The threads that run service handlers. Each call gets a thread of its own for as long as its
// handler runs; a thread that finished a handler stays warm for a moment (checking for the next
// call before it sleeps) and parks in the pool, and leaves the pool after a minute without work.
// The pool grows with the number of handlers running at once.
//
//   grpchan::HandlerPool::Default().Run([state] { RunHandler(*state); });
//
// A job owns what it uses (captured by value or shared pointer): the thread may outlive the
// object that submitted it. A job that throws is logged by the crash guard; the thread goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::grpchan {

class HandlerPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    // How long an idle thread checks for work before it sleeps.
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

 private:
  struct Worker;

  void Loop(const std::shared_ptr<Worker>& self, Job job);
  bool AwaitJob(Worker& w);
  bool RemoveIdle(Worker* w);

  const Options options_;
  mutable std::mutex mu_;
  std::vector<Worker*> idle_;
  size_t threads_ = 0;
};

// The error a caller gets when its handler threw: Internal (13) with the exception's text. The
// crash is logged at warning level with the method; the process goes on.
Error HandlerCrash(std::string_view full_method, const std::exception_ptr& crash);

}  // namespace zelk::grpchan
