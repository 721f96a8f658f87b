#include "grpchan/handler_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <utility>

#include "grpchan/spin.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::grpchan {

struct HandlerPool::Worker {
  std::mutex mu;
  std::condition_variable cv;
  // Under mu.
  bool parked = false;
  // Set (release) by the giver after it stored `job` under mu; read (acquire) by the worker.
  std::atomic<bool> has_job{false};
  Job job;
  // Under the pool's mu_: when the thread joined the idle list.
  std::chrono::steady_clock::time_point idle_since;
};

HandlerPool& HandlerPool::Default() {
  static auto* pool =
      new HandlerPool(Options{.spin = kSpinBudget, .idle_exit = std::chrono::minutes(1)});
  return *pool;
}

HandlerPool::HandlerPool(Options options) : options_(options), spin_(options.spin) {}

void HandlerPool::Run(Job job) {
  Worker* w = nullptr;
  std::chrono::steady_clock::time_point idle_since;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      idle_since = w->idle_since;
    } else {
      ++threads_;
    }
  }
  if (w != nullptr) {
    bool parked = false;
    {
      std::lock_guard lock(w->mu);
      w->job = std::move(job);
      w->has_job.store(true, std::memory_order_release);
      parked = w->parked;
      if (parked) w->cv.notify_one();
    }
    if (parked) {
      woken_.fetch_add(1, std::memory_order_relaxed);
      spin_.Waited(std::chrono::steady_clock::now() - idle_since);
    } else {
      awake_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  started_.fetch_add(1, std::memory_order_relaxed);
  auto worker = std::make_shared<Worker>();
  pkg::recovery::GoDetached(
      "grpchan-handler", pkg::log::Entry(),
      [this, worker, job = std::move(job)]() mutable { Loop(worker, std::move(job)); });
}

void HandlerPool::Loop(const std::shared_ptr<Worker>& self, Job job) {
  const pkg::log::Entry lg;
  for (;;) {
    pkg::recovery::Set(lg, "grpchan-handler", job);
    // Whatever the job holds goes now, not when the next one comes.
    job = nullptr;
    {
      std::lock_guard lock(mu_);
      self->idle_since = std::chrono::steady_clock::now();
      idle_.push_back(self.get());
      // A thread idle before this one gets no job before it: it stops checking.
      spinner_.store(self.get(), std::memory_order_relaxed);
    }
    if (!AwaitJob(*self)) break;
    job = std::move(self->job);
    self->job = nullptr;
    self->has_job.store(false, std::memory_order_relaxed);
  }
  std::lock_guard lock(mu_);
  --threads_;
}

bool HandlerPool::AwaitJob(Worker& w) {
  const auto has_job = [&] { return w.has_job.load(std::memory_order_acquire); };
  if (const auto budget = spin_.budget(); budget.count() > 0) {
    // Ends early once another thread went idle after this one.
    const bool ended = SpinUntil(
        [&] { return has_job() || spinner_.load(std::memory_order_relaxed) != &w; }, budget);
    if (!ended) spin_.Missed(budget);
  }
  const Worker* self = &w;
  spinner_.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
  if (has_job()) return true;
  std::unique_lock lock(w.mu);
  w.parked = true;
  if (!w.cv.wait_for(lock, options_.idle_exit, has_job)) {
    w.parked = false;
    lock.unlock();
    if (RemoveIdle(&w)) return false;
    // A giver took this thread off the idle list just now: its job is on the way.
    lock.lock();
    w.parked = true;
    w.cv.wait(lock, has_job);
  }
  w.parked = false;
  return true;
}

bool HandlerPool::RemoveIdle(Worker* w) {
  std::lock_guard lock(mu_);
  auto it = std::find(idle_.begin(), idle_.end(), w);
  if (it == idle_.end()) return false;
  idle_.erase(it);
  return true;
}

size_t HandlerPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

HandlerPool::Counts HandlerPool::Counted() const {
  return Counts{.awake = awake_.load(std::memory_order_relaxed),
                .woken = woken_.load(std::memory_order_relaxed),
                .started = started_.load(std::memory_order_relaxed)};
}

size_t HandlerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_;
}

Error HandlerCrash(std::string_view full_method, const std::exception_ptr& crash) {
  std::string text = pkg::recovery::CrashText(crash);
  pkg::log::Entry()
      .With("_module", "grpchan")
      .With("method", std::string(full_method))
      .With("error", text)
      .Warn("handler threw");
  return StatusError(Code::kInternal, std::move(text));
}

}  // namespace zelk::grpchan
