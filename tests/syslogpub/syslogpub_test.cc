// The travik-syslog and kandrel-syslog publishers through the built daemon and client: the example
// tasks receive syslog messages over UDP and forward them to socat and to a real rsyslogd (plain
// TCP and TLS with a test CA trusted through SSL_CERT_FILE), started once for the program.
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/rsyslog/rsyslog.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::syslogpub {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::process::Process;
using ::zelk::testing::rsyslog::Holding;
using ::zelk::testing::rsyslog::Rsyslog;
using ::zelk::testing::rsyslog::Shared;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::FreePort;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "12345678-1234-1234-1234-123456789abc";
constexpr int kEnterpriseNumber = 41231;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& path) {
  return ::zelk::testing::rsyslog::FileLines(path);
}

int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// One datagram to the daemon's syslog listener.
void SendUdp(int port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// /proc/net/tcp sockets of the loopback port in one of `states` (0A listening, 01 established,
// 08 close-wait); in any state when `states` is empty.
size_t Sockets(int port, std::vector<std::string> states = {}) {
  return ::zelk::testing::rsyslog::TcpSockets(port, states);
}

// Connections to or from the port that are open on at least one side.
size_t Open(int port) { return Sockets(port, {"01", "08"}); }

// The daemon's threads named `name`.
size_t Threads(pid_t pid, std::string_view name) {
  size_t n = 0;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = ReadFile(fmt::format("{}/{}/comm", dir, e->d_name));
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  closedir(d);
  return n;
}

// A syslog message for the daemon's rfc5424 listener.
std::string Message(const std::string& text) {
  return "<14>1 2024-05-01T10:00:00Z h1 app - - - " + text;
}

// The example task `name` with its ports and host made the test's.
std::string Manifest(const std::string& name, int udp_in,
                     const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string m =
      ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/" + name);
  ReplaceAll(m, "port: 4514", "port: " + std::to_string(udp_in));
  for (const auto& [from, to] : edits) {
    if (from != to) ReplaceAll(m, from, to);
  }
  return m;
}

std::string CreateTask(daemon::Daemon& d, TempDir& dir, const std::string& file,
                       const std::string& manifest) {
  const std::string path = dir.Write(file, manifest);
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", path});
  EXPECT_TRUE(created) << created.error().Text();
  if (!created) return "";
  EXPECT_EQ(created->status, 0) << created->out << d.Log();
  auto tasks = nlohmann::json::parse(d.Do("GET", "/v3/tasks").body, nullptr, false);
  if (!tasks.is_array()) return "";
  std::string id;
  for (const auto& t : tasks) {
    if (created->out.find(t.value("id", "")) != std::string::npos) id = t.value("id", "");
  }
  if (id.empty() && !tasks.empty()) id = tasks.back().value("id", "");
  return id;
}

class SyslogPubE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto shared = Shared::Start();
    ASSERT_TRUE(shared) << shared.error().Text();
    shared_ = shared->release();
    certs_ = &*shared_->certs;
    rsyslog_ = shared_->server.get();
  }
  static void TearDownTestSuite() { delete shared_; }

  // A daemon in UTC that trusts the test CA as its system store.
  std::unique_ptr<daemon::Daemon> Daemon(const std::string& log_level = "info") {
    auto args = daemon::Args(ZELK_TOLZELKD_PATH, dir_.path());
    daemon::SetFlag(args, "--log-level", log_level);
    auto d = std::make_unique<daemon::Daemon>(
        args, dir_.File("z.sock"), daemon::Env({"TZ=UTC", "SSL_CERT_FILE=" + certs_->ca.cert}));
    EXPECT_TRUE(d->Started()) << d->Log();
    return d;
  }

  std::string TravikManifest(int udp_in, int port, const std::string& protocol) {
    return Manifest("syslog-travik-syslog.yaml", udp_in,
                    {{"TRAVIK-SYSLOG-HOST", "127.0.0.1"},
                     {"port: 6514", "port: " + std::to_string(port)},
                     {"protocol: tls", "protocol: " + protocol},
                     {"# hostname: web1", "hostname: web1"},
                     {"connect_timeout: 30s", "connect_timeout: 2s"}});
  }

  // The receiver's lines that hold `needle`.
  static std::vector<std::string> Received(const std::string& needle) {
    return Holding(rsyslog_->PartsLines(), needle);
  }

  TempDir dir_;
  static Shared* shared_;
  static testing::certs::Certs* certs_;
  static Rsyslog* rsyslog_;
};

Shared* SyslogPubE2E::shared_ = nullptr;
testing::certs::Certs* SyslogPubE2E::certs_ = nullptr;
Rsyslog* SyslogPubE2E::rsyslog_ = nullptr;

// The kandrel example: each message leaves as one packet ending in exactly one line feed over
// TCP, and as one datagram without one over UDP.
TEST_F(SyslogPubE2E, KandrelExampleByteForByteOverTcpAndUdp) {
  const int tcp_port = FreePort();
  const std::string tcp_out = dir_.File("tcp.out");
  auto socat = Process::Spawn({"socat", "-u",
                               fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", tcp_port),
                               fmt::format("OPEN:{},creat,append", tcp_out)});
  ASSERT_TRUE(socat) << socat.error().Text();
  ASSERT_TRUE(Eventually([&] { return Sockets(tcp_port, {"0A"}) > 0; }, 20s));
  auto d = Daemon();
  const int udp_in = FreeUdpPort();
  CreateTask(*d, dir_, "kandrel.yaml",
             Manifest("syslog-kandrel-syslog.yaml", udp_in,
                      {{"port: 10514", "port: " + std::to_string(tcp_port)},
                       {"# hostname: web1", "hostname: web1"}}));
  ASSERT_TRUE(d->WaitForLog("syslog connection has been established", 30s)) << d->Log();
  ASSERT_TRUE(d->WaitForLog("Starting syslog server", 30s)) << d->Log();

  // The listener may not be bound yet when the first message goes: send until one lands.
  ASSERT_TRUE(Eventually(
      [&] {
        if (ReadFile(tcp_out).empty()) SendUdp(udp_in, Message("first"));
        return !ReadFile(tcp_out).empty();
      },
      30s))
      << d->Log();
  for (int i = 0; i < 3; ++i) SendUdp(udp_in, Message(fmt::format("line {}", i)));
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(tcp_out).find("line 2") != std::string::npos; }, 20s))
      << d->Log();
  const std::string got = ReadFile(tcp_out);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got.find("\n\n"), std::string::npos) << got;
  const std::vector<std::string> lines = Lines(tcp_out);
  ASSERT_GE(lines.size(), 4u) << got;
  const std::vector<std::string> want = {"line 0", "line 1", "line 2"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& l = lines[lines.size() - 3 + i];
    SCOPED_TRACE(l);
    // "<13>1 <time in UTC> web1 syslog - - - <the message as the collector took it>"
    ASSERT_EQ(l.rfind("<13>1 20", 0), 0u);
    const size_t time_end = l.find(' ', 6);
    ASSERT_NE(time_end, std::string::npos);
    EXPECT_EQ(l[time_end - 1], 'Z');
    const std::string rest = l.substr(time_end);
    EXPECT_EQ(rest.rfind(" web1 syslog - - - ", 0), 0u);
    EXPECT_EQ(rest.substr(rest.size() - want[i].size()), want[i]);
    EXPECT_EQ(rest.find("collector_plugin"), std::string::npos);
  }

  // The same task over UDP: one datagram per message, no line feed added.
  const int udp_out_port = FreeUdpPort();
  const std::string udp_out = dir_.File("udp.out");
  auto recv =
      Process::Spawn({"socat", "-u", fmt::format("UDP-RECV:{},bind=127.0.0.1", udp_out_port),
                      fmt::format("OPEN:{},creat,append", udp_out)});
  ASSERT_TRUE(recv) << recv.error().Text();
  const int udp_in2 = FreeUdpPort();
  CreateTask(*d, dir_, "kandrel-udp.yaml",
             Manifest("syslog-kandrel-syslog.yaml", udp_in2,
                      {{"port: 10514", "port: " + std::to_string(udp_out_port)},
                       {"protocol: tcp", "protocol: udp"},
                       {"# hostname: web1", "hostname: web1"}}));
  ASSERT_TRUE(d->WaitForLog("Connection using protocol udp is discouraged", 30s)) << d->Log();
  ASSERT_TRUE(Eventually(
      [&] {
        if (ReadFile(udp_out).empty()) SendUdp(udp_in2, Message("datagram"));
        return !ReadFile(udp_out).empty();
      },
      30s))
      << d->Log();
  const std::string dgram = ReadFile(udp_out);
  EXPECT_EQ(dgram.rfind("<13>1 20", 0), 0u) << dgram;
  EXPECT_EQ(dgram.find('\n'), std::string::npos) << dgram;
  EXPECT_NE(dgram.find(" web1 syslog - - - "), std::string::npos) << dgram;
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

// The travik example over TLS (and the same task over plain TCP) into rsyslogd: the app name, the
// structured data with the token and the tags, and the message come out as sent.
TEST_F(SyslogPubE2E, TravikExampleReachesRsyslogOverTlsAndTcp) {
  auto d = Daemon();
  const std::string sd =
      fmt::format("[{}@{} _a=\"qv\" tag=\"hostname.h1\" tag=\"ip_address.127.0.0.1\"]", kToken,
                  kEnterpriseNumber);
  for (const auto& [protocol, port] : std::vector<std::pair<std::string, int>>{
           {"tls", rsyslog_->tls_port}, {"tcp", rsyslog_->tcp_port}}) {
    SCOPED_TRACE(protocol);
    const int udp_in = FreeUdpPort();
    CreateTask(*d, dir_, "travik-" + protocol + ".yaml", TravikManifest(udp_in, port, protocol));
    const std::string text = "hello over " + protocol;
    ASSERT_TRUE(Eventually(
        [&] {
          if (Received(text).empty()) SendUdp(udp_in, Message(text));
          return !Received(text).empty();
        },
        30s))
        << d->Log() << rsyslog_->Output();
    const std::string line = Received(text).front();
    EXPECT_EQ(line.rfind("syslog|" + sd + "|", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - text.size()), text) << line;
  }
  EXPECT_TRUE(d->WaitForLog("sends the token in clear text", 5s)) << d->Log();
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

// An endpoint that speaks only TLS 1.1, and a port where nobody listens, fail the load.
TEST_F(SyslogPubE2E, OldTlsAndAnUnreachablePortFailTheLoad) {
  const int old_port = FreePort();
  auto old =
      Process::Spawn({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", old_port),
                      "-cert", certs_->server.cert, "-key", certs_->server.key, "-tls1_1",
                      "-cipher", "DEFAULT@SECLEVEL=0", "-quiet"},
                     {.stderr_mode = testing::process::StderrMode::kMerge});
  ASSERT_TRUE(old) << old.error().Text();
  ASSERT_TRUE(Eventually([&] { return Sockets(old_port, {"0A"}) > 0; }, 20s));
  auto d = Daemon();
  const int dead_port = FreePort();
  for (const auto& [port, why] :
       std::vector<std::pair<int, std::string>>{{old_port, "tlsv1 alert protocol version"},
                                                {dead_port, "connect: connection refused"}}) {
    SCOPED_TRACE(port);
    const std::string path = dir_.Write(fmt::format("refused-{}.yaml", port),
                                        TravikManifest(FreeUdpPort(), port, "tls"));
    auto created = d->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", path});
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_NE(created->status, 0) << created->out;
    EXPECT_NE(
        created->out.find("can't load task due to errors returned from user-defined function"),
        std::string::npos)
        << created->out;
    EXPECT_NE(created->out.find(why), std::string::npos) << created->out;
  }
  EXPECT_EQ(d->Log().find("syslog connection has been established"), std::string::npos) << d->Log();
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

// rsyslogd restarted in the middle of 1000 lines sent at 100 a second: the sender reconnects and
// the receiver's file holds every line.
TEST_F(SyslogPubE2E, EveryLineArrivesAcrossARestartOfTheReceiver) {
  auto d = Daemon();
  const int udp_in = FreeUdpPort();
  CreateTask(*d, dir_, "restart.yaml", TravikManifest(udp_in, rsyslog_->tcp_port, "tcp"));
  ASSERT_TRUE(Eventually(
      [&] {
        if (Received("restart-probe").empty()) SendUdp(udp_in, Message("restart-probe"));
        return !Received("restart-probe").empty();
      },
      30s))
      << d->Log();
  constexpr int kLines = 1000;
  // rsyslogd drops what its sockets still hold when it is stopped: it is stopped once the lines
  // so far are in its file, and lines 300 to 399 are sent while it is down, so that the sender's
  // next write finds the connection gone and dials, 10 s apart; it is started again once a dial
  // has failed.
  auto received_upto = [&](int i) {
    return !Received(fmt::format("restart-line {:04}", i)).empty();
  };
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    if (i == 300) {
      ASSERT_TRUE(Eventually([&] { return received_upto(299); }, 20s)) << d->Log();
      rsyslog_->Stop();
      start = std::chrono::steady_clock::now() - i * 10ms;
    }
    if (i == 400) {
      // The receiver was away when a write was due: the sender dials until it is back.
      ASSERT_TRUE(d->WaitForLog("Connecting to API failed", 30s)) << d->Log();
      auto again = rsyslog_->Start();
      ASSERT_TRUE(again) << again.error().Text();
      start = std::chrono::steady_clock::now() - i * 10ms;
    }
    std::this_thread::sleep_until(start + i * 10ms);  // pacing the sender, not a wait on a result
    SendUdp(udp_in, Message(fmt::format("restart-line {:04}", i)));
  }
  auto missing = [&] {
    std::set<std::string> seen;
    for (const auto& l : Received("restart-line ")) seen.insert(l.substr(l.size() - 4));
    std::vector<int> out;
    for (int i = 0; i < kLines; ++i) {
      if (!seen.contains(fmt::format("{:04}", i))) out.push_back(i);
    }
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return missing().empty(); }, 40s))
      << missing().size() << " missing, first " << (missing().empty() ? -1 : missing()[0]) << "\n"
      << d->Log();
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

// rsyslogd stopped while a publish writes: the publish waits on a dead endpoint, yet stopping and
// removing the task return within the daemon's publish call limit, the sender leaves no thread or
// connection, and SIGTERM then stops the daemon at once.
TEST_F(SyslogPubE2E, StopAndRemoveDuringAnOutageLeaveNothingBehind) {
  auto d = Daemon("debug");  // the sender says when it stops at debug level
  const int udp_in = FreeUdpPort();
  const std::string id =
      CreateTask(*d, dir_, "outage.yaml", TravikManifest(udp_in, rsyslog_->tcp_port, "tcp"));
  ASSERT_FALSE(id.empty()) << d->Log();
  // One probe a second until one arrives, then every probe sent in: no publish is left in
  // flight when the receiver stops.
  size_t probes = 0;
  auto next_probe = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        if (Received("outage-probe").empty() && std::chrono::steady_clock::now() >= next_probe) {
          SendUdp(udp_in, Message("outage-probe"));
          ++probes;
          next_probe += 1s;
        }
        return !Received("outage-probe").empty();
      },
      30s))
      << d->Log();
  ASSERT_TRUE(Eventually([&] { return Received("outage-probe").size() >= probes; }, 20s))
      << d->Log();
  ASSERT_EQ(Threads(d->pid(), "syslog-watch"), 1u);

  rsyslog_->Stop();
  // Once the sender's watcher has seen the connection go, one line makes one publish that dials
  // a closed port, every 10 s; no later publish waits behind it.
  ASSERT_TRUE(Eventually([&] { return Open(rsyslog_->tcp_port) == 0; }, 20s)) << d->Log();
  SendUdp(udp_in, Message("during the outage"));
  ASSERT_TRUE(d->WaitForLog("Connecting to API failed", 30s)) << d->Log();

  const auto start = std::chrono::steady_clock::now();
  auto stopped = d->Client(ZELK_TOLZELK_PATH, {"task", "stop", id});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->status, 0) << stopped->out << d->Log();
  auto removed = d->Client(ZELK_TOLZELK_PATH, {"task", "remove", id});
  ASSERT_TRUE(removed) << removed.error().Text() << d->Log();
  EXPECT_EQ(removed->status, 0) << removed->out << d->Log();
  // The daemon's publish call limit is 50 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 55s) << d->Log();

  // The task's sender was closed by the unload: its publish had ended with the daemon's call.
  EXPECT_TRUE(d->WaitForLog("Rsyslog logger has been stopped", 20s)) << d->Log();
  EXPECT_TRUE(Eventually(
      [&] { return Threads(d->pid(), "syslog-watch") == 0 && Open(rsyslog_->tcp_port) == 0; }, 20s))
      << d->Log();
  const auto stop_start = std::chrono::steady_clock::now();
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 10s) << d->Log();

  auto again = rsyslog_->Start();
  ASSERT_TRUE(again) << again.error().Text();
}

// Lines of files whose names hold a blank or a line feed, published by both syslog publishers
// with a host name that holds a blank: the receiver reads every header field where it stands
// (the application name and the host name with "_" for those bytes), the travik token stays in
// the structured data and the message is the line.
TEST_F(SyslogPubE2E, BlanksAndLineBreaksInNamesKeepTheHeaderWhole) {
  auto d = Daemon();
  const std::string logs = dir_.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  // One task per publisher, both following the folder.
  const std::vector<std::string> publishers = {fmt::format("      - plugin_name: travik-syslog\n"
                                                           "        config:\n"
                                                           "          host: 127.0.0.1\n"
                                                           "          port: {}\n"
                                                           "          protocol: tcp\n"
                                                           "          token: {}\n"
                                                           "          hostname: \"web 1\"\n"
                                                           "          add_tags: false\n",
                                                           rsyslog_->tcp_port, kToken),
                                               fmt::format("      - plugin_name: kandrel-syslog\n"
                                                           "        config:\n"
                                                           "          host: 127.0.0.1\n"
                                                           "          port: {}\n"
                                                           "          protocol: tcp\n"
                                                           "          hostname: \"web\\n2\"\n",
                                                           rsyslog_->tcp_port)};
  for (size_t i = 0; i < publishers.size(); ++i) {
    CreateTask(*d, dir_, fmt::format("names-{}.yaml", i),
               "---\nversion: 2\nschedule:\n  type: streaming\nplugins:\n"
               "  - plugin_name: log-files\n    config:\n"
               "      new_file_check_interval: 1s\n      file_paths:\n        - " +
                   logs + "/*.log\n    publish:\n" + publishers[i]);
  }
  ASSERT_TRUE(d->WaitForLog("syslog connection has been established", 30s)) << d->Log();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"my app.log", "my_app.log"}, {"line\nbreak.log", "line_break.log"}};
  for (const auto& [name, app] : files) {
    SCOPED_TRACE(app);
    const std::string text = "hello from " + app;
    // The file is new to the task, so it is read from its first line; more lines follow until one
    // has reached the receiver through each publisher.
    auto received = [&] {
      size_t travik = 0, kandrel = 0;
      for (const auto& l : rsyslog_->FieldsLines()) {
        if (l.find(text) == std::string::npos) continue;
        travik += l.starts_with("web_1|");
        kandrel += l.starts_with("web_2|");
      }
      return travik > 0 && kandrel > 0;
    };
    ASSERT_TRUE(Eventually(
        [&] {
          if (!received()) {
            std::ofstream(logs + "/" + name, std::ios::app) << text << "\n";
          }
          return received();
        },
        30s))
        << d->Log();
    for (const auto& l : rsyslog_->FieldsLines()) {
      if (l.find(text) == std::string::npos) continue;
      SCOPED_TRACE(l);
      const bool travik = l.starts_with("web_1|");
      const std::string sd =
          travik ? fmt::format("[{}@{} _a=\"qv\"]", kToken, kEnterpriseNumber) : "-";
      EXPECT_EQ(l, fmt::format("{}|{}|-|-|{}|{}", travik ? "web_1" : "web_2", app, sd, text));
    }
  }
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

}  // namespace
}  // namespace zelk::tests::syslogpub
