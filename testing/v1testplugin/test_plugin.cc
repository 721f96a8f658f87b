#include "testing/v1testplugin/test_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zelk::testing::v1testplugin {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string TestPluginPath() { return ZELK_V1_TEST_PLUGIN_PATH; }

Result<TestPlugin> TestPlugin::Spawn(const std::string& behaviour, const std::string& launch_arg) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZELK_TEST_PLUGIN=", 17) != 0) env_text.emplace_back(*e);
  }
  if (!behaviour.empty()) env_text.push_back("ZELK_TEST_PLUGIN=" + behaviour);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  std::string path = TestPluginPath();
  std::string arg = launch_arg;
  std::vector<char*> argv = {path.data()};
  if (!arg.empty()) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  TestPlugin p;
  int rc = posix_spawn(&p.pid_, path.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    p.pid_ = -1;
    return Failf("cannot start {}: {}", path, std::strerror(rc));
  }
  p.stdout_fd_ = fds[0];
  return p;
}

Result<TestPlugin> TestPlugin::Start(const std::string& behaviour, const std::string& launch_arg,
                                     std::chrono::milliseconds handshake_timeout) {
  auto spawned = Spawn(behaviour, launch_arg);
  if (!spawned) return spawned;
  TestPlugin& p = *spawned;
  const auto deadline = Clock::now() + handshake_timeout;
  for (;;) {
    std::vector<std::string> lines =
        p.ReadLines(1, std::chrono::milliseconds(RemainingMs(deadline)));
    if (lines.empty()) {
      // Standard output closed: the process is ending, so give it the rest of the time to end.
      if (auto status = p.Wait(p.stdout_fd_ < 0 ? std::chrono::milliseconds(RemainingMs(deadline))
                                                : std::chrono::milliseconds(0))) {
        return Failf("test plugin ended with status {} before its handshake", *status);
      }
      return Fail("no handshake from the test plugin in time");
    }
    if (lines[0].starts_with("{")) {
      p.handshake_ = lines[0];
      return spawned;
    }
    p.before_.push_back(lines[0]);
  }
}

TestPlugin::TestPlugin(TestPlugin&& other) noexcept { *this = std::move(other); }

TestPlugin& TestPlugin::operator=(TestPlugin&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    buffer_ = std::move(other.buffer_);
    handshake_ = std::move(other.handshake_);
    before_ = std::move(other.before_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

TestPlugin::~TestPlugin() { Close(); }

void TestPlugin::Close() {
  if (pid_ > 0 && !status_) Kill();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  pid_ = -1;
}

std::string TestPlugin::ListenAddress() const {
  auto doc = nlohmann::json::parse(handshake_, nullptr, false);
  if (!doc.is_object() || !doc.contains("ListenAddress") || !doc["ListenAddress"].is_string()) {
    return "";
  }
  return doc["ListenAddress"].get<std::string>();
}

void TestPlugin::Signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

void TestPlugin::Kill() {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(30));
}

std::optional<int> TestPlugin::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) break;
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      poll(&pfd, 1, RemainingMs(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return status_;
}

std::vector<std::string> TestPlugin::ReadLines(size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto deadline = Clock::now() + timeout;
  while (lines.size() < count) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      lines.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
      continue;
    }
    if (stdout_fd_ < 0) break;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return lines;
}

std::vector<std::string> ReadCallLog(const std::string& path, size_t count,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count || Clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelk::testing::v1testplugin
