// The work manager: three bounded queues (collect, publish, process), each served by a pool of up
// to N worker threads, that run the jobs of every task's firings.
//
//   auto wm = newWorkManager({CollectQSizeOption(25), CollectWkrSizeOption(4), ...});
//   wm->Start();
//   auto qj = wm->Work(job);                     // never blocks
//   std::vector<Error> errs = qj->Promise()->Await();
//   ...
//   wm->Stop();                                   // returns at once
//
// Submitting never blocks: a job enters its queue at once or its promise completes at once with
// "limit exceeded" (queue full) or "work manager is closed" (stopped). Every promise completes:
// with the job's errors once a worker ran it, with "worker refused to run overdue job." appended
// when its deadline (on the daemon clock) had passed when a worker took it, or with "worker
// closed" when the manager stopped while it waited in its queue. No job enters a queue after
// Stop has returned.
//
// A pool starts empty: a worker is started (a parked detached thread when one is idle) when a job
// enters a queue that no free worker will take, up to the pool's size, and it ends once its queue
// has been empty for a few seconds, so an idle daemon holds no worker and its threads park only for
// their minute.
//
// Workers are not joined: a job that never returns keeps its worker, and a stop must not wait
// for plugin code. Each worker owns what it uses, so it may outlive the manager; WaitWorkers
// lets a test (or a caller with a bound) wait until the workers started so far have ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/promise/promise.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"
#include "scheduler/job.h"

namespace zelk::scheduler {

// A submitted job and the promise its worker completes.
class queuedJob {
 public:
  virtual ~queuedJob() = default;
  virtual std::shared_ptr<job> Job() const = 0;
  virtual std::shared_ptr<pkg::promise::Promise> Promise() const = 0;
};

// What a task submits its jobs through.
class managesWork {
 public:
  virtual ~managesWork() = default;
  // Never blocks and never fails by itself: every failure comes through the record's promise.
  virtual std::shared_ptr<queuedJob> Work(std::shared_ptr<job> j) = 0;
};

class workManager;

// Sets one setting of a work manager and gives back the option that sets it back.
class workManagerOption {
 public:
  using Fn = std::function<workManagerOption(workManager&)>;
  workManagerOption() = default;
  explicit workManagerOption(Fn fn) : fn_(std::move(fn)) {}
  explicit operator bool() const { return static_cast<bool>(fn_); }
  workManagerOption operator()(workManager& wm) const {
    return fn_ ? fn_(wm) : workManagerOption();
  }

 private:
  Fn fn_;
};

workManagerOption CollectQSizeOption(uint64_t n);
workManagerOption PublishQSizeOption(uint64_t n);
workManagerOption ProcessQSizeOption(uint64_t n);
workManagerOption CollectWkrSizeOption(uint64_t n);
workManagerOption PublishWkrSizeOption(uint64_t n);
workManagerOption ProcessWkrSizeOption(uint64_t n);

class workManager final : public managesWork {
 public:
  static constexpr uint64_t kDefaultQSize = 25;
  static constexpr uint64_t kDefaultWorkerSize = 4;

  // Makes the queues, when stopped; workers start as jobs come.
  void Start();
  // Signals every worker to end, when started, and tells the jobs still queued "worker closed";
  // returns at once.
  void Stop();
  std::shared_ptr<queuedJob> Work(std::shared_ptr<job> j) override;

  bool IsStarted() const;
  // Waits until every worker of every start so far has ended; false when `timeout` passed first.
  bool WaitWorkers(std::chrono::nanoseconds timeout) const;

 private:
  friend workManagerOption CollectQSizeOption(uint64_t);
  friend workManagerOption PublishQSizeOption(uint64_t);
  friend workManagerOption ProcessQSizeOption(uint64_t);
  friend workManagerOption CollectWkrSizeOption(uint64_t);
  friend workManagerOption PublishWkrSizeOption(uint64_t);
  friend workManagerOption ProcessWkrSizeOption(uint64_t);

  using Queue = pkg::sync::Channel<std::shared_ptr<queuedJob>>;

  // One queue and the workers serving it. `mu` orders a job's entry against a worker's look at
  // an empty queue, so no job waits in a queue that no worker will take.
  struct crew {
    crew(uint64_t queue_size, uint64_t workers, const char* kind)
        : queue(queue_size), size(workers), type(kind) {}
    Queue queue;
    const uint64_t size;
    const char* const type;
    std::mutex mu;
    uint64_t alive = 0;    // guarded by mu
    uint64_t running = 0;  // guarded by mu: workers in a job
  };

  static workManagerOption sizeOption(uint64_t workManager::*field, uint64_t n,
                                      workManagerOption (*maker)(uint64_t));
  // Starts one worker of `c`, which counts it already; false when no thread could be started.
  bool spawn(const std::shared_ptr<crew>& c);
  std::shared_ptr<crew> crewOf(jobType type) const;

  int state_ = 0;  // 0 stopped, 1 started
  uint64_t collectQSize_ = kDefaultQSize;
  uint64_t publishQSize_ = kDefaultQSize;
  uint64_t processQSize_ = kDefaultQSize;
  uint64_t collectWorkerSize_ = kDefaultWorkerSize;
  uint64_t publishWorkerSize_ = kDefaultWorkerSize;
  uint64_t processWorkerSize_ = kDefaultWorkerSize;
  std::shared_ptr<crew> collect_, publish_, process_;
  pkg::sync::Signal workersKillChan_;
  mutable std::shared_mutex stateMutex_;
  // Counts living workers; shared with them so it outlives the manager.
  std::shared_ptr<pkg::sync::WaitGroup> alive_ = std::make_shared<pkg::sync::WaitGroup>();
};

// A stopped manager with 25 entries and 4 workers per queue, changed by `options` in order.
std::shared_ptr<workManager> newWorkManager(const std::vector<workManagerOption>& options = {});

}  // namespace zelk::scheduler
