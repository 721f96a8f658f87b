// Starting plugin programs so that none outlives the daemon: every plugin process gets SIGTERM as
// its parent-death signal, set in the child between fork and exec.
//
//   auto pid = SpawnPlugin({.path = argv[0], .argv = argv, .envp = envp,
//                           .stdout_fd = out_w, .stderr_fd = err_w});
//   if (!pid) return Fail(pkg::paths::PathError("fork/exec", path, pid.error()));
//
// The kernel ties a child's parent-death signal to the thread that forked it, not to the process:
// a plugin forked by one of the short-lived threads that start plugins would get its SIGTERM as
// soon as that thread ended. So every fork happens on one spawner thread that is started on first
// use and lives as long as the process (it is never joined). When the daemon ends, however it
// ends (kill -9 included), that thread ends with it and every plugin gets SIGTERM. A child that
// finds its parent already gone right after setting the signal exits at once.
#pragma once

#include <sys/types.h>

#include <expected>

namespace zelk::core::plugin {

// What one start needs, all prepared by the caller: nothing is allocated between fork and exec.
struct SpawnRequest {
  const char* path = nullptr;   // executed as given, never looked up on PATH
  char* const* argv = nullptr;  // null-terminated
  char* const* envp = nullptr;  // null-terminated, the whole environment of the child
  int stdout_fd = -1;           // becomes the child's standard output
  int stderr_fd = -1;           // becomes the child's standard error
};

// Starts the program: standard input /dev/null, standard output and error as requested, no
// other descriptor inherited, every signal at its default and unblocked, parent-death signal
// SIGTERM. Returns once the program runs (its exec succeeded), with its process id; or the errno
// of the failing step (fork, or the exec itself, whose failed child is reaped here).
std::expected<pid_t, int> SpawnPlugin(const SpawnRequest& request);

}  // namespace zelk::core::plugin
