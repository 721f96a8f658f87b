// The built daemon on a temporary socket and folders: start without a configuration file, the
// order of its modules, its PID file (never through a link), its socket, SIGHUP and SIGTERM, a
// second daemon on the same socket or PID file, the start-up failures that end it with status 1,
// its log targets, layouts and redaction, its help, the autoload folder, the TLS suites and
// self-signed pairs of its HTTPS listener, and a REST API that answers with every descriptor
// taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::process::Process;
using testing::support::FreePort;

constexpr auto kDeadline = 60s;

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> Args(const std::string& dir, std::vector<std::string> more = {}) {
  return testing::daemon::Args(ZELK_TOLZELKD_PATH, dir, std::move(more));
}
using testing::daemon::Env;

// Reads lines until one contains `needle`; every line read is kept in `seen`.
bool ReadUntil(Process& p, const std::string& needle, std::vector<std::string>& seen) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    auto line = p.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!line) return false;
    seen.push_back(*line);
    if (line->find(needle) != std::string::npos) return true;
  }
  return false;
}

// The zelk-module values of the lines holding msg="<message>", in order.
std::vector<std::string> ModulesOf(const std::vector<std::string>& lines,
                                   const std::string& message) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.find("msg=\"" + message + "\"") == std::string::npos) continue;
    size_t at = l.find(" zelk-module=");
    if (at == std::string::npos) continue;
    at += 13;
    out.push_back(l.substr(at, l.find(' ', at) - at));
  }
  return out;
}

// The certificate file of the self-signed pair that a start logged; empty when none.
std::string GeneratedCertificate(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.find("msg=\"Generated a self-signed certificate for the REST API") == std::string::npos) {
      continue;
    }
    size_t at = l.find(" certificate=");
    if (at == std::string::npos) return "";
    at += 13;
    return l.substr(at, l.find(' ', at) - at);
  }
  return "";
}

// The folders of generated pairs in `tmp`.
std::vector<std::string> PairFolders(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    if (e.is_directory() && e.path().filename().string().starts_with("tolzelkd-rest-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

long Get(const std::string& socket) {
  auto r = testing::resthttp::Fetch(
      {.url = "http://localhost/v3/plugins", .unix_socket = socket, .timeout = 10s});
  return r ? r->status : -1;
}

TEST(TolzelkdTest, StartsWithoutAFileStopsOnSigtermAndRestartsOnSighup) {
  testing::support::TempDir dir;
  const std::string sock = dir.path() + "/z.sock";
  // A stale socket of an earlier run.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  auto p = Process::Spawn(Args(dir.path()), Env());
  ASSERT_TRUE(p) << p.error().Text();
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadUntil(*p, "msg=\"service started", lines)) << Join(lines);

  EXPECT_EQ(ModulesOf(lines, "module started"),
            (std::vector<std::string>{"control-v1", "control-v2", "scheduler", "REST"}));
  // The key=value layout: a quoted timestamp, then every pair followed by one space.
  const std::string tail =
      "\" level=info msg=\"module started\" _module=tolzelkd block=main zelk-module=control-v1 ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("time=\"") && l.ends_with(tail) &&
           l.find('"', 6) == l.size() - tail.size();
  })) << Join(lines);
  EXPECT_EQ(testing::support::ReadAll(dir.path() + "/z.pid"), std::to_string(p->pid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_NE(Get(sock), -1);

  // SIGHUP: the modules stop in reverse, a new run starts them again and the socket answers.
  lines.clear();
  p->Signal(SIGHUP);
  ASSERT_TRUE(ReadUntil(*p, "msg=\"service started", lines)) << Join(lines);
  EXPECT_EQ(ModulesOf(lines, "stopping module"),
            (std::vector<std::string>{"REST", "scheduler", "control-v2", "control-v1"}));
  EXPECT_EQ(ModulesOf(lines, "module started"),
            (std::vector<std::string>{"control-v1", "control-v2", "scheduler", "REST"}));
  EXPECT_NE(Get(sock), -1);

  lines.clear();
  p->Signal(SIGTERM);
  ASSERT_TRUE(ReadUntil(*p, "msg=\"exiting on signal\"", lines)) << Join(lines);
  EXPECT_EQ(ModulesOf(lines, "stopping module"),
            (std::vector<std::string>{"REST", "scheduler", "control-v2", "control-v1"}));
  EXPECT_EQ(p->Wait(kDeadline), std::optional<int>(0));
  // An orderly stop leaves the PID file.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/z.pid"));
}

TEST(TolzelkdTest, StartUpFailuresEndWithStatusOne) {
  testing::support::TempDir dir;
  std::ofstream(dir.path() + "/foo.yaml") << "foo: 1\n";
  std::ofstream(dir.path() + "/pw.yaml")
      << "restapi:\n  rest_auth: true\n  rest_auth_password: hunter2-pw\n";
  struct Case {
    std::vector<std::string> args;
    // In this order in the output (written in the early plain layout before the configured one
    // is known).
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"--config", dir.path() + "/none.yaml"}, {"Invalid configuration path"}},
      {{"--config", dir.path()},
       {"Invalid configuration path", "configuration path must be a file"}},
      {{"--config", dir.path() + "/foo.yaml"},
       {"Validate schema error", "Errors found while parsing global configuration file"}},
      {{"--work-manager-pool-size", "-1"},
       {"Error Parsing work-manager-pool-size; value '-1' cannot be parsed as an unsigned "
        "integer (invalid syntax)"}},
      {{"--allowed_origins", "*."},
       {"msg=\"Failed to setup REST API\"", "Invalid origin found: *."}},
      // The password of the file stays out of the schema errors of a bad flag value.
      {{"--config", dir.path() + "/pw.yaml", "--api-port", "0"},
       {"Validate schema error", "Errors found after applying command-line flags"}},
      {{"--no-such-flag"}, {"flag provided but not defined: -no-such-flag", "GLOBAL OPTIONS:"}},
  };
  for (const Case& c : cases) {
    auto r = testing::process::Run(Args(dir.path(), c.args), Env(), kDeadline);
    ASSERT_TRUE(r) << r.error().Text();
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(r->status, 1) << r->out;
    size_t at = 0;
    for (const std::string& w : c.want) {
      size_t found = r->out.find(w, at);
      EXPECT_NE(found, std::string::npos) << w << "\n" << r->out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r->out.find("hunter2-pw"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("module started"), std::string::npos);
  }
}

TEST(TolzelkdTest, AModuleThatFailsToStartEndsTheRunAndRemovesThePidFile) {
  testing::support::TempDir dir;
  // The metric-manager port is taken, so plugin control v1 cannot start.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  auto r =
      testing::process::Run(Args(dir.path(), {"--control-listen-port", port}), Env(), kDeadline);
  ::close(taken);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 1) << r->out;
  EXPECT_NE(r->out.find("msg=\"error starting module\""), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("zelk-module=control-v1"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("msg=\"module started\""), std::string::npos) << r->out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/z.pid"));
}

TEST(TolzelkdTest, LogPathFromAFolderOrAnEmptyVariable) {
  testing::support::TempDir dir;
  // A folder: the log goes to tolzelkd.log inside it once the configuration is read.
  std::vector<std::string> args = Args(dir.path());
  args[2] = dir.path();  // the value of --log-path
  auto p = Process::Spawn(args, Env());
  ASSERT_TRUE(p) << p.error().Text();
  const std::string file = dir.path() + "/tolzelkd.log";
  EXPECT_TRUE(testing::support::Eventually(
      [&] {
        return testing::support::ReadAll(file).find("msg=\"service started") != std::string::npos;
      },
      kDeadline));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kDeadline), std::optional<int>(0));
  EXPECT_NE(testing::support::ReadAll(file).find("msg=\"exiting on signal\""), std::string::npos);

  // An empty ZELK_LOG_PATH counts as set: standard output from the very first entry.
  args.erase(args.begin() + 1, args.begin() + 3);
  args.insert(args.end(), {"--config", dir.path() + "/none.yaml"});
  auto r = testing::process::Run(args, Env({"ZELK_LOG_PATH="}), kDeadline);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 1);
  EXPECT_TRUE(r->out.starts_with("INFO[")) << r->out;
  EXPECT_NE(r->out.find("Will log to the stdout"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Invalid configuration path"), std::string::npos) << r->out;
}

TEST(TolzelkdTest, HelpAndVersionEndWithStatusZero) {
  auto help = testing::process::Run({ZELK_TOLZELKD_PATH, "--help"}, Env(), kDeadline);
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 0);
  EXPECT_TRUE(help->out.starts_with("NAME:\n   tolzelkd - The open telemetry framework\n"))
      << help->out;
  EXPECT_NE(help->out.find("--pid-file value, --pidfile value, -P value"), std::string::npos);
  auto version = testing::process::Run({ZELK_TOLZELKD_PATH, "-v"}, Env(), kDeadline);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 0);
  EXPECT_NE(version->out.find("tolzelkd version: "), std::string::npos) << version->out;
}

TEST(TolzelkdTest, AutoloadFolderRedactionAndWarnings) {
  testing::support::TempDir dir;
  const std::string d = dir.path() + "/auto";
  std::filesystem::create_directory(d);
  auto touch = [](const std::string& path, std::filesystem::perms perms) {
    std::ofstream(path) << "{}";
    std::filesystem::permissions(path, perms);
  };
  using std::filesystem::perms;
  touch(d + "/a.json", perms::owner_read | perms::owner_write);
  touch(d + "/b", perms::owner_all);
  touch(d + "/c.asc", perms::owner_read);
  touch(d + "/d.exe", perms::owner_read);
  touch(d + "/e.txt", perms::owner_read);

  auto p =
      Process::Spawn(Args(dir.path(), {"--auto-discover", d + ":" + dir.path() + "/token=abcdef",
                                       "--api-addr", "tcp://127.0.0.1:0"}),
                     Env());
  ASSERT_TRUE(p) << p.error().Text();
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadUntil(*p, "msg=\"Starting autoload of plugins and tasks\"", lines))
      << Join(lines);
  const std::string all = Join(lines);
  auto has = [&](const std::string& needle) { return all.find(needle) != std::string::npos; };
  EXPECT_TRUE(has("msg=\"Adding task file\"")) << all;
  EXPECT_TRUE(has(" path=" + d + "/a.json ")) << all;
  const size_t b = all.find("msg=\"Adding plugin file\"");
  ASSERT_NE(b, std::string::npos);
  EXPECT_NE(all.find(" path=" + d + "/b ", b), std::string::npos);
  EXPECT_NE(all.find(" path=" + d + "/d.exe ", b), std::string::npos);
  EXPECT_LT(all.find(" path=" + d + "/b "), all.find(" path=" + d + "/d.exe "));
  EXPECT_TRUE(has("msg=\"Auto-loading skipped (plugin not executable)\"")) << all;
  EXPECT_TRUE(has(" path=" + d + "/e.txt ")) << all;
  // The secret in the path is masked wherever it is logged.
  EXPECT_TRUE(has("token=<redacted>")) << all;
  EXPECT_FALSE(has("abcdef")) << all;
  // A TCP listener without TLS and password is warned about.
  EXPECT_TRUE(has("REST API listens on TCP address 127.0.0.1:")) << all;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kDeadline), std::optional<int>(0));
}

TEST(TolzelkdTest, ASecondDaemonLeavesTheRunningOnesSocketAndPidFileAlone) {
  testing::support::TempDir dir;
  const std::string sock = dir.path() + "/z.sock";
  const std::string pid_file = dir.path() + "/z.pid";
  auto first = Process::Spawn(Args(dir.path()), Env());
  ASSERT_TRUE(first) << first.error().Text();
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadUntil(*first, "msg=\"service started", lines)) << Join(lines);
  const std::string first_pid = std::to_string(first->pid());

  struct Case {
    std::string what;
    std::vector<std::string> more;
    std::string want;
  };
  const std::string in_use =
      "listen unix " + sock + ": socket in use by a running process (pid " + first_pid + ")";
  const std::vector<Case> cases = {
      {"same socket and PID file", {}, in_use},
      {"same socket, other PID file", {"--pid-file", dir.path() + "/other.pid"}, in_use},
      {"other socket, same PID file",
       {"--api-addr", "unix://" + dir.path() + "/other.sock"},
       "PID file " + pid_file + " names the running process " + first_pid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A second daemon that took over would run on: the time limit ends it.
    auto r = testing::process::Run(Args(dir.path(), c.more), Env(), 30s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 1) << r->out;
    EXPECT_NE(r->out.find(c.want), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("msg=\"module started\""), std::string::npos) << r->out;
    // The first daemon still answers on its socket and its PID file is intact.
    EXPECT_NE(Get(sock), -1);
    EXPECT_EQ(testing::support::ReadAll(pid_file), first_pid + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other.pid"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other.sock"));
  }

  // A daemon that ended without cleaning up leaves a stale socket and a PID file naming no
  // process: the next start replaces both.
  first->Kill();
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  auto next = Process::Spawn(Args(dir.path()), Env());
  ASSERT_TRUE(next) << next.error().Text();
  lines.clear();
  ASSERT_TRUE(ReadUntil(*next, "msg=\"service started", lines)) << Join(lines);
  EXPECT_NE(Get(sock), -1);
  EXPECT_EQ(testing::support::ReadAll(pid_file), std::to_string(next->pid()) + "\n");
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(kDeadline), std::optional<int>(0));
}

TEST(TolzelkdTest, EarlyEntriesGoToTheLogTargetTheFlagsName) {
  testing::support::TempDir dir;
  const std::string file = dir.path() + "/x.log";
  std::vector<std::string> by_flag = Args(dir.path(), {"--config", dir.path() + "/none.yaml"});
  by_flag[2] = file;  // the value of --log-path
  std::vector<std::string> by_variable = by_flag;
  by_variable.erase(by_variable.begin() + 1, by_variable.begin() + 3);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  for (const Case& c :
       {Case{"flag", by_flag, {}}, Case{"variable", by_variable, {"ZELK_LOG_PATH=" + file}}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    // The configuration file is missing: the run ends before the final log target is set, so
    // what the file holds came through the early one.
    auto r = testing::process::Run(c.args, Env(c.env), kDeadline);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 1) << r->out;
    EXPECT_NE(r->out.find("Creating log path"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("log_path=" + file), std::string::npos) << r->out;
    // The default location is neither opened nor mentioned.
    EXPECT_EQ(r->out.find("/var/log/"), std::string::npos) << r->out;
    const std::string logged = testing::support::ReadAll(file);
    EXPECT_EQ(logged.find("/var/log/"), std::string::npos) << logged;
    EXPECT_NE(logged.find("FATA["), std::string::npos) << logged;
    EXPECT_NE(logged.find("Invalid configuration path"), std::string::npos) << logged;
  }
}

TEST(TolzelkdTest, HttpsOffersOnlyForwardSecretAeadSuitesOnTls12AndKeepsItsPortAndPair) {
  testing::support::TempDir dir;
  const int port = FreePort();
  auto p = Process::Spawn(
      Args(dir.path(), {"--api-addr", fmt::format("tcp://127.0.0.1:{}", port), "--rest-https"}),
      Env({"TMPDIR=" + dir.path()}));
  ASSERT_TRUE(p) << p.error().Text();
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadUntil(*p, "msg=\"service started", lines)) << Join(lines);
  const std::string cert = GeneratedCertificate(lines);
  ASSERT_FALSE(cert.empty()) << Join(lines);

  struct Case {
    std::vector<std::string> offer;
    bool accepted;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"-tls1_2", "-cipher", "AES128-SHA"}, false, "Cipher is (NONE)"},
      {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, false, "Cipher is (NONE)"},
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false, "Cipher is (NONE)"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false, "Cipher is (NONE)"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       true,
       "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       true,
       "Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
      {{"-tls1_3"}, true, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    // A suite this machine's OpenSSL cannot offer at all proves nothing about the server.
    if (c.offer.size() == 3 && c.offer[1] == "-cipher") {
      auto offered = testing::process::Run({"openssl", "ciphers", "-s", "-tls1_2", c.offer[2]},
                                           {.stderr_mode = testing::process::StderrMode::kMerge});
      ASSERT_TRUE(offered) << offered.error().Text();
      if (offered->status != 0) {
        std::cout << "not tried: " << c.offer[2] << ": this machine's OpenSSL cannot offer it ("
                  << offered->out.substr(0, offered->out.find('\n')) << ")\n";
        continue;
      }
    }
    std::vector<std::string> argv = {
        "openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port), "-CAfile", cert};
    argv.insert(argv.end(), c.offer.begin(), c.offer.end());
    auto r =
        testing::process::Run(argv, {.stderr_mode = testing::process::StderrMode::kMerge}, 20s);
    ASSERT_TRUE(r) << r.error().Text();
    SCOPED_TRACE(c.offer.back());
    EXPECT_EQ(r->status == 0, c.accepted) << r->out;
    EXPECT_NE(r->out.find(c.want), std::string::npos) << r->out;
    if (c.accepted) {
      EXPECT_NE(r->out.find("Verify return code: 0 (ok)"), std::string::npos);
    }
  }

  // A second daemon on the same port ends before it writes a PID file or a self-signed pair.
  const std::string pem = testing::support::ReadAll(cert);
  ASSERT_FALSE(pem.empty());
  auto second = testing::process::Run(
      Args(dir.path(), {"--api-addr", fmt::format("tcp://127.0.0.1:{}", port), "--rest-https",
                        "--pid-file", dir.path() + "/second.pid"}),
      Env({"TMPDIR=" + dir.path()}), 30s);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, 1) << second->out;
  EXPECT_NE(second->out.find(fmt::format("listen tcp 127.0.0.1:{}", port)), std::string::npos)
      << second->out;
  EXPECT_EQ(testing::support::ReadAll(cert), pem);
  EXPECT_EQ(PairFolders(dir.path()).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/second.pid"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kDeadline), std::optional<int>(0));
}

// Daemons that share a temporary folder each write their self-signed pair into a folder of their
// own, the key readable by the owner only, and remove it when they stop: none replaces the pair
// that another's clients trust.
TEST(TolzelkdTest, HttpsDaemonsSharingATemporaryFolderKeepTheirOwnPairs) {
  testing::support::TempDir dir;
  // Files of an older daemon that wrote its pair into the shared folder itself.
  const std::string old_cert = dir.Write("cert.pem", "old certificate\n");
  struct Running {
    std::optional<Process> p;
    int port = 0;
    std::string cert;
  };
  std::vector<Running> daemons(2);
  for (size_t i = 0; i < daemons.size(); ++i) {
    Running& d = daemons[i];
    d.port = FreePort();
    const std::string sub = dir.path() + "/d" + std::to_string(i);
    std::filesystem::create_directory(sub);
    auto p = Process::Spawn(
        Args(sub, {"--api-addr", fmt::format("tcp://127.0.0.1:{}", d.port), "--rest-https"}),
        Env({"TMPDIR=" + dir.path()}));
    ASSERT_TRUE(p) << p.error().Text();
    d.p.emplace(std::move(*p));
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadUntil(*d.p, "msg=\"service started", lines)) << Join(lines);
    d.cert = GeneratedCertificate(lines);
    ASSERT_FALSE(d.cert.empty()) << Join(lines);
  }
  const std::string first_pem = testing::support::ReadAll(daemons[0].cert);
  EXPECT_NE(daemons[0].cert, daemons[1].cert);
  EXPECT_EQ(PairFolders(dir.path()).size(), 2u);
  EXPECT_EQ(testing::support::ReadAll(old_cert), "old certificate\n");
  for (const Running& d : daemons) {
    const std::filesystem::path folder = std::filesystem::path(d.cert).parent_path();
    EXPECT_EQ(folder.parent_path(), std::filesystem::path(dir.path()));
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "key.pem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each daemon serves the pair its own file holds.
    auto r = testing::resthttp::Fetch(
        {.url = fmt::format("https://localhost:{}/v3/plugins", d.port), .ca_file = d.cert});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  // The second one's pair goes when it stops; the first one's stays as it was.
  daemons[1].p->Signal(SIGTERM);
  EXPECT_EQ(daemons[1].p->Wait(kDeadline), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(daemons[1].cert).parent_path()));
  EXPECT_EQ(testing::support::ReadAll(daemons[0].cert), first_pem);
  daemons[0].p->Signal(SIGTERM);
  EXPECT_EQ(daemons[0].p->Wait(kDeadline), std::optional<int>(0));
  EXPECT_TRUE(PairFolders(dir.path()).empty());
}

// A PID file path that is a symbolic link is refused: the daemon does not start and the file the
// link names is left as it was (also a link that names nothing yet).
TEST(TolzelkdTest, APidFileThatIsASymbolicLinkIsRefused) {
  testing::support::TempDir dir;
  const std::string target = dir.Write("precious", "keep me\n");
  const std::string pid_file = dir.path() + "/z.pid";
  for (const std::string& to : {target, dir.path() + "/nothing-yet"}) {
    SCOPED_TRACE(to);
    std::filesystem::remove(pid_file);
    std::filesystem::create_symlink(to, pid_file);
    auto r = testing::process::Run(Args(dir.path()), Env(), kDeadline);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 1) << r->out;
    EXPECT_NE(
        r->out.find("PID file " + pid_file + " is a symbolic link; remove it or name another path"),
        std::string::npos)
        << r->out;
    EXPECT_EQ(r->out.find("msg=\"module started\""), std::string::npos) << r->out;
    EXPECT_TRUE(std::filesystem::is_symlink(pid_file));
  }
  EXPECT_EQ(testing::support::ReadAll(target), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/nothing-yet"));
}

// The help says what the flags take, and the daemon takes it: the log level as a number of its
// usage text or a name; the REST address in the forms it lists, never empty. A default start
// says at info level that no auto-discover folder is searched.
TEST(TolzelkdTest, TheHelpSaysWhatTheLevelAndAddressFlagsTake) {
  auto help = testing::process::Run({ZELK_TOLZELKD_PATH, "--help"}, Env(), kDeadline);
  ASSERT_TRUE(help) << help.error().Text();
  EXPECT_NE(help->out.find("1-5 (Debug, Info, Warning, Error, Fatal; default: warning)"),
            std::string::npos)
      << help->out;
  EXPECT_EQ(help->out.find("empty string => listen on all interfaces"), std::string::npos)
      << help->out;
  EXPECT_NE(help->out.find("Cannot be empty; tcp://0.0.0.0 listens on all interfaces"),
            std::string::npos)
      << help->out;

  testing::support::TempDir dir;
  struct Refused {
    std::vector<std::string> flags;
    std::string want;
  };
  for (const Refused& c : std::vector<Refused>{
           {{"--log-level", "7"}, "not a valid log Level: \"7\" (1 debug, 2 info, 3 warning"},
           {{"--api-addr", ""}, "REST API address cannot be empty"}}) {
    SCOPED_TRACE(c.flags[0]);
    auto r = testing::process::Run(Args(dir.path(), c.flags), Env(), kDeadline);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 1) << r->out;
    EXPECT_NE(r->out.find(c.want), std::string::npos) << r->out;
  }

  // 2 is info, as the usage text counts.
  std::vector<std::string> args = Args(dir.path());
  testing::daemon::SetFlag(args, "--log-level", "2");
  testing::daemon::Daemon d(args, dir.path() + "/z.sock");
  ASSERT_TRUE(d.Started()) << d.Log();
  EXPECT_TRUE(d.WaitForLog("msg=\"setting log level to: info\"")) << d.Log();
  bool said = false;
  for (const std::string& line : d.Lines()) {
    if (line.find("Control.AutoDiscoverPath is empty") == std::string::npos) continue;
    said = true;
    EXPECT_NE(line.find(" level=info msg=\"Config setting Control.AutoDiscoverPath is empty: no "
                        "folder is searched for plugins and tasks to auto-load"),
              std::string::npos)
        << line;
  }
  EXPECT_TRUE(said) << d.Log();
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

// The daemon raises its soft limit of open files to the hard one. With every descriptor taken by
// connections to its REST socket that send nothing, a request is still answered: the waiting
// connection takes the descriptor kept in reserve, silent connections make room, and the accept
// failures are logged at most about once a second instead of in a loop.
TEST(TolzelkdTest, OutOfDescriptorsRestStillAnswersAndLogsFewAcceptFailures) {
  testing::support::TempDir dir;
  constexpr int kSoft = 40;
  constexpr int kHard = 64;
  std::vector<std::string> argv = {"prlimit", fmt::format("--nofile={}:{}", kSoft, kHard), "--"};
  for (const std::string& a : Args(dir.path())) argv.push_back(a);
  testing::daemon::Daemon d(argv, dir.path() + "/z.sock");
  ASSERT_TRUE(d.Started()) << d.Log();
  EXPECT_TRUE(d.WaitForLog(
      fmt::format("msg=\"raised the limit of open files from {} to {}\"", kSoft, kHard)))
      << d.Log();
  const std::string limits = testing::support::ReadAll(fmt::format("/proc/{}/limits", d.pid()));
  EXPECT_NE(limits.find(fmt::format("Max open files            {:<21}{:<21}files", kHard, kHard)),
            std::string::npos)
      << limits;

  // A first request while descriptors are free. (The sanitizer of these builds checks a
  // pointer's dynamic type through a pipe the first time it meets the type, and with the table
  // full it cannot make one: the types of serving are met here.)
  const std::string sock = dir.path() + "/z.sock";
  EXPECT_EQ(Get(sock), 200);

  // Far more silent connections than the daemon has descriptors.
  std::vector<int> held;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{held};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  for (int i = 0; i < 4 * kHard; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    held.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
  }
  ASSERT_TRUE(d.WaitForLog("accept: too many open files")) << d.Log();
  const auto exhausted = std::chrono::steady_clock::now();

  auto r = testing::resthttp::Fetch(
      {.url = "http://localhost/v3/plugins", .unix_socket = sock, .timeout = 30s});
  ASSERT_TRUE(r) << r.error().Text() << "\n" << d.Log().substr(0, 20000);
  EXPECT_EQ(r->status, 200) << r->body;

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - exhausted)
          .count();
  size_t accept_lines = 0;
  for (const std::string& line : d.Lines()) {
    if (line.find("accept: too many open files") != std::string::npos) ++accept_lines;
  }
  EXPECT_LE(accept_lines, static_cast<size_t>(seconds) + 3) << seconds << " s\n"
                                                            << d.Log().substr(0, 20000);
  for (int fd : held) ::close(fd);
  held.clear();
  EXPECT_EQ(Get(sock), 200);
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

// The names of the threads of process `pid`, from /proc; empty once it is gone.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name = testing::support::ReadAll(e.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

// Threads that wait for work exist only while there is work: the started daemon holds no
// worker of the work manager's pools, and once a task has fired and been removed its threads
// end with the parked threads' minute, leaving no more threads than the daemon started with.
TEST(TolzelkdTest, AnIdleDaemonHoldsNoWorkersAndItsThreadsEndAfterATaskIsRemoved) {
  testing::support::TempDir dir;
  testing::daemon::Daemon d(Args(dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const std::vector<std::string> started = ThreadNames(d.pid());
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(std::count(started.begin(), started.end(), "worker"), 0) << Join(started);

  const std::string out = dir.File("load.json");
  const std::string task = dir.Write("load.yaml", fmt::format(R"(---
version: 2
schedule:
  type: simple
  interval: 100ms
plugins:
  - plugin_name: nvsystem
    config: {{}}
    metrics:
      - /system/load/1
    publish:
      - plugin_name: file
        config:
          file: {}
)",
                                                              out));
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  const size_t at = created->out.find("ID: ");
  ASSERT_NE(at, std::string::npos) << created->out;
  const std::string id = created->out.substr(at + 4, created->out.find('\n', at) - at - 4);
  // A few firings, each through the collect and publish pools.
  ASSERT_TRUE(testing::support::Eventually(
      [&] {
        const std::string text = testing::support::ReadAll(out);
        return std::count(text.begin(), text.end(), '\n') >= 3;
      },
      kDeadline))
      << d.Log();
  for (const char* verb : {"stop", "remove"}) {
    auto r = d.Client(ZELK_TOLZELK_PATH, {"task", verb, id});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->status, 0) << r->out << d.Log();
  }

  // Parked threads end a minute after their last work; three minutes leave room for a slow run.
  std::vector<std::string> now;
  EXPECT_TRUE(testing::support::Eventually(
      [&] {
        now = ThreadNames(d.pid());
        const auto named = [](const std::vector<std::string>& names, std::string_view name) {
          return static_cast<size_t>(std::count(names.begin(), names.end(), name));
        };
        // Left aside: the process's one timer of context deadlines, made at the first deadline,
        // and the health monitors' threads: the one timer both monitors share (it may not have
        // named itself yet when the start-up count was read) and the parked thread that runs
        // their ticks, made at the first tick.
        constexpr size_t kMonitorThreads = 2;
        const size_t kept = named(now, "ctx-deadlines") + named(now, "monitor");
        return now.size() - kept <=
                   started.size() - named(started, "ctx-deadlines") - named(started, "monitor") &&
               named(now, "monitor") <= kMonitorThreads && named(now, "worker") == 0;
      },
      3min))
      << "started with:\n"
      << Join(started) << "now:\n"
      << Join(now);
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk
