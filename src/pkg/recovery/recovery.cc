#include "pkg/recovery/recovery.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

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

// Threads of finished detached work, parked until new work comes or a minute passes.
struct ParkedThreads {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::move_only_function<void()>> queue;
  size_t idle = 0;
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
  for (;;) {
    job();
    // What the job holds is let go before the thread parks.
    job = nullptr;
    std::unique_lock lock(p.mu);
    ++p.idle;
    const bool more = p.work.wait_for(lock, kParkedFor, [&] { return !p.queue.empty(); });
    --p.idle;
    if (!more) return;
    job = std::move(p.queue.front());
    p.queue.pop_front();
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
    std::lock_guard lock(p.mu);
    // Each parked thread takes one queued job; only one left over may take this one.
    if (p.idle > p.queue.size()) {
      p.queue.push_back(std::move(job));
      p.work.notify_one();
      return;
    }
  }
  std::thread(DetachedThread, std::move(job)).detach();
}

}  // namespace internal

uint64_t DetachedJobs() { return detached_jobs.load(std::memory_order_relaxed); }

}  // namespace zelk::pkg::recovery
