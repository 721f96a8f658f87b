#include "core/plugin/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::core::plugin {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Only async-signal-safe calls from here to the exec: the child of a threaded process.
[[noreturn]] void ExecChild(const SpawnRequest& r, pid_t parent, int null_fd, int report_fd) {
  auto fail = [report_fd](int errnum) {
    while (::write(report_fd, &errnum, sizeof errnum) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  // The daemon ended before the signal was set: nobody will ever send it, so end now.
  if (::getppid() != parent) ::_exit(127);

  // The three sources move above the standard descriptors first, so that no dup2 below
  // overwrites a source still to be used.
  int sources[3] = {null_fd, r.stdout_fd, r.stderr_fd};
  for (int& fd : sources) {
    if (fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) fail(errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(sources[target], target) < 0) fail(errno);
  }
  // Every other descriptor closes at the exec; the report pipe stays usable until then.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = 3; fd < top; ++fd) {
      if (static_cast<int>(fd) != report_fd) ::close(static_cast<int>(fd));
    }
  }

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(r.path, r.argv, r.envp);
  fail(errno);
  ::_exit(127);
}

std::expected<pid_t, int> ForkExec(const SpawnRequest& r) {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int errnum = errno;
    ::close(null_fd);
    return std::unexpected(errnum);
  }
  const pid_t parent = ::getpid();
  // With every signal blocked no handler of the daemon runs in the child before its exec; the
  // child unblocks them once they are back at their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(r, parent, null_fd, report[1]);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_errno);
  }
  // The pipe ends without a word once the exec succeeded (close-on-exec).
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO);
}

// The one thread that forks plugin processes, and the queue of starts it serves.
class Spawner {
 public:
  static Spawner& Instance() {
    // Never destroyed: the thread may still serve a start while the process exits.
    static Spawner* const spawner = new Spawner();
    return *spawner;
  }

  std::expected<pid_t, int> Spawn(const SpawnRequest& r) {
    Job job{.request = &r, .result = std::nullopt};
    std::unique_lock lock(mu_);
    if (!running_) {
      try {
        pkg::recovery::GoDetached("plugin-spawner",
                                  pkg::log::Entry().With("_module", "plugin-exec"),
                                  [this] { Serve(); });
        running_ = true;
      } catch (const std::system_error& e) {
        return std::unexpected(e.code().value() != 0 ? e.code().value() : EAGAIN);
      }
    }
    queue_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return *job.result;
  }

 private:
  struct Job {
    const SpawnRequest* request;
    std::optional<std::expected<pid_t, int>> result;
  };

  void Serve() {
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      std::expected<pid_t, int> result = ForkExec(*job->request);
      {
        std::lock_guard lock(mu_);
        job->result = result;
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  bool running_ = false;
};

}  // namespace

std::expected<pid_t, int> SpawnPlugin(const SpawnRequest& request) {
  return Spawner::Instance().Spawn(request);
}

}  // namespace zelk::core::plugin
