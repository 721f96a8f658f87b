#include "pkg/recovery/recovery.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/core.h>
#include <boost/stacktrace.hpp>

namespace zelk::pkg::recovery {

std::string CrashText(const std::exception_ptr& crash) {
  if (!crash) return "unknown exception";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace() {
  // Skip this function's own frame; the caller is where the story starts.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 128));
}

void SetThreadName(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof(buf) - 1);
  pthread_setname_np(pthread_self(), buf);
}

void IgnoreSigpipe() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

// Threads of finished detached work, parked until new work comes or a minute passes. New work
// goes to the thread parked last, so that under work that comes now and then the threads beyond
// what it needs stay idle and end rather than take turns.
struct ParkedThreads {
  struct Slot {
    std::condition_variable cv;
    std::move_only_function<void()> job;
    bool assigned = false;
  };
  std::mutex mu;
  std::vector<Slot*> idle;  // parked last at the back
};

constexpr auto kParkedFor = std::chrono::seconds(60);

std::atomic<uint64_t> detached_jobs{0};

// Never destroyed: parked threads may still wait on it while the process ends.
ParkedThreads& Parked() {
  static auto* p = new ParkedThreads();
  return *p;
}

void DetachedThread(std::move_only_function<void()> job) {
  ParkedThreads& p = Parked();
  ParkedThreads::Slot me;
  for (;;) {
    job();
    // What the job holds is let go before the thread parks.
    job = nullptr;
    std::unique_lock lock(p.mu);
    me.assigned = false;
    p.idle.push_back(&me);
    if (!me.cv.wait_for(lock, kParkedFor, [&] { return me.assigned; })) {
      p.idle.erase(std::find(p.idle.begin(), p.idle.end(), &me));
      return;
    }
    job = std::move(me.job);
  }
}

}  // namespace

namespace internal {

void HandleCrash(const log::Entry& entry, std::string_view label, const std::exception_ptr& crash,
                 bool swallow) noexcept {
  try {
    try {
      std::string what = CrashText(crash);
      std::string stack = StackTrace();
      entry.With("error", what).Warn(fmt::format("Panic from {}: {}", label, what));
      entry.Warn(stack);
      if (swallow) return;
      std::rethrow_exception(crash);
    } catch (...) {
      // The inner handler: whatever was raised while the guard ran ends here.
      std::string what = CrashText(std::current_exception());
      entry.With("error", what).Error(fmt::format("Panic while handling panic: {}", what));
      entry.Warn(StackTrace());
    }
  } catch (...) {
    // Logging itself failed (out of memory); there is nowhere left to report it.
  }
}

}  // namespace internal
namespace internal {

void RunDetached(std::move_only_function<void()> job) {
  detached_jobs.fetch_add(1, std::memory_order_relaxed);
  ParkedThreads& p = Parked();
  {
    std::unique_lock lock(p.mu);
    if (!p.idle.empty()) {
      ParkedThreads::Slot* s = p.idle.back();
      p.idle.pop_back();
      s->job = std::move(job);
      s->assigned = true;
      s->cv.notify_one();
      return;
    }
  }
  std::thread(DetachedThread, std::move(job)).detach();
}

}  // namespace internal

uint64_t DetachedJobs() { return detached_jobs.load(std::memory_order_relaxed); }

}  // namespace zelk::pkg::recovery
