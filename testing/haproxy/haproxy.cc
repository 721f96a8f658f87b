/*
 * Writes a haproxy configuration into a temporary folder and runs haproxy on it as a child
 * process. Start picks the ports, builds the text and calls Launch, which returns once the stats
 * socket accepts a connection. Stop and Restart work on the same stored configuration, so ports
 * and socket path stay fixed for the life of the object.
 */
#include "testing/haproxy/haproxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/support/eventually.h"
#include "testing/support/free_port.h"

namespace zelk::testing::haproxy {
namespace {

using namespace std::chrono_literals;

constexpr char kHaproxy[] = "/usr/sbin/haproxy";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Tells whether something listens on the socket: a successful connect is enough, and no command is
// sent.
bool Answers(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed field, so the path stays terminated.
  std::memcpy(addr.sun_path, socket_path.data(),
              std::min(socket_path.size(), sizeof(addr.sun_path) - 1));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Haproxy>> Haproxy::Start(Options options) {
  if (!std::filesystem::exists(kHaproxy)) return Fail("haproxy is not installed");
  std::unique_ptr<Haproxy> hp(new Haproxy());
  hp->options_ = std::move(options);
  hp->port_ = support::FreePort();
  // Nothing here listens on this port, so checks against it are refused and its servers go down.
  const int closed = support::FreePort();
  const int front = support::FreePort();
  if (hp->port_ == 0 || closed == 0 || front == 0) return Fail("no free loopback port");
  hp->socket_ = hp->dir_.path() + "/stats.sock";
  const Options& o = hp->options_;
  std::string cfg = fmt::format(
      "global\n"
      "  stats socket {} mode 600 level user\n"
      "  pidfile {}/haproxy.pid\n"
      "defaults\n"
      "  mode http\n"
      "  timeout connect 1s\n"
      "  timeout client 10s\n"
      "  timeout server 10s\n"
      "frontend stats\n"
      "  bind 127.0.0.1:{}\n"
      "  stats enable\n"
      "  stats uri /stats\n"
      "  stats auth {}:{}\n"
      "frontend web\n"
      "  bind 127.0.0.1:{}\n"
      "  default_backend app\n"
      "backend app\n"
      "  server up 127.0.0.1:{} check inter 100ms\n"
      "  server down 127.0.0.1:{} check inter 100ms fall 1\n",
      hp->socket_, hp->dir_.path(), hp->port_, o.user, o.password, front, hp->port_, closed);
  // Without a certificate tls_port_ stays 0, which TLSStatsURL takes as "no HTTPS page".
  if (!o.tls_cert.empty()) {
    hp->tls_port_ = support::FreePort();
    if (hp->tls_port_ == 0) return Fail("no free loopback port");
    // haproxy reads the key from the certificate's file.
    std::ifstream cert(o.tls_cert), key(o.tls_key);
    std::stringstream pem;
    pem << cert.rdbuf() << key.rdbuf();
    const std::string bundle = hp->dir_.Write("stats.pem", pem.str());
    cfg += fmt::format(
        "frontend stats_tls\n"
        "  bind 127.0.0.1:{} ssl crt {}\n"
        "  stats enable\n"
        "  stats uri /stats\n"
        "  stats auth {}:{}\n",
        hp->tls_port_, bundle, o.user, o.password);
  }
  if (o.watched_port != 0) {
    cfg += fmt::format(
        "backend watched\n"
        "  server w 127.0.0.1:{} check inter 100ms fall 1 rise 1\n",
        o.watched_port);
  }
  for (int b = 0; b < o.backends; ++b) {
    cfg += fmt::format("backend be_{}\n", b);
    // Even numbers point at the statistics listener and odd ones at the closed port: of four
    // servers, s0 and s2 come up while s1 and s3 go down.
    for (int s = 0; s < o.servers_per_backend; ++s) {
      cfg += fmt::format("  server s{} 127.0.0.1:{} check inter 1s\n", s,
                         s % 2 == 0 ? hp->port_ : closed);
    }
  }
  hp->config_ = hp->dir_.Write("haproxy.cfg", cfg);
  // On failure hp is destroyed on return, and its destructor ends a process that was already
  // spawned.
  if (auto r = hp->Launch(); !r) return std::unexpected(r.error());
  return hp;
}

// The members outlive this body, so haproxy has ended before its folder object is destroyed.
Haproxy::~Haproxy() {
  if (process_) {
    process_->Signal(SIGTERM);
    if (!process_->Wait(10s)) process_->Kill();
  }
}

std::string Haproxy::StatsURL() const {
  return fmt::format("http://127.0.0.1:{}/stats;csv", port_);
}

std::string Haproxy::TLSStatsURL() const {
  if (tls_port_ == 0) return "";
  return fmt::format("https://127.0.0.1:{}/stats;csv", tls_port_);
}

Result<void> Haproxy::Launch() {
  // With -db haproxy stays in the foreground, so the spawned process is the one that Signal and
  // Wait act on.
  std::vector<std::string> argv = {kHaproxy, "-db", "-f", config_};
  if (std::filesystem::exists(kSetpriv)) {
    // setpriv replaces itself with the program after --, so the process id stays that of haproxy.
    argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
  }
  auto p = process::Process::Spawn(
      argv, {.stderr_mode = process::StderrMode::kCapture, .search_path = false});
  if (!p) return Fail("cannot start haproxy: " + p.error().Text());
  process_.emplace(std::move(*p));
  // Waiting ends early when haproxy exits, for example on a configuration error. The second
  // Answers then tells a ready socket from an exit or a timeout.
  if (!support::Eventually([&] { return Answers(socket_) || process_->Wait(0ms); }, 30s) ||
      !Answers(socket_)) {
    return Fail("haproxy did not come up: " + process_->Stderr());
  }
  return {};
}

Result<void> Haproxy::Stop() {
  if (!process_) return {};
  process_->Signal(SIGTERM);
  if (!process_->Wait(10s)) process_->Kill();
  // An empty process_ makes pid() return -1 and a second Stop do nothing.
  process_.reset();
  std::filesystem::remove(socket_);
  return {};
}

Result<void> Haproxy::Restart() {
  if (auto r = Stop(); !r) return r;
  return Launch();
}

}  // namespace zelk::testing::haproxy
