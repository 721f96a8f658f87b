#include "testing/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/duration/duration.h"

extern char** environ;  // POSIX declares it in no header

namespace zelk::testing::process {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // Saturate so that "wait for ever" (milliseconds::max()) does not overflow.
  const auto now = Clock::now();
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// Through syscall(): the <sys/pidfd.h> of this C library declares its wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string_view NameOf(std::string_view assignment) {
  return assignment.substr(0, assignment.find('='));
}

std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const std::string_view name = NameOf(change);
    std::erase_if(env, [&](const std::string& v) { return NameOf(v) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

enum class ReadResult { kMore, kTimeout, kEnded };

// Reads what `fd` offers within `timeout_ms` and appends it to `sink`. A pipe of the child ends at
// end of file, or once the child has exited (`pidfd` readable) and what the pipe held at that
// moment has been read: all the child wrote is in the pipe by then, and a grandchild that
// inherited the pipe must not keep a test waiting, whether it stays silent or goes on writing.
// `after_exit` is the caller's count of those last bytes for this pipe, unset until the exit is
// seen.
ReadResult ReadSome(int fd, int pidfd, int timeout_ms, std::string* sink,
                    std::optional<size_t>* after_exit) {
  if (!after_exit->has_value()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) return errno == EINTR ? ReadResult::kMore : ReadResult::kEnded;
    if (ready == 0) return ReadResult::kTimeout;
    if (fds[1].revents != 0) {
      int held = 0;
      if (ioctl(fd, FIONREAD, &held) != 0) held = 0;
      *after_exit = static_cast<size_t>(std::max(held, 0));
    }
  }
  char buf[16384];
  size_t want = sizeof buf;
  if (after_exit->has_value()) {
    if (**after_exit == 0) return ReadResult::kEnded;
    want = std::min(want, **after_exit);
  }
  const ssize_t n = read(fd, buf, want);
  if (n > 0) {
    sink->append(buf, static_cast<size_t>(n));
    if (after_exit->has_value()) **after_exit -= static_cast<size_t>(n);
    return ReadResult::kMore;
  }
  if (n < 0 && errno == EINTR) return ReadResult::kMore;
  return ReadResult::kEnded;
}

// Writes `data` to the non-blocking `fd` and closes it. Gives up when the child has exited (or
// closed its end) with bytes left: a grandchild holding the pipe must not keep the writer going.
// SIGPIPE is blocked on this thread and a pending one taken back, so a reader gone early costs
// the test program nothing, whatever it does with SIGPIPE.
void WriteStdin(int fd, int pidfd, std::string data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  std::string_view left = data;
  while (!left.empty()) {
    const ssize_t n = write(fd, left.data(), left.size());
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      if (errno == EPIPE) {
        const timespec now{0, 0};
        sigtimedwait(&pipe_only, nullptr, &now);
      }
      break;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents == 0 && fds[1].revents != 0) break;  // the child is gone
  }
  close(fd);
}

size_t Count(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  // Refers to this child only, even after it is reaped, so signals never hit a recycled id.
  int pidfd = -1;
  int out_fd = -1;
  std::string out_buffer;
  std::optional<size_t> out_after_exit;  // see ReadSome
  std::optional<int> status;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string err_text;   // guarded by mu
  bool err_ended = true;  // guarded by mu
  std::jthread err_reader;
  int in_fd = -1;  // the write end of a kOpen standard input
  std::jthread in_writer;

  ~State() {
    if (pid > 0 && !status) {
      // Not reaped yet, so the id is still this child's even without a pidfd.
      if (pidfd < 0 || PidfdSignal(pidfd, SIGKILL) != 0) kill(pid, SIGKILL);
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    // The reader and the writer end at end of file or once the child is gone; they use pidfd
    // until then.
    if (err_reader.joinable()) err_reader.join();
    if (in_writer.joinable()) in_writer.join();
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(pidfd);
  }

  void ReadStderr(int fd) {
    std::optional<size_t> after_exit;
    for (;;) {
      std::string chunk;
      const ReadResult r = ReadSome(fd, pidfd, -1, &chunk, &after_exit);
      if (!chunk.empty()) {
        std::lock_guard lock(mu);
        err_text += chunk;
        cv.notify_all();
      }
      if (r == ReadResult::kEnded) break;
    }
    close(fd);
    std::lock_guard lock(mu);
    err_ended = true;
    cv.notify_all();
  }
};

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Spawn(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return Fail("no program to start");
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};
  const bool capture_err = options.stderr_mode == StderrMode::kCapture;
  const bool stdin_pipe = options.stdin_mode != StdinMode::kNull;
  // Only the test's end of standard input is non-blocking; the child reads as from any pipe.
  if (pipe2(out, O_CLOEXEC) != 0 || (capture_err && pipe2(err, O_CLOEXEC) != 0) ||
      (stdin_pipe && (pipe2(in, O_CLOEXEC) != 0 ||
                      fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK) != 0))) {
    const int e = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) CloseFd(*fd);
    return Failf("pipe: {}", std::strerror(e));
  }

  std::vector<std::string> env_text = Environment(options.env);
  std::vector<char*> envp = Pointers(env_text);
  std::vector<std::string> argv_text = argv;
  std::vector<char*> argp = Pointers(argv_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (capture_err) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else if (options.stderr_mode == StderrMode::kMerge) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  }
  // Descriptors the test opened without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Whatever the test program ignores or blocks (SIGPIPE, signals of gRPC's threads), the child
  // starts as a program started from a shell would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = options.search_path
                     ? posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data())
                     : posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(in[0]);
  if (rc != 0) {
    CloseFd(out[0]);
    CloseFd(err[0]);
    CloseFd(in[1]);
    return Failf("cannot start {}: {}", argv[0], std::strerror(rc));
  }

  Process p;
  p.state_ = std::make_unique<State>();
  State* s = p.state_.get();
  s->pid = pid;
  s->out_fd = out[0];
  s->pidfd = PidfdOpen(pid);
  if (s->pidfd < 0) {
    const int e = errno;
    CloseFd(err[0]);
    CloseFd(in[1]);
    return Failf("cannot watch {}: pidfd_open: {}", argv[0], std::strerror(e));  // ~State kills it
  }
  if (capture_err) {
    s->err_ended = false;
    const int err_fd = err[0];
    s->err_reader = std::jthread([s, err_fd] { s->ReadStderr(err_fd); });
  }
  if (options.stdin_mode == StdinMode::kData) {
    const int in_fd = in[1];
    s->in_writer = std::jthread([in_fd, pidfd = s->pidfd, data = options.stdin_data]() mutable {
      WriteStdin(in_fd, pidfd, std::move(data));
    });
  } else if (options.stdin_mode == StdinMode::kOpen) {
    s->in_fd = in[1];
  }
  return p;
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  State& s = *state_;
  const auto deadline = DeadlineAfter(timeout);
  for (size_t scanned = 0;;) {
    const size_t nl = s.out_buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = s.out_buffer.substr(0, nl);
      s.out_buffer.erase(0, nl + 1);
      return line;
    }
    scanned = s.out_buffer.size();
    if (s.out_fd < 0) return std::nullopt;
    const ReadResult r =
        ReadSome(s.out_fd, s.pidfd, RemainingMs(deadline), &s.out_buffer, &s.out_after_exit);
    if (r == ReadResult::kTimeout) return std::nullopt;
    if (r == ReadResult::kEnded) CloseFd(s.out_fd);
  }
}

std::string Process::ReadAll(std::chrono::milliseconds timeout) {
  if (!state_) return "";
  State& s = *state_;
  const auto deadline = DeadlineAfter(timeout);
  while (s.out_fd >= 0) {
    const ReadResult r =
        ReadSome(s.out_fd, s.pidfd, RemainingMs(deadline), &s.out_buffer, &s.out_after_exit);
    if (r == ReadResult::kTimeout) break;
    if (r == ReadResult::kEnded) CloseFd(s.out_fd);
  }
  return std::exchange(s.out_buffer, std::string());
}

bool Process::StdoutEnded() const { return !state_ || state_->out_fd < 0; }

std::string Process::Stderr() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->err_text;
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                            size_t count) const {
  if (!state_) return false;
  State& s = *state_;
  const auto deadline = DeadlineAfter(timeout);
  std::unique_lock lock(s.mu);
  const auto found = [&] { return Count(s.err_text, needle) >= count; };
  s.cv.wait_until(lock, deadline, [&] { return s.err_ended || found(); });
  return found();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  State& s = *state_;
  if (s.status) return s.status;
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(s.pid, &status, WNOHANG);
    if (r == s.pid) {
      s.status = DecodeStatus(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) break;
    pollfd pfd{s.pidfd, POLLIN, 0};
    poll(&pfd, 1, RemainingMs(deadline));
  }
  // Standard error is complete once its reader has seen the child's end.
  if (s.status && s.err_reader.joinable()) s.err_reader.join();
  return s.status;
}

void Process::Signal(int sig) const {
  if (state_) PidfdSignal(state_->pidfd, sig);
}

void Process::Kill() {
  if (!state_ || state_->status) return;
  Signal(SIGKILL);
  Wait(std::chrono::seconds(30));
}

void Process::CloseStdin() {
  if (state_) CloseFd(state_->in_fd);
}

Result<Output> Run(const std::vector<std::string>& argv, const Options& options,
                   std::chrono::milliseconds timeout) {
  const auto deadline = DeadlineAfter(timeout);
  auto p = Process::Spawn(argv, options);
  if (!p) return Unexpected(p.error());
  Output o;
  o.out = p->ReadAll(std::chrono::milliseconds(RemainingMs(deadline)));
  const std::optional<int> status = p->Wait(std::chrono::milliseconds(RemainingMs(deadline)));
  if (!status) {
    p->Kill();
    return Failf("{} did not end within {}", argv[0], pkg::duration::Format(timeout));
  }
  o.status = *status;
  o.err = p->Stderr();
  return o;
}

}  // namespace zelk::testing::process
