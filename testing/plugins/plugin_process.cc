#include "testing/plugins/plugin_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace zelk::testing::plugins {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

std::string MockCollectorPath() { return ZELK_MOCK_COLLECTOR_PATH; }
std::string MockStreamCollectorPath() { return ZELK_MOCK_STREAM_COLLECTOR_PATH; }
std::string PassthroughProcessorPath() { return ZELK_PASSTHROUGH_PROCESSOR_PATH; }
std::string FilePublisherPath() { return ZELK_FILE_PUBLISHER_PATH; }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

struct PluginProcess::State {
  pid_t pid = -1;
  int out_fd = -1;
  std::string out_buffer;
  std::optional<int> status;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string err_text;
  std::jthread err_reader;

  ~State() {
    if (pid > 0 && !status) {
      kill(pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
    }
    if (out_fd >= 0) close(out_fd);
  }
};

Result<PluginProcess> PluginProcess::Start(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return Failf("pipe: {}", std::strerror(errno));
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    const std::string_view name = var.substr(0, var.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) env_text.emplace_back(var);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  PluginProcess p;
  p.state_ = std::make_unique<State>();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return Failf("cannot start {}: {}", path, std::strerror(rc));
  }
  p.state_->pid = pid;
  p.state_->out_fd = out[0];
  State* st = p.state_.get();
  const int err_fd = err[0];
  st->err_reader = std::jthread([st, err_fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(st->mu);
      st->err_text.append(buf, static_cast<size_t>(n));
      st->cv.notify_all();
    }
    close(err_fd);
  });
  return p;
}

PluginProcess::PluginProcess(PluginProcess&&) noexcept = default;
PluginProcess& PluginProcess::operator=(PluginProcess&&) noexcept = default;

PluginProcess::~PluginProcess() {
  if (!state_) return;
  Kill();
}

pid_t PluginProcess::pid() const { return state_->pid; }

std::optional<std::string> PluginProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  State& s = *state_;
  for (;;) {
    size_t nl = s.out_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = s.out_buffer.substr(0, nl);
      s.out_buffer.erase(0, nl + 1);
      return line;
    }
    if (s.out_fd < 0) return std::nullopt;
    pollfd pfd{s.out_fd, POLLIN, 0};
    int ready = poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(s.out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(s.out_fd);
      s.out_fd = -1;
      continue;
    }
    s.out_buffer.append(buf, static_cast<size_t>(n));
  }
}

std::string PluginProcess::ReadAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (auto line = ReadLine(std::chrono::milliseconds(RemainingMs(deadline)))) {
    out += *line + "\n";
  }
  out += state_->out_buffer;
  state_->out_buffer.clear();
  return out;
}

std::string PluginProcess::Stderr() const {
  std::lock_guard lock(state_->mu);
  return state_->err_text;
}

bool PluginProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                                  size_t count) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return Count(state_->err_text, needle) >= count; });
}

std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.status || s.pid <= 0) return s.status;
  const auto deadline = Clock::now() + timeout;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, s.pid, 0));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(s.pid, &status, WNOHANG);
    if (r == s.pid) {
      s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if ((r < 0 && errno != EINTR) || Clock::now() >= deadline) break;
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      poll(&pfd, 1, RemainingMs(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (s.status) {
    // Standard error is complete once the reader has met its end.
    s.err_reader = std::jthread();
  }
  return s.status;
}

void PluginProcess::Signal(int sig) const {
  if (state_->pid > 0 && !state_->status) kill(state_->pid, sig);
}

void PluginProcess::Kill() {
  if (!state_ || state_->pid <= 0) return;
  if (!state_->status) {
    kill(state_->pid, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
}

}  // namespace zelk::testing::plugins
