/*
 * Runs a memcached child process on a loopback port and hands it out once it answers a version
 * request. Start picks the port and calls Launch, which builds the command line, spawns it and
 * polls until an answer, an early exit or the deadline. Restart is Stop followed by Launch, so the
 * port number outlives the process. The process sits in a unique_ptr, and a null pointer means
 * stopped or moved from.
 */
#include "testing/memcached/memcached.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "testing/support/free_port.h"

namespace zelk::testing::memcached {

namespace {

using namespace std::chrono_literals;

// Looks in this fixed list of directories, not in PATH; the first match wins.
std::optional<std::string> OnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Whether the server answers a version request on `port`.
bool Answers(int port) {
  // Opens a new connection per call, so a failed try leaves nothing behind for the next.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Bounds the recv below: a server that accepts but stays silent costs at most about 2 s per try.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, "version\r\n", 9, MSG_NOSIGNAL) == 9) {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Testing n first keeps a failed recv (-1) from being cast to a huge size.
    ok = n > 8 && std::string_view(buf, static_cast<size_t>(n)).starts_with("VERSION");
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> Memcached::Program() { return OnPath("memcached"); }

Result<Memcached> Memcached::Start() {
  if (!Program()) return Fail("memcached is not installed");
  const int port = support::FreePort();
  if (port == 0) return Fail("no free loopback port");
  Memcached mc(port);
  // On failure mc goes out of scope here, and its destructor stops a process that was spawned but
  // never answered.
  if (auto r = mc.Launch(); !r) return std::unexpected(r.error());
  return mc;
}

Result<void> Memcached::Launch() {
  std::vector<std::string> argv = {*Program(), "-l", "127.0.0.1", "-p", std::to_string(port_),
                                   "-U",       "0"};
  const bool root = ::geteuid() == 0;
  if (auto setpriv = OnPath("setpriv")) {
    // The server's own -u would change its user after the exec, which clears the death signal:
    // as root, setpriv drops to nobody first.
    std::vector<std::string> pre = {*setpriv, "--pdeathsig", "TERM"};
    if (root) pre.insert(pre.end(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    // Ends setpriv's own options, so that "-l" and the rest reach memcached.
    pre.push_back("--");
    argv.insert(argv.begin(), pre.begin(), pre.end());
  } else if (root) {
    // memcached refuses to run as root unless it is given a user.
    argv.insert(argv.end(), {"-u", "nobody"});
  }
  auto p = process::Process::Spawn(
      argv, {.env = {}, .stderr_mode = process::StderrMode::kCapture, .search_path = false});
  if (!p) return Fail("cannot start memcached: " + p.error().Text());
  server_ = std::make_unique<process::Process>(std::move(*p));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(port_)) return {};
    // A zero wait just polls: a server that exited at once, say because the port was taken, is
    // reported without waiting out the 20 s.
    if (auto status = server_->Wait(0ms)) {
      return Unexpected(Errorf("memcached ended with status {}: {}", *status, server_->Stderr()));
    }
    std::this_thread::sleep_for(20ms);
  }
  return Fail("memcached did not answer within 20 s: " + server_->Stderr());
}

void Memcached::Signal(int sig) const {
  if (server_) server_->Signal(sig);
}

// Does nothing when no server is held, so it may be called twice and runs harmlessly from the
// destructor of a moved-from object.
void Memcached::Stop() {
  if (!server_) return;
  // A process halted by SIGSTOP does not act on SIGTERM until it is continued.
  server_->Signal(SIGCONT);
  server_->Signal(SIGTERM);
  if (!server_->Wait(10s)) server_->Kill();
  server_.reset();
}

Result<void> Memcached::Restart() {
  Stop();
  return Launch();
}

Memcached::~Memcached() { Stop(); }

}  // namespace zelk::testing::memcached
