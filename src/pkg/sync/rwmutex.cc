#include "pkg/sync/rwmutex.h"

#include <cerrno>
#include <cstdlib>

#include "pkg/log/log.h"

namespace zelk::pkg::sync {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t);
}

// A failure of the lock calls means a broken program (unlocking what is not held, memory gone);
// carrying on would only corrupt what the lock guards.
void Check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr));
  // glibc's default lets new readers pass a waiting writer; the lock here is fair to writers.
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  Check(pthread_rwlock_init(&rw_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::Lock() { Check(pthread_rwlock_wrlock(&rw_)); }
void RWMutex::Unlock() { Check(pthread_rwlock_unlock(&rw_)); }
void RWMutex::RLock() {
  int rc;
  // Only the count of readers can run out; waiting for one to leave is all there is to do.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
  }
  Check(rc);
}
void RWMutex::RUnlock() { Check(pthread_rwlock_unlock(&rw_)); }
bool RWMutex::TryLock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
bool RWMutex::TryRLock() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

std::pair<std::string, RWMutex::TimePoint> RWMutex::TracedLock(std::string label) {
  const auto start = Clock::now();
  const log::Entry lg;
  const bool trace = lg.Enabled(log::Level::kTrace);
  if (trace) lg.With("protected-operation", label).Trace("Lock acquiring (for writing)");
  Lock();
  if (trace) {
    lg.With("protected-operation", label)
        .With("mutex-acquired-after", Since(start))
        .Trace("Lock acquired (for writing)");
  }
  return {std::move(label), Clock::now()};
}

std::pair<std::string, RWMutex::TimePoint> RWMutex::TracedRLock(std::string label) {
  const auto start = Clock::now();
  const log::Entry lg;
  const bool trace = lg.Enabled(log::Level::kTrace);
  if (trace) lg.With("protected-operation", label).Trace("Lock acquiring (for reading)");
  RLock();
  if (trace) {
    lg.With("protected-operation", label)
        .With("mutex-acquired-after", Since(start))
        .Trace("Lock acquired (for reading)");
  }
  return {std::move(label), Clock::now()};
}

void LockMutexWithStats(std::string_view label, RWMutex::TimePoint obtained) {
  const log::Entry lg;
  if (!lg.Enabled(log::Level::kTrace)) return;
  lg.With("protected-operation", label)
      .With("mutex-locked-for", Since(obtained))
      .Trace("Lock released");
}

}  // namespace zelk::pkg::sync
