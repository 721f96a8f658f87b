// The syslog collector through the built daemon and client: the examples' task and tasks of our
// own receive what logger sends over UDP, TCP and a unix socket, and the records appear in the
// output file of the compiled-in publisher file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/memory.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::syslog {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::FreePort;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// The records of a file publisher's output so far.
std::vector<nlohmann::json> Records(const std::string& out) {
  std::vector<nlohmann::json> records;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_array()) continue;
    for (auto& r : doc) records.push_back(r);
  }
  return records;
}

// Runs logger with `args`; its output, empty when it succeeded quietly.
std::string Logger(std::vector<std::string> args) {
  args.insert(args.begin(), "logger");
  auto r = testing::process::Run(args);
  if (!r) return r.error().Text();
  return r->status == 0 ? r->out : "status " + std::to_string(r->status) + ": " + r->out;
}

std::string ThisHost() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

// A streaming task of the syslog collector with `config` into the file publisher's `out`.
std::string Task(const std::string& config, const std::string& out) {
  return "---\nversion: 2\nschedule:\n  type: streaming\nplugins:\n  - plugin_name: syslog\n"
         "    config: " +
         config +
         "\n    publish:\n      - plugin_name: file\n        config:\n          file: " + out +
         "\n";
}

// Creates a task from `manifest` and waits until its server listens (the `n`th of the program).
void Create(daemon::Daemon& d, TempDir& dir, const std::string& name, const std::string& manifest,
            size_t n) {
  const std::string file = dir.Write(name, manifest);
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  ASSERT_TRUE(d.WaitFor(
      [&](const std::vector<std::string>& lines) {
        size_t seen = 0;
        for (const auto& l : lines) seen += l.find("Starting syslog server") != std::string::npos;
        return seen >= n;
      },
      20s))
      << d.Log();
}

class SyslogE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    d_ = new daemon::Daemon(daemon::Args(ZELK_TOLZELKD_PATH, dir_->path()), dir_->File("z.sock"));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    }
    delete d_;
    delete dir_;
  }

  static TempDir* dir_;
  static daemon::Daemon* d_;
  static size_t tasks_;
};

TempDir* SyslogE2E::dir_ = nullptr;
daemon::Daemon* SyslogE2E::d_ = nullptr;
size_t SyslogE2E::tasks_ = 0;

TEST_F(SyslogE2E, TheExampleTaskWritesLoggersMessageAndThePluginIsListed) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string out = dir_->File("syslog.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/syslog-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/syslog.json", out);
  ReplaceAll(manifest, "port: 4514", "port: " + std::to_string(port));
  Create(*d_, *dir_, "example.yaml", manifest, ++tasks_);

  ASSERT_EQ(Logger({"--udp", "-n", "127.0.0.1", "-P", std::to_string(port), "--rfc5424", "hello"}),
            "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d_->Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::json& r = records[0];
  const std::string host = ThisHost();
  EXPECT_EQ(r["namespace"], "/syslog/[ip_address=127.0.0.1]/[hostname=" + host + "]/string_line")
      << r;
  const std::string data = r["data"];
  EXPECT_TRUE(data.starts_with("<13>1 ")) << data;
  EXPECT_TRUE(data.ends_with(" hello")) << data;
  EXPECT_EQ(r["tags"]["source"], "syslog") << r;
  EXPECT_EQ(r["tags"]["ip_address"], "127.0.0.1") << r;
  EXPECT_EQ(r["tags"]["hostname"], host) << r;
  EXPECT_TRUE(r["tags"].contains("collector_plugin")) << r;

  auto plugins = nlohmann::json::parse(d_->Do("GET", "/v3/plugins").body, nullptr, false);
  bool listed = false;
  for (const auto& p : plugins) {
    listed = listed || (p.value("name", "") == "syslog" && p.value("version", "") == "17.4.8" &&
                        p.value("runtime", "") == "embedded");
  }
  EXPECT_TRUE(listed) << plugins;
}

TEST_F(SyslogE2E, OctetCountedTcpWithASeverityFloor) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string out = dir_->File("tcp.json");
  Create(*d_, *dir_, "tcp.yaml",
         Task(R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                  R"(}, "syslog": {"format": "rfc6587", "min_severity": 4}})",
              out),
         ++tasks_);
  const std::vector<std::string> tcp = {
      "--tcp", "--octet-count", "--rfc5424", "-n", "127.0.0.1", "-P", std::to_string(port)};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = tcp;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(Logger(with({"-p", "user.err", "dropped"})), "");
  ASSERT_EQ(Logger(with({"-p", "user.warning", "kept"})), "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d_->Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 1u) << records.size();
  const std::string data = records[0]["data"];
  EXPECT_TRUE(data.starts_with("<12>1 ")) << data;  // user.warning
  EXPECT_TRUE(data.ends_with(" kept")) << data;
}

TEST_F(SyslogE2E, UnixSocketMessagesComeFromLoopback) {
  const std::string out = dir_->File("unix.json");
  const std::string host = dir_->File("log");
  Create(*d_, *dir_, "unix.yaml",
         Task(R"({"server": {"protocol": "unix", "host": ")" + host +
                  R"(", "port": 1}, "syslog": {"format": "auto"}})",
              out),
         ++tasks_);
  ASSERT_EQ(Logger({"-u", host + ":1", "over unix"}), "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d_->Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 1u);
  const std::string data = records[0]["data"];
  EXPECT_TRUE(data.ends_with("over unix")) << data;
  EXPECT_EQ(records[0]["tags"]["ip_address"], "127.0.0.1") << records[0];
}

// A daemon killed with SIGKILL leaves its unix socket behind; the next daemon's task replaces it.
TEST(SyslogAfterKill, ANewDaemonBindsTheSameSocketPath) {
  TempDir keep;
  const std::string host = keep.File("log");
  const std::string out = keep.File("after.json");
  const auto task = Task(R"({"server": {"protocol": "unix", "host": ")" + host +
                             R"(", "port": 2}, "syslog": {"format": "auto"}})",
                         out);
  {
    TempDir dir;
    daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
    ASSERT_TRUE(d.Started()) << d.Log();
    Create(d, dir, "task.yaml", task, 1);
    d.Kill();
  }
  ASSERT_EQ(access((host + ":2").c_str(), F_OK), 0) << "the killed daemon's socket is gone";
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  Create(d, dir, "task.yaml", task, 1);
  ASSERT_EQ(Logger({"-u", host + ":2", "after kill"}), "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d.Log();
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// Counts the daemon's log lines that hold `needle`.
size_t Seen(daemon::Daemon& d, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : d.Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// The exit status of `openssl s_client` over TLS 1.2 against `port` with `extra` arguments (a
// client certificate and key); 0 when the server kept the session.
int SClient(int port, std::vector<std::string> extra, const std::string& ca, std::string* out,
            bool tls12 = true) {
  std::vector<std::string> argv = {"openssl",
                                   "s_client",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-CAfile",
                                   ca,
                                   "-verify_return_error"};
  if (tls12) argv.push_back("-tls1_2");
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = testing::process::Run(argv, {.stderr_mode = testing::process::StderrMode::kMerge}, 30s);
  if (!r) return -1;
  *out = r->out;
  return r->status;
}

// rsyslog as a TLS sender: what it takes over UDP it forwards with omfwd over the OpenSSL driver,
// presenting `client`'s certificate.
struct Rsyslog {
  std::optional<testing::process::Process> proc;
  int udp_port = 0;
  Result<void> Start(const TempDir& dir, const testing::certs::Certs& certs, int tls_port) {
    udp_port = FreePort();
    const std::string work = dir.File("rsyslog");
    ::mkdir(work.c_str(), 0700);
    const std::string conf =
        dir.Write("rsyslog.conf",
                  "global(workDirectory=\"" + work +
                      "\" DefaultNetstreamDriver=\"ossl\"\n"
                      "       DefaultNetstreamDriverCAFile=\"" +
                      certs.ca.cert +
                      "\"\n"
                      "       DefaultNetstreamDriverCertFile=\"" +
                      certs.client.cert +
                      "\"\n"
                      "       DefaultNetstreamDriverKeyFile=\"" +
                      certs.client.key +
                      "\")\n"
                      "module(load=\"imudp\")\n"
                      "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                      std::to_string(udp_port) +
                      "\")\n"
                      "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
                      std::to_string(tls_port) +
                      "\" protocol=\"tcp\" StreamDriver=\"ossl\" StreamDriverMode=\"1\"\n"
                      "           StreamDriverAuthMode=\"x509/name\" "
                      "StreamDriverPermittedPeers=\"localhost\"\n"
                      "           action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\")\n");
    auto p = testing::process::Process::Spawn(
        {"rsyslogd", "-n", "-f", conf, "-i", dir.File("rsyslog.pid")},
        {.stderr_mode = testing::process::StderrMode::kMerge});
    if (!p) return Unexpected(p.error());
    proc.emplace(std::move(*p));
    return {};
  }
};

int DialTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// TLS with client certificates: rsyslog with a certificate of the task's CA delivers while a
// silent client holds a connection; openssl without a certificate or with another CA's is
// refused. Stopping the task while rsyslog holds its connection returns at once and frees the
// port for the next task.
TEST(SyslogTls, RsyslogDeliversStrangersAreRefusedAndStopFreesThePort) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const int port = FreePort();
  const std::string out = dir.File("tls.json");
  const std::string task =
      Task(R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
               R"(}, "tls": {"cert_path": ")" + certs->server.cert + R"(", "key_path": ")" +
               certs->server.key + R"(", "ca_path": ")" + certs->ca.cert +
               R"("}, "syslog": {"format": "auto"}})",
           out);
  Create(d, dir, "tls.yaml", task, 1);

  const int silent = DialTcp(port);
  ASSERT_GE(silent, 0);

  std::string said;
  EXPECT_NE(SClient(port, {}, certs->ca.cert, &said), 0) << said;
  EXPECT_NE(SClient(port, {"-cert", certs->other_client.cert, "-key", certs->other_client.key},
                    certs->ca.cert, &said),
            0)
      << said;
  EXPECT_EQ(SClient(port, {"-cert", certs->client.cert, "-key", certs->client.key}, certs->ca.cert,
                    &said),
            0)
      << said;

  Rsyslog rs;
  ASSERT_TRUE(rs.Start(dir, *certs, port));
  ASSERT_TRUE(Eventually(
      [&] {
        if (Records(out).empty()) {
          (void)Logger(
              {"--udp", "-n", "127.0.0.1", "-P", std::to_string(rs.udp_port), "via rsyslog"});
        }
        return !Records(out).empty();
      },
      20s))
      << d.Log() << rs.proc->ReadAll(100ms);
  const std::string data = Records(out)[0]["data"];
  EXPECT_NE(data.find("via rsyslog"), std::string::npos) << data;

  auto tasks = nlohmann::json::parse(d.Do("GET", "/v3/tasks").body, nullptr, false);
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1u) << tasks;
  const std::string id = tasks[0].value("id", "");
  const auto start = std::chrono::steady_clock::now();
  auto stopped = d.Client(ZELK_TOLZELK_PATH, {"task", "stop", id});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_EQ(stopped->status, 0) << stopped->out;
  ASSERT_TRUE(d.WaitForLog("Stopped syslog server listener", 10s)) << d.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(silent);

  // The port is free again: a second task listens on it.
  Create(d, dir, "again.yaml", task, 2);
  EXPECT_EQ(Seen(d, "could not create syslog server"), 0u) << d.Log();
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// The address of a task that listens is refused to a second task: its creation fails with the
// bind's error, it is not left running, and nothing retries it in a loop. A unix socket a task
// listens on is never taken over by another.
TEST(SyslogBusy, ASecondTaskOnAnAddressInUseFailsItsCreation) {
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const int port = FreePort();
  const std::string tcp = R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                          R"(}, "syslog": {"format": "auto"}})";
  const std::string sock = dir.File("log");
  const std::string unix_config = R"({"server": {"protocol": "unix", "host": ")" + sock +
                                  R"(", "port": 1}, "syslog": {"format": "auto"}})";
  const std::string tcp_out = dir.File("tcp.json");
  const std::string unix_out = dir.File("unix.json");
  Create(d, dir, "tcp.yaml", Task(tcp, tcp_out), 1);
  Create(d, dir, "unix.yaml", Task(unix_config, unix_out), 2);

  for (const auto& [name, config, why] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"tcp-again.yaml", tcp,
            "could not create syslog server: listen tcp 127.0.0.1:" + std::to_string(port) +
                ": bind: Address already in use"},
           {"unix-again.yaml", unix_config,
            "could not create syslog server: listen unixgram " + sock +
                ":1: bind: address already in use"}}) {
    SCOPED_TRACE(name);
    const std::string file = dir.Write(name, Task(config, dir.File(name + ".json")));
    auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", file});
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_NE(created->status, 0) << created->out << created->err;
    EXPECT_NE((created->out + created->err).find(why), std::string::npos)
        << created->out << created->err;
  }
  // A task made without starting it binds nothing; its start fails with the bind's error.
  const std::string later = dir.Write("later.yaml", Task(tcp, dir.File("later.json")));
  auto made = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", later, "--no-start"});
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(made->status, 0) << made->out << made->err;
  std::string later_id;
  auto tasks = nlohmann::json::parse(d.Do("GET", "/v3/tasks?all=true").body, nullptr, false);
  ASSERT_TRUE(tasks.is_array()) << tasks;
  for (const auto& t : tasks) {
    if (t.value("task_state", "") != "Running") later_id = t.value("id", "");
  }
  ASSERT_FALSE(later_id.empty()) << tasks;
  auto started = d.Client(ZELK_TOLZELK_PATH, {"task", "start", later_id});
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_NE(started->status, 0) << started->out << started->err;
  EXPECT_NE((started->out + started->err).find("bind: Address already in use"), std::string::npos)
      << started->out << started->err;

  // Only the two first tasks run; the refused ones were not made.
  tasks = nlohmann::json::parse(d.Do("GET", "/v3/tasks?all=true").body, nullptr, false);
  ASSERT_TRUE(tasks.is_array()) << tasks;
  size_t running = 0;
  for (const auto& t : tasks) running += t.value("task_state", "") == "Running";
  EXPECT_EQ(running, 2u) << tasks;
  EXPECT_EQ(tasks.size(), 3u) << tasks;

  // Both listeners still serve, the unix one from its own socket.
  ASSERT_EQ(Logger({"--tcp", "-n", "127.0.0.1", "-P", std::to_string(port), "still tcp"}), "");
  ASSERT_EQ(Logger({"-u", sock + ":1", "still unix"}), "");
  ASSERT_TRUE(
      Eventually([&] { return !Records(tcp_out).empty() && !Records(unix_out).empty(); }, 10s))
      << d.Log();
  // Nothing keeps failing: the bind was tried once per refusal.
  const size_t failures = Seen(d, "already in use");
  std::this_thread::sleep_for(2s);  // a loop of retries would show in this time
  EXPECT_EQ(Seen(d, "already in use"), failures) << d.Log();
  EXPECT_LE(failures, 16u) << d.Log();  // a few lines for each of the three refusals
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// A long line over TCP is cut at the frame limit and logged once with its sender; what follows
// on the same connection arrives.
TEST(SyslogLongFrame, IsCutAndTheConnectionReadOn) {
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const int port = FreePort();
  const std::string out = dir.File("long.json");
  Create(d, dir, "long.yaml",
         Task(R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                  R"(}, "syslog": {"format": "rfc3164"}})",
              out),
         1);
  const int fd = DialTcp(port);
  ASSERT_GE(fd, 0);
  const std::string stream =
      "<13>Oct 11 22:14:15 h app: before\n<13>Oct 11 22:14:15 h app: " + std::string(100000, 'x') +
      "\n<13>Oct 11 22:14:15 h app: after\n";
  ASSERT_EQ(send(fd, stream.data(), stream.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(stream.size()));
  ASSERT_TRUE(Eventually([&] { return Records(out).size() >= 3; }, 20s)) << d.Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0]["data"].get<std::string>().ends_with("before"));
  EXPECT_EQ(records[1]["data"].get<std::string>().size(), 65536u);
  EXPECT_TRUE(records[2]["data"].get<std::string>().ends_with("after"));
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  close(fd);
  const std::string cut = "Syslog message longer than the frame limit was cut";
  EXPECT_EQ(Seen(d, cut), 1u) << d.Log();
  for (const auto& l : d.Lines()) {
    if (l.find(cut) != std::string::npos) {
      EXPECT_NE(l.find("127.0.0.1:" + std::to_string(ntohs(me.sin_port))), std::string::npos) << l;
    }
  }
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// The daemon with the usual limit of 1024 descriptors and 1500 idle clients on its syslog port:
// past max_connections (default 256) new connections are closed at once and counted, the flood
// is logged once, the daemon keeps its descriptors and answers REST, and once the clients leave
// a sender is served again.
TEST(SyslogConnections, PastTheLimitNewOnesAreClosedAndTheDaemonKeepsItsDescriptors) {
  constexpr int kClients = 1500;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kClients + 200) {
    GTEST_SKIP() << "this test needs " << kClients + 200 << " descriptors; the hard limit is "
                 << lim.rlim_max;
  }
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kClients + 200 : lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  TempDir dir;
  auto args = daemon::Args(ZELK_TOLZELKD_PATH, dir.path());
  args.insert(args.begin(), {"prlimit", "--nofile=1024:1024", "--"});
  daemon::Daemon d(args, dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const int port = FreePort();
  const std::string out = dir.File("conns.json");
  Create(d, dir, "conns.yaml",
         Task(R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                  R"(}, "syslog": {"format": "auto"}})",
              out),
         1);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = DialTcp(port);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  // The ones past the limit are closed by the daemon.
  auto closed = [&] {
    size_t n = 0;
    for (int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return closed() >= kClients - 256; }, 60s))
      << closed() << " closed\n"
      << d.Log();
  EXPECT_EQ(closed(), static_cast<size_t>(kClients - 256));
  auto plugins = d.Do("GET", "/v3/plugins");
  EXPECT_EQ(plugins.status, 200) << d.Log();
  size_t fds = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid()) + "/fd")) {
    (void)e;
    ++fds;
  }
  EXPECT_LT(fds, 700u);
  EXPECT_EQ(Seen(d, "Syslog connection limit reached: new connections are closed"), 1u) << d.Log();
  for (int fd : clients) close(fd);

  ASSERT_TRUE(Eventually(
      [&] {
        if (Records(out).empty()) {
          (void)Logger({"--tcp", "-n", "127.0.0.1", "-P", std::to_string(port), "served again"});
        }
        return !Records(out).empty();
      },
      30s))
      << d.Log();
  EXPECT_EQ(Seen(d, "Syslog connections are accepted again"), 1u) << d.Log();
  EXPECT_EQ(Seen(d, "too many open files"), 0u) << d.Log();
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// The unix socket takes datagrams from any local user, as the system's log socket does; a folder
// that others may write is refused unless the task allows it. A task with an empty host listens
// on every interface and says so.
TEST(SyslogUnixSocket, LocalUsersMaySendAndASharedFolderNeedsConsent) {
  if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const std::string sock = dir.File("log");
  const std::string out = dir.File("unix.json");
  Create(d, dir, "unix.yaml",
         Task(R"({"server": {"protocol": "unix", "host": ")" + sock +
                  R"(", "port": 3}, "syslog": {"format": "auto"}})",
              out),
         1);
  struct stat st {};
  ASSERT_EQ(lstat((sock + ":3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  auto sent = testing::process::Run(
      {"runuser", "-u", "nobody", "--", "logger", "-u", sock + ":3", "from nobody"},
      {.stderr_mode = testing::process::StderrMode::kMerge});
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->status, 0) << sent->out;
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d.Log();
  EXPECT_TRUE(Records(out)[0]["data"].get<std::string>().ends_with("from nobody"));

  const std::string shared = dir.File("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string config = R"({"server": {"protocol": "unix", "host": ")" + shared +
                             R"(/log", "port": 4%s}, "syslog": {"format": "auto"}})";
  auto with = [&](const std::string& extra) {
    std::string c = config;
    ReplaceAll(c, "%s", extra);
    return c;
  };
  const std::string refused = dir.Write("shared.yaml", Task(with(""), dir.File("shared.json")));
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", refused});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_NE(created->status, 0) << created->out;
  EXPECT_NE((created->out + created->err)
                .find("others could replace the socket in the folder " + shared +
                      ": every user may write it (mode 0777, no sticky bit) "
                      "(server/unix_allow_shared_folder allows it)"),
            std::string::npos)
      << created->out << created->err;
  EXPECT_NE(access((shared + "/log:4").c_str(), F_OK), 0);
  Create(d, dir, "shared-allowed.yaml",
         Task(with(R"(, "unix_allow_shared_folder": true)"), dir.File("allowed.json")), 2);
  EXPECT_EQ(access((shared + "/log:4").c_str(), F_OK), 0);

  const int port = FreePort();
  Create(d, dir, "everywhere.yaml",
         Task(R"({"server": {"host": "", "port": )" + std::to_string(port) + "}}",
              dir.File("everywhere.json")),
         3);
  ASSERT_TRUE(d.WaitForLog("Syslog server listens on every interface", 10s)) << d.Log();
  bool named = false;
  for (const auto& l : d.Lines()) {
    if (l.find("Syslog server listens on every interface") == std::string::npos) continue;
    named = l.find("0.0.0.0:" + std::to_string(port)) != std::string::npos ||
            l.find("[::]:" + std::to_string(port)) != std::string::npos;
  }
  EXPECT_TRUE(named) << d.Log();
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// The TLS listener offers on TLS 1.2 only suites with forward secrecy and authenticated
// encryption, and TLS 1.3 as before. A suite the local openssl cannot offer is skipped.
TEST(SyslogTls, Tls12OffersOnlyForwardSecretSuites) {
  auto certs = testing::certs::Certs::Make({.key_type = testing::certs::KeyType::kRsaPkcs1});
  ASSERT_TRUE(certs) << certs.error().Text();
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const int port = FreePort();
  Create(d, dir, "tls.yaml",
         Task(R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                  R"(}, "tls": {"cert_path": ")" + certs->server.cert + R"(", "key_path": ")" +
                  certs->server.key + R"(", "ca_path": ")" + certs->ca.cert +
                  R"("}, "syslog": {"format": "auto"}})",
              dir.File("tls.json")),
         1);
  const std::vector<std::string> client = {"-cert", certs->client.cert, "-key", certs->client.key};
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  size_t tried = 0;
  for (const auto& c : std::vector<Case>{
           {{"-tls1_2", "-cipher", "AES128-SHA"}, false},
           {{"-tls1_2", "-cipher", "AES256-SHA"}, false},
           {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
           {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
           {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
           {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
           {{"-tls1_3"}, true},
       }) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> extra = client;
    extra.insert(extra.end(), c.args.begin(), c.args.end());
    std::string said;
    const int status = SClient(port, extra, certs->ca.cert, &said, /*tls12=*/false);
    if (said.find("no cipher match") != std::string::npos ||
        said.find("no ciphers available") != std::string::npos) {
      std::cout << "skipped " << label << ": the local openssl cannot offer it\n";
      continue;
    }
    ++tried;
    if (c.accepted) {
      EXPECT_EQ(status, 0) << said;
    } else {
      EXPECT_NE(status, 0) << said;
      EXPECT_EQ(said.find("Cipher is " + c.args.back()), std::string::npos) << said;
    }
  }
  EXPECT_GT(tried, 0u);
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// ---- UDP at saturation ----

// The value of `key=` in a key=value log line, or nullopt.
std::optional<uint64_t> Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(at + key.size() + 2));
}

// Reads a FIFO that a file publisher writes, slowly (about 1 MiB/s) until Fast(), and counts the
// datagrams of the flood in the records: per sender, the numbers must grow.
class SlowFifoReader {
 public:
  explicit SlowFifoReader(const std::string& path) {
    // Opened for writing too, so that between the publisher's calls (each opens and closes the
    // FIFO) the read end never sees its end and poll waits for data.
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowFifoReader() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Fast() { fast_ = true; }
  uint64_t Received() const { return received_.load(); }
  bool Saw(const std::string& text) {
    std::lock_guard lock(mu_);
    return seen_.contains(text);
  }
  std::string Fault() {
    std::lock_guard lock(mu_);
    return fault_;
  }

 private:
  void Run() {
    std::string pending;
    std::vector<char> buf(64 << 10);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      (void)poll(&p, 1, 50);
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Take(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      // The pace of a slow publisher's peer: 64 KiB every 50 ms.
      if (!fast_) std::this_thread::sleep_for(50ms);
    }
  }
  void Take(std::string_view line) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_array()) return;
    std::lock_guard lock(mu_);
    for (const auto& r : doc) {
      const std::string data = r.value("data", "");
      if (data.rfind("<13>1 - - - - - - ", 0) != 0) continue;
      const std::string text = data.substr(18);
      ++received_;
      if (text.rfind("flood s", 0) == 0) {
        const size_t space = text.find(' ', 7);
        const int sender = std::stoi(text.substr(7, space - 7));
        const int64_t number = std::stoll(text.substr(space + 2));
        auto [it, fresh] = last_.try_emplace(sender, -1);
        if (number <= it->second && fault_.empty()) {
          fault_ = fmt::format("sender {}: {} after {}", sender, number, it->second);
        }
        it->second = number;
      } else {
        seen_.insert(text);
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> fast_ = false;
  std::atomic<uint64_t> received_ = 0;
  std::mutex mu_;
  std::map<int, int64_t> last_;
  std::set<std::string> seen_;
  std::string fault_;
};

// A datagram "<13>1 - - - - - - <text>" to 127.0.0.1:`port` without waiting; true when it went.
bool SendDatagram(int fd, int port, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string d = "<13>1 - - - - - - " + text;
  return sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(d.size());
}

// Senders at full rate into a small receive buffer while the publisher writes into a FIFO read
// slowly: the daemon reads what it can, the kernel drops the rest, the daemon logs the drops
// with their count, and its memory stays flat. Every datagram sent is either delivered, in
// order per sender, or counted as dropped in those log lines.
TEST(SyslogUdpFlood, DropsAreCountedAndLoggedAndMemoryStaysFlat) {
  TempDir dir;
  // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before it is reused,
  // which would count as the daemon's; a small one keeps the figure the daemon's own.
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"),
                   daemon::Env({::zelk::testing::support::SmallQuarantineEnv()}));
  ASSERT_TRUE(d.Started()) << d.Log();
  const std::string fifo = dir.File("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  SlowFifoReader reader(fifo);
  ASSERT_TRUE(reader.ok()) << std::strerror(errno);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Create(d, dir, "flood.yaml",
         Task(R"({"server": {"protocol": "udp", "port": )" + std::to_string(port) +
                  R"(, "udp_read_buffer_size": 65536}})",
              fifo),
         1);

  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  uint64_t sent = 0;
  // The path is warm (a first publish done) before the idle figure is taken.
  ASSERT_TRUE(Eventually(
      [&] {
        sent += SendDatagram(probe, port, "warm");
        return Eventually([&] { return reader.Saw("warm"); }, 1s);
      },
      30s))
      << d.Log();
  const uint64_t idle = ::zelk::testing::support::ResidentBytes(d.pid());
  ASSERT_GT(idle, 0u);

  constexpr int kSenders = 3;
  std::atomic<bool> flooding = true;
  std::vector<uint64_t> flood_sent(kSenders, 0);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      for (int64_t n = 0; flooding; ++n) {
        if (SendDatagram(fd, port, fmt::format("flood s{} n{}", s, n))) {
          ++flood_sent[s];
        } else {
          --n;
          std::this_thread::yield();
        }
      }
      close(fd);
    });
  }
  constexpr char kDropped[] = "Syslog datagrams dropped by the kernel";
  const bool logged = d.WaitForLog(kDropped, 30s);
  // Flooded on for a while, the memory sampled meanwhile: once the queues of the path are full
  // (within a few seconds) it must stop growing.
  uint64_t peak = idle;
  uint64_t settled = 0;
  const auto from = std::chrono::steady_clock::now();
  while (logged && std::chrono::steady_clock::now() - from < 12s) {
    const uint64_t rss = ::zelk::testing::support::ResidentBytes(d.pid());
    peak = std::max(peak, rss);
    if (settled == 0 && std::chrono::steady_clock::now() - from >= 4s) settled = rss;
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  for (auto& t : senders) t.join();
  for (uint64_t n : flood_sent) sent += n;
  ASSERT_TRUE(logged) << d.Log();

  // Drained: a marker sent after the flood arrives once everything before it was delivered or
  // dropped.
  reader.Fast();
  int markers = 0;
  const bool drained = Eventually(
      [&] {
        const std::string marker = fmt::format("marker {}", markers);
        if (!SendDatagram(probe, port, marker)) return false;
        ++markers;
        ++sent;
        return Eventually([&] { return reader.Saw(marker); }, 2s);
      },
      120s);
  close(probe);
  ASSERT_TRUE(drained) << reader.Received() << " of " << sent << " arrived";

  // Stopping the task logs the drops not logged yet.
  auto tasks = nlohmann::json::parse(d.Do("GET", "/v3/tasks").body, nullptr, false);
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1u) << tasks;
  auto stopped = d.Client(ZELK_TOLZELK_PATH, {"task", "stop", tasks[0].value("id", "")});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_EQ(stopped->status, 0) << stopped->out;
  ASSERT_TRUE(d.WaitForLog("Stopped syslog server listener", 20s)) << d.Log();
  uint64_t dropped = 0;
  std::optional<uint64_t> total;
  for (const auto& l : d.Lines()) {
    if (l.find(kDropped) == std::string::npos) continue;
    auto n = Field(l, "dropped");
    ASSERT_TRUE(n) << l;
    EXPECT_GT(*n, 0u) << l;
    dropped += *n;
    total = Field(l, "dropped-total");
  }
  EXPECT_EQ(total, std::optional<uint64_t>(dropped));
  EXPECT_EQ(reader.Fault(), "");
  EXPECT_GT(reader.Received(), 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(reader.Received() + dropped, sent)
      << reader.Received() << " delivered and " << dropped << " dropped of " << sent;
  // The bound of a sanitized build, whose allocations carry red zones and shadow memory; without
  // bounds on the path the daemon grows by about 100 MiB a second here.
  EXPECT_LT(peak - idle, uint64_t{128} << 20) << "idle " << idle << ", peak " << peak;
  EXPECT_LT(peak - settled, uint64_t{32} << 20) << "after 4 s " << settled << ", peak " << peak;
  std::cout << "sent " << sent << ", delivered " << reader.Received() << ", dropped " << dropped
            << "; RSS idle " << (idle >> 20) << " MiB, after 4 s " << (settled >> 20)
            << " MiB, peak " << (peak >> 20) << " MiB\n";
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

// A task stopped while a flood holds its publisher back ends quietly: the messages still queued
// are dropped with the task, not each logged as a failure.
TEST(SyslogUdpFlood, StoppingAHeldBackTaskLogsNoFailurePerMessage) {
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  const std::string fifo = dir.File("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  SlowFifoReader reader(fifo);
  ASSERT_TRUE(reader.ok()) << std::strerror(errno);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Create(d, dir, "held.yaml",
         Task(R"({"server": {"protocol": "udp", "port": )" + std::to_string(port) + "}}", fifo), 1);
  std::atomic<bool> flooding = true;
  std::thread sender([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int64_t n = 0; flooding; ++n) (void)SendDatagram(fd, port, fmt::format("held n{}", n));
    close(fd);
  });
  // Held back: the kernel drops what the socket cannot take.
  const bool held = d.WaitForLog("Syslog datagrams dropped by the kernel", 30s);
  auto tasks = nlohmann::json::parse(d.Do("GET", "/v3/tasks").body, nullptr, false);
  std::string id;
  if (tasks.is_array() && tasks.size() == 1u) id = tasks[0].value("id", "");
  auto stopped = d.Client(ZELK_TOLZELK_PATH, {"task", "stop", id});
  const bool ended = d.WaitForLog("Stopped syslog server listener", 20s);
  flooding = false;
  sender.join();
  ASSERT_TRUE(held) << d.Log();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_EQ(stopped->status, 0) << stopped->out;
  ASSERT_TRUE(ended) << d.Log();
  EXPECT_LE(Seen(d, "Failed to forward syslog line"), 1u);
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::syslog
