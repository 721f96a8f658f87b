#include "pkg/recovery/recovery.h"

#include <pthread.h>
#include <signal.h>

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
}  // namespace zelk::pkg::recovery
