// A pool that runs each function it is given on a thread of its own, reusing threads that
// finished earlier work. Making and ending a thread per short job costs the whole process: with
// thousands of threads alive, every stack mapped or given back makes all cores flush their
// address caches. The scheduler runs its event deliveries and the submissions of each firing's
// workflow nodes here.
//
//   auto pool = elasticPool::New("gomit", lg);
//   if (!pool->Go([event, handler] { handler->HandleGomitEvent(event); })) ... // no thread
//
// Go never runs the function on the caller's thread and never waits for other work. Up to
// `threads` threads are made as work comes; beyond that, work waits for the next thread to come
// free, and work that has waited `patience` gets a thread of its own, so functions that block
// (a plugin call, a handler waiting on a lock) hold up nothing for longer than that. Threads idle
// for `idle` end, all but `keep`. Each thread owns a share of the pool and of what it runs, so
// the pool may go while its threads finish; functions run under the crash guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace zelk::scheduler {

// By default an idle thread soon goes back to the detached threads' park, where it waits its
// minute for work of any kind, so a pool of an idle daemon holds no thread.
struct elasticPoolLimits {
  size_t threads = 64;
  std::chrono::nanoseconds patience = std::chrono::milliseconds(20);
  std::chrono::nanoseconds idle = std::chrono::seconds(1);
  size_t keep = 0;
};

class elasticPool : public std::enable_shared_from_this<elasticPool> {
 public:
  using limits = elasticPoolLimits;

  static std::shared_ptr<elasticPool> New(std::string label, pkg::log::Entry lg,
                                          limits l = limits());

  // Hands `fn` to an idle thread, a new one, or the queue; false when it could be none of them
  // (no thread could be started and none exists to take it later).
  bool Go(std::function<void()> fn);

  // Threads alive now; those among them waiting for work; work waiting for a thread.
  size_t Threads() const;
  size_t Idle() const;
  size_t Queued() const;

 private:
  struct slot {
    std::condition_variable cv;
    std::function<void()> work;
    bool assigned = false;
  };
  struct waiting {
    std::function<void()> work;
    std::chrono::steady_clock::time_point since;
  };

  elasticPool(std::string label, pkg::log::Entry lg, limits l);
  // Starts a thread that runs `first`; mu_ is held, and threads_ counts it already.
  bool spawnLocked(std::function<void()> first);
  void loop(std::function<void()> first);
  // While work waits: gives every piece that waited `patience` a thread of its own.
  void watch();

  const std::string label_;
  const pkg::log::Entry log_;
  const limits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<slot>> idle_;  // most recently idle last
  std::deque<waiting> queue_;
  size_t threads_ = 0;
  bool watching_ = false;
};

}  // namespace zelk::scheduler
