// RWMutex: a read-write lock (many readers or one writer) that can also be taken in traced forms,
// which log at trace level when it is waited for, when it was obtained and how long it was held,
// labelled with the operation it protects.
//
//   RWMutex mu;
//   mu.RLock(); ... mu.RUnlock();                       // plain
//   auto [label, obtained] = mu.TracedLock("insert");   // traced
//   ...  mu.Unlock();
//   LockMutexWithStats(label, obtained);                // "Lock released", with the hold time
//
// A writer that waits keeps new readers waiting, so a stream of readers cannot starve it. The
// type also meets the standard lock requirements (lock, unlock, lock_shared, ...), so
// std::unique_lock and std::shared_lock work on it. The traced forms add no lock of their own.
#pragma once

#include <pthread.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::pkg::sync {

class RWMutex {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock();
  void Unlock();
  void RLock();
  void RUnlock();
  // Take the lock without waiting; true when taken.
  bool TryLock();
  bool TryRLock();

  // A lock object whose lock and unlock are RLock and RUnlock of this mutex.
  class ReadLocker {
   public:
    explicit ReadLocker(RWMutex& mu) : mu_(&mu) {}
    void Lock() { mu_->RLock(); }
    void Unlock() { mu_->RUnlock(); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

   private:
    RWMutex* mu_;
  };
  ReadLocker RLocker() { return ReadLocker(*this); }

  // Take the lock exclusively (TracedLock) or shared (TracedRLock), logging at trace level
  // "Lock acquiring (for writing)" before the wait and "Lock acquired (for writing)" with the
  // wait ("mutex-acquired-after") after it, both with "protected-operation" = `label` ("for
  // reading" in the shared form). Returns the label and the time the lock was obtained, for
  // LockMutexWithStats after the release.
  std::pair<std::string, TimePoint> TracedLock(std::string label);
  std::pair<std::string, TimePoint> TracedRLock(std::string label);

  // The standard lock requirements.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
  bool try_lock_shared() { return TryRLock(); }

 private:
  pthread_rwlock_t rw_;
};

// The release report of a traced lock: logs "Lock released" at trace level with
// "protected-operation" = `label` and "mutex-locked-for" = the time since `obtained`. Releases
// nothing itself.
void LockMutexWithStats(std::string_view label, RWMutex::TimePoint obtained);

}  // namespace zelk::pkg::sync
