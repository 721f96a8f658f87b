/*
 * Hands work to threads in a fixed order of preference: an idle thread, a new one while under the
 * limit, then the queue. Busy threads drain the queue as they finish, and a watcher, alive only
 * while work waits, starts extra threads for entries that waited too long. The idle list, queue,
 * thread count and watcher flag are all guarded by mu_, which is never held while work runs.
 */
#include "scheduler/elastic_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/recovery/recovery.h"

namespace zelk::scheduler {

// The constructor is private, which rules out make_shared; shared ownership is required because
// the threads take their share through shared_from_this.
std::shared_ptr<elasticPool> elasticPool::New(std::string label, pkg::log::Entry lg, limits l) {
  return std::shared_ptr<elasticPool>(new elasticPool(std::move(label), std::move(lg), l));
}

elasticPool::elasticPool(std::string label, pkg::log::Entry lg, limits l)
    : label_(std::move(label)), log_(std::move(lg)), limits_(l) {}

bool elasticPool::spawnLocked(std::function<void()> first) {
  try {
    pkg::recovery::GoDetached(label_, log_,
                              [self = shared_from_this(), first = std::move(first)]() mutable {
                                self->loop(std::move(first));
                              });
  } catch (const std::system_error&) {
    return false;
  }
  // Counted only once the start succeeded. The new thread cannot lower the count first, since it
  // needs mu_ for that and the caller still holds it.
  ++threads_;
  return true;
}

bool elasticPool::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    std::shared_ptr<slot> s = std::move(idle_.back());
    idle_.pop_back();
    s->work = std::move(fn);
    s->assigned = true;
    // Woken after the lock is let go, so the thread does not wake only to wait for it.
    lock.unlock();
    s->cv.notify_one();
    return true;
  }
  // Passes a copy of fn, so that after a failed start the original can still be queued.
  if (threads_ < limits_.threads && spawnLocked(fn)) return true;
  // Every thread is busy: the first to come free takes it, or the watcher gives it a thread.
  if (threads_ == 0) return false;
  queue_.push_back({std::move(fn), std::chrono::steady_clock::now()});
  if (!watching_) {
    watching_ = true;
    try {
      pkg::recovery::GoDetached(label_ + "-watch", log_,
                                [self = shared_from_this()] { self->watch(); });
    } catch (const std::system_error&) {
      // The busy threads still take the queue in turn.
      watching_ = false;
    }
  }
  return true;
}

void elasticPool::loop(std::function<void()> first) {
  std::function<void()> work = std::move(first);
  const auto me = std::make_shared<slot>();
  for (;;) {
    pkg::recovery::Set(log_, label_, work);
    // Frees what the finished work captured before the lock is taken and before this thread counts
    // as idle.
    work = nullptr;
    std::unique_lock lock(mu_);
    if (!queue_.empty()) {
      work = std::move(queue_.front().work);
      queue_.pop_front();
      continue;
    }
    me->assigned = false;
    idle_.push_back(me);
    for (;;) {
      if (me->cv.wait_for(lock, limits_.idle, [&] { return me->assigned; })) break;
      // A timed-out wait means nothing was assigned, so the slot is still in idle_ and must leave
      // it before the thread ends. Otherwise Go could hand work to a thread that is gone.
      if (threads_ > limits_.keep) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), me));
        --threads_;
        return;
      }
    }
    work = std::move(me->work);
  }
}

void elasticPool::watch() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    // Entries are queued in time order, so the front is due first. With 20 ms of patience, entries
    // queued at 0 and 5 ms are due at 20 and 25 ms.
    const auto due = queue_.front().since + limits_.patience;
    lock.unlock();
    std::this_thread::sleep_until(due);
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    while (!queue_.empty() && queue_.front().since + limits_.patience <= now) {
      // Goes past limits_.threads on purpose. The entry is removed only after its thread has
      // started, so a failed start loses nothing.
      if (!spawnLocked(queue_.front().work)) break;
      queue_.pop_front();
    }
    if (!queue_.empty() && queue_.front().since + limits_.patience <= now) {
      // No thread can be started now; try again after another wait.
      lock.unlock();
      std::this_thread::sleep_for(limits_.patience);
      lock.lock();
    }
  }
  // Cleared under the same lock that saw the queue empty, so the next Go that queues work starts a
  // new watcher.
  watching_ = false;
}

size_t elasticPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t elasticPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t elasticPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace zelk::scheduler
