/*
 * Turns time-outs into steady-clock deadlines, reads the file system roots from the environment
 * and picks a reader's one-instant view where it has one.
 */
#include "pkg/hoststat/hoststat.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace zelk::pkg::hoststat {

Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  const Deadline now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(kNoDeadline - now);
  // Comparing with the room left before the addition keeps now + timeout from overflowing.
  if (timeout >= room) return kNoDeadline;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

const Error& NotFound() {
  static const Error& kNotFound = *new Error("not found");
  return kNotFound;
}

namespace {

std::string RootFrom(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  // An empty variable counts as unset. The loop below stops at one character, so "/" stays "/"
  // while "/host/dev//" becomes "/host/dev".
  std::string root = (v != nullptr && *v != '\0') ? v : fallback;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::shared_ptr<const Reader> InstantOf(std::shared_ptr<const Reader> reader) {
  if (reader == nullptr) return reader;
  if (auto instant = reader->Instant()) return instant;
  return reader;
}

Roots Roots::FromEnvironment() {
  Roots r;
  r.proc = RootFrom("HOST_PROC", "/proc");
  r.sys = RootFrom("HOST_SYS", "/sys");
  r.etc = RootFrom("HOST_ETC", "/etc");
  r.dev = RootFrom("HOST_DEV", "/dev");
  return r;
}

}  // namespace zelk::pkg::hoststat
