/*
 * Runs a private Apache server for a test: Start writes a configuration into a temporary folder,
 * spawns the server and polls its loopback port until it accepts a connection. The object owns
 * both folder and process, and Stop, also called by the destructor, ends the process and waits for
 * the port to close. Start's error returns go through the same destructor, so a half-started
 * server is cleaned up too.
 */
#include "testing/apache2/apache2.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>

#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"

namespace zelk::testing::apache2 {
namespace {

using namespace std::chrono_literals;

constexpr char kApache2[] = "/usr/sbin/apache2";
constexpr char kModules[] = "/usr/lib/apache2/modules";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// A completed TCP connect is the whole test; no request is sent.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Apache2>> Apache2::Start() {
  if (!std::filesystem::exists(kApache2)) return Fail("apache2 is not installed");
  std::unique_ptr<Apache2> web(new Apache2());
  web->port_ = support::FreePort();
  if (web->port_ == 0) return Fail("no free loopback port");
  const std::string& dir = web->dir_.path();
  std::filesystem::create_directories(dir + "/htdocs");
  // Everything the server writes goes into the temporary folder. The two authz modules are loaded
  // for the Require line, and status_module provides the handler.
  const std::string config = web->dir_.Write(
      "apache2.conf",
      fmt::format("ServerRoot {dir}\n"
                  "ServerName localhost\n"
                  "Listen 127.0.0.1:{port}\n"
                  "PidFile {dir}/apache2.pid\n"
                  "DefaultRuntimeDir {dir}\n"
                  "ErrorLog {dir}/error.log\n"
                  "LogLevel warn\n"
                  "LoadModule mpm_event_module {mods}/mod_mpm_event.so\n"
                  "LoadModule authz_core_module {mods}/mod_authz_core.so\n"
                  "LoadModule authz_host_module {mods}/mod_authz_host.so\n"
                  "LoadModule status_module {mods}/mod_status.so\n"
                  "User www-data\n"
                  "Group www-data\n"
                  "StartServers 1\n"
                  "ServerLimit 2\n"
                  "ThreadsPerChild 8\n"
                  "MaxRequestWorkers 16\n"
                  "ExtendedStatus On\n"
                  "DocumentRoot {dir}/htdocs\n"
                  "<Location /server-status>\n"
                  "  SetHandler server-status\n"
                  "  Require ip 127.0.0.1\n"
                  "</Location>\n",
                  fmt::arg("dir", dir), fmt::arg("port", web->port_), fmt::arg("mods", kModules)));
  // When started as root, the workers switch to www-data and must still reach htdocs. Execute
  // without read lets them pass through the folder but not list it.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  std::vector<std::string> argv = {kApache2, "-f", config, "-DFOREGROUND"};
  // setpriv is optional: without it the server starts directly, only without the signal on the
  // parent's death. The "--" ends setpriv's own options, so -f and -DFOREGROUND reach apache2.
  if (std::filesystem::exists(kSetpriv)) {
    argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
  }
  auto p = process::Process::Spawn(
      argv, {.stderr_mode = process::StderrMode::kCapture, .search_path = false});
  if (!p) return Fail("cannot start apache2: " + p.error().Text());
  web->process_.emplace(std::move(*p));
  const int port = web->port_;
  // Waiting also ends when the process exits, so a broken configuration fails at once instead of
  // after 30 seconds. That is why the port is tested once more: the wait succeeding may mean just
  // that the process is gone.
  if (!support::Eventually([&] { return Listening(port) || web->process_->Wait(0ms); }, 30s) ||
      !Listening(port)) {
    // Reports both places, because errors raised before the log is opened go to standard error.
    return Fail("apache2 did not come up: " + web->process_->Stderr() +
                support::ReadAll(dir + "/error.log"));
  }
  return web;
}

Apache2::~Apache2() { Stop(); }

std::string Apache2::StatusURL() const {
  return fmt::format("http://127.0.0.1:{}/server-status?auto", port_);
}

Result<void> Apache2::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!process_) return {};
  process_->Signal(SIGTERM);
  // SIGTERM gets 20 seconds to work before the process is killed.
  if (!process_->Wait(20s)) process_->Kill();
  process_.reset();
  const int port = port_;
  // Worker processes can hold the listening socket a little longer than the parent, so the port is
  // polled for up to 10 seconds more.
  support::Eventually([&] { return !Listening(port); }, 10s);
  return {};
}

}  // namespace zelk::testing::apache2
