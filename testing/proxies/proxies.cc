/*
 * Runs tinyproxy and microsocks as child programs on loopback ports. Both Start functions hand
 * StartListening a callback that builds the command line for a port, then keep the child it
 * returns in a State next to that port. Stopping is SIGTERM, up to 5 s of waiting, then SIGKILL.
 * The shared instances are started under a mutex and stay owned by function-local statics, so
 * callers get borrowed pointers.
 */
#include "testing/proxies/proxies.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/process/process.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::proxies {
namespace {

using namespace std::chrono_literals;

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string rather than an error, so WaitForLog can poll
// before the proxy has created its log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Starts `argv` (made for a port) until one start listens: a port picked free a moment ago may
// be taken by then, which ends the child, and then another is tried.
Result<std::pair<process::Process, int>> StartListening(
    const std::string& what, const std::function<std::vector<std::string>(int)>& argv) {
  // Holds how the latest exited child ended; it stays empty as long as no attempt has ended that
  // way.
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = support::FreePort();
    if (port == 0) return Failf("{}: no free loopback port", what);
    // Standard error is merged so that ReadAll below also returns the complaint of a child that
    // could not bind its port.
    auto p = process::Process::Spawn(argv(port), {.stderr_mode = process::StderrMode::kMerge});
    if (!p) return Failf("{}: {}", what, p.error().Text());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port)) return std::make_pair(std::move(*p), port);
      // Wait(0ms) polls without blocking. The test is for the presence of a status, not its value,
      // so an exit with 0 counts as ended too.
      if (auto status = p->Wait(0ms)) {
        last = fmt::format("exited with status {}: {}", *status, p->ReadAll(1s));
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // No child has exited so far, so this one runs but does not listen; another port would not
    // help. Returning destroys `p`, which kills the child.
    if (last.empty()) return Failf("{} did not listen on port {} within 10s", what, port);
  }
  return Failf("{}: {}", what, last);
}

}  // namespace

// `dir` is declared before `process` and so destroyed after it: the folder with the configuration
// and log outlives the program using it.
struct Tinyproxy::State {
  support::TempDir dir;
  std::optional<process::Process> process;
};

Tinyproxy::Tinyproxy(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tinyproxy::~Tinyproxy() {
  if (state_ && state_->process) {
    state_->process->Signal(SIGTERM);
    if (!state_->process->Wait(5s)) state_->process->Kill();
  }
}

Result<std::unique_ptr<Tinyproxy>> Tinyproxy::Start() {
  auto state = std::make_unique<State>();
  const std::string log = state->dir.File("tinyproxy.log");
  const std::string dir = state->dir.path();
  // Called once per attempt, each time rewriting the same configuration file with the new port.
  // `-d` keeps tinyproxy in the foreground; if it went to the background, the watched child would
  // exit and look like a failed start.
  auto started = StartListening("tinyproxy", [&](int port) {
    const std::string conf = state->dir.Write(
        "tinyproxy.conf",
        fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 256\nAllow 127.0.0.1\n"
                    "LogFile \"{}\"\nLogLevel Connect\nPidFile \"{}/tinyproxy.pid\"\n",
                    port, log, dir));
    return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
  });
  if (!started) return Unexpected(started.error());
  state->process.emplace(std::move(started->first));
  std::unique_ptr<Tinyproxy> t(new Tinyproxy(std::move(state)));
  t->port_ = started->second;
  return t;
}

std::string Tinyproxy::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Tinyproxy::Log() const { return ReadFile(state_->dir.File("tinyproxy.log")); }

// Reads the whole log again every 20 ms. The text is checked before the deadline, so even a
// timeout of 0 looks once.
bool Tinyproxy::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (Log().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct Microsocks::State {
  std::optional<process::Process> process;
};

Microsocks::Microsocks(std::unique_ptr<State> state) : state_(std::move(state)) {}

Microsocks::~Microsocks() { Stop(); }

Result<std::unique_ptr<Microsocks>> Microsocks::Start(const std::string& user,
                                                      const std::string& password) {
  auto state = std::make_unique<State>();
  auto started = StartListening("microsocks", [&](int port) {
    return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p",    std::to_string(port),
                                    "-u",         user, "-P",        password};
  });
  if (!started) return Unexpected(started.error());
  state->process.emplace(std::move(started->first));
  std::unique_ptr<Microsocks> m(new Microsocks(std::move(state)));
  m->port_ = started->second;
  m->user_ = user;
  m->password_ = password;
  return m;
}

std::string Microsocks::URL() const { return fmt::format("socks5://127.0.0.1:{}", port_); }

// Dropping the process at the end makes a second call, or the destructor after an explicit Stop,
// do nothing. URL() and port() keep their values.
void Microsocks::Stop() {
  if (!state_ || !state_->process) return;
  state_->process->Signal(SIGTERM);
  if (!state_->process->Wait(5s)) state_->process->Kill();
  state_->process.reset();
}

// The lock is held during the start, so concurrent first callers wait and get the same proxy. A
// failed start leaves `shared` empty, and the next call tries again.
Result<Tinyproxy*> SharedTinyproxy() {
  static std::mutex mu;
  static std::unique_ptr<Tinyproxy> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto t = Tinyproxy::Start();
    if (!t) return Unexpected(t.error());
    shared = std::move(*t);
  }
  return shared.get();
}

// Works as SharedTinyproxy does. Calling Stop on the result ends the proxy for every user in the
// program: `shared` stays set, so later calls return the stopped object.
Result<Microsocks*> SharedMicrosocks() {
  static std::mutex mu;
  static std::unique_ptr<Microsocks> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto m = Microsocks::Start("zelk", "proxy-s3cret");
    if (!m) return Unexpected(m.error());
    shared = std::move(*m);
  }
  return shared.get();
}

}  // namespace zelk::testing::proxies
