// The crash guard every long-lived thread runs under, and the helper that starts such threads.
//
// A crash is an exception that escapes the guarded function. The guard logs it with the thread's
// label and a stack trace, and the thread then ends normally: one failing thread never takes the
// process down.
//
//   std::jthread t = recovery::Go("monitor", lg, [&](std::stop_token st) { ... });
#pragma once

#include <cxxabi.h>

#include <cstdint>

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "pkg/log/log.h"

namespace zelk::pkg::recovery {

// The text of a crash value: what() of a std::exception, the text of a thrown zelk::Error, a
// thrown string as it is, and "unknown exception" for anything else.
std::string CrashText(const std::exception_ptr& crash);

// The calling thread's stack, one frame per line.
std::string StackTrace();

// Names the calling thread (the kernel keeps at most 15 bytes; longer names are cut).
void SetThreadName(std::string_view name);

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or socket fails with EPIPE
// instead of ending the program. Every program calls this first thing in main.
void IgnoreSigpipe();

namespace internal {
// Logs a crash caught by Set; never throws.
void HandleCrash(const log::Entry& entry, std::string_view label, const std::exception_ptr& crash,
                 bool swallow) noexcept;
}  // namespace internal

// Runs `fn` under the crash guard. When `fn` throws, logs "Panic from <label>: <crash>" at warning
// level with the field "error", then the stack at warning level; unless `swallow`, the guard's
// inner handler then logs "Panic while handling panic: <crash>" at error level with the field
// "error" and the stack again. Set then returns normally in every case.
template <typename F>
void Set(const log::Entry& entry, std::string_view label, F&& fn, bool swallow = false) {
  try {
    std::invoke(std::forward<F>(fn));
  } catch (abi::__forced_unwind&) {
    // Thread cancellation must keep unwinding.
    throw;
  } catch (...) {
    internal::HandleCrash(entry, label, std::current_exception(), swallow);
  }
}

// Starts a thread named after `label` that runs `fn` under the crash guard with `entry`. `fn` may
// take a std::stop_token; the returned thread asks it to stop and joins when destroyed.
template <typename F>
std::jthread Go(std::string label, log::Entry entry, F&& fn) {
  return std::jthread([label = std::move(label), entry = std::move(entry),
                       fn = std::forward<F>(fn)](std::stop_token stop) mutable {
    SetThreadName(label);
    Set(entry, label, [&] {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        fn(std::move(stop));
      } else {
        fn();
      }
    });
  });
}

namespace internal {
// Runs `job` at once on a thread nobody joins: a parked one when one is idle, else a new one.
// A thread that ends its job parks for a while (a minute) to take the next one, so work started
// again and again (a collection's reads, say) does not pay for a new thread, its stack and its
// allocator caches each time. A job that never ends holds its thread alone; the others go on.
void RunDetached(std::move_only_function<void()> job);
}  // namespace internal

// How many jobs detached threads have been handed since the process started, parked threads'
// and new ones' alike: each is one hand-over to another thread. Code that wants to know what a
// piece of work costs in hand-overs reads it before and after.
uint64_t DetachedJobs();

// Starts a named, guarded thread that nobody joins. Only for work whose every input is owned by
// the thread itself (captured by value or by shared pointer): it may outlive its caller. The
// thread may be one that ran such work before (see internal::RunDetached).
template <typename F>
void GoDetached(std::string label, log::Entry entry, F&& fn) {
  internal::RunDetached(
      [label = std::move(label), entry = std::move(entry), fn = std::forward<F>(fn)]() mutable {
        SetThreadName(label);
        Set(entry, label, fn);
      });
}

}  // namespace zelk::pkg::recovery
