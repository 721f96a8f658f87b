// The forwarder against a real rsyslogd on loopback (started once per test program), and
// openssl s_server where a TLS peer must misbehave.
#include "plugins/zelk-plugin-collector-logs/syslog/logger.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-logs/sender/stats.h"
#include "testing/certs/certs.h"
#include "testing/process/process.h"
#include "testing/rsyslog/rsyslog.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"

namespace zelk::plugins::collectorlogs::syslog {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::process::Process;
using ::zelk::testing::rsyslog::Holding;
using ::zelk::testing::rsyslog::Rsyslog;
using ::zelk::testing::rsyslog::Shared;
using ::zelk::testing::rsyslog::TcpSockets;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::FreePort;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The values of the ten counters, in their order.
std::vector<int64_t> Values(const sender::Stats& st) {
  std::vector<int64_t> out;
  for (auto id : sender::kStatIdentifiers) out.push_back(st.GetStatValue(id));
  return out;
}

class ForwarderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in every program of the tree: a peer that drops a TLS session mid-handshake must not end
    // the process when OpenSSL writes to its socket.
    signal(SIGPIPE, SIG_IGN);
    setenv("TZ", "UTC", 1);
    tzset();
    auto shared = Shared::Start({.keep_control_bytes = true});
    ASSERT_TRUE(shared) << shared.error().Text();
    shared_ = shared->release();
    certs_ = &*shared_->certs;
    rsyslog_ = shared_->server.get();
  }
  static void TearDownTestSuite() { delete shared_; }

  static Result<std::shared_ptr<Logger>> New(APIServiceType service, std::string_view protocol,
                                             int port, std::optional<std::string> roots = {},
                                             Params params = {},
                                             std::string_view host = "127.0.0.1",
                                             bool global = false) {
    return Logger::NewLogger("web01", service, host, port, protocol, "tok", std::move(roots), 5s,
                             5s, global, pkg::log::Entry(), params);
  }

  // rsyslogd's raw lines that hold `needle`.
  static std::vector<std::string> Received(std::string_view needle) {
    return Holding(rsyslog_->RawLines(), needle);
  }

  static inline Shared* shared_ = nullptr;
  static inline testing::certs::Certs* certs_ = nullptr;
  static inline Rsyslog* rsyslog_ = nullptr;
};

// Each transport with a service: every line arrives as written, header and cleaned message, a
// line feed after each on TCP and TLS and none on UDP; the counters add up byte for byte.
TEST_F(ForwarderTest, LinesArriveByteForByteOverTcpTlsAndUdp) {
  struct Case {
    APIServiceType service;
    std::string protocol;
    int port;
    std::string rest;  // what follows the time
  };
  const Case cases[] = {
      {APIServiceType::kKandrel, "tcp", rsyslog_->tcp_port, "web01 app - - - "},
      {APIServiceType::kTravik, "tls", rsyslog_->tls_port, "web01 app - - [tok@41231 _a=\"qv\"] "},
      {APIServiceType::kKandrel, "udp", rsyslog_->udp_port, "web01 app - - - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto lg = New(c.service, c.protocol, c.port, ReadFile(certs_->ca.cert));
    ASSERT_TRUE(lg) << lg.error().Text();
    (*lg)->Write("before start " + c.protocol, "app");
    (*lg)->Start();
    const std::vector<std::string> lines = {
        "plain " + c.protocol, "tab\tkept " + c.protocol, "crlf\r\nblank " + c.protocol,
        std::string("nul\0one ", 8) + c.protocol, "trailing line feed " + c.protocol + "\n"};
    const std::vector<std::string> want = {"plain " + c.protocol, "tab\tkept " + c.protocol,
                                           "crlf  blank " + c.protocol, "nul one " + c.protocol,
                                           "trailing line feed " + c.protocol + " "};
    std::vector<std::string_view> views(lines.begin(), lines.end() - 1);
    (*lg)->WriteLines(views, "app");
    (*lg)->Write(lines.back(), "app");
    ASSERT_TRUE(Eventually([&] { return Received(" " + c.protocol).size() >= want.size(); }, 20s))
        << rsyslog_->Output();
    const auto got = Received(" " + c.protocol);
    ASSERT_EQ(got.size(), want.size()) << "the line written before Start is not sent";
    int64_t bytes = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string& l = got[i];
      ASSERT_TRUE(l.starts_with("<13>1 2")) << l;
      const size_t sp = l.find(' ', 6);
      ASSERT_NE(sp, std::string::npos) << l;
      EXPECT_EQ(l[sp - 1], 'Z') << l;
      EXPECT_EQ(l.substr(sp + 1), c.rest + want[i]);
      bytes += static_cast<int64_t>(l.size()) + (c.protocol == "udp" ? 0 : 1);
    }
    const int n = static_cast<int>(want.size());
    EXPECT_TRUE(Eventually([&] { return (*lg)->GetStatValue("lines_succeeded") == n; }, 20s));
    EXPECT_EQ(Values(*(*lg)->LoggerStats()),
              (std::vector<int64_t>{0, 0, 0, bytes, 0, 0, n, bytes, n, 0}));
    EXPECT_TRUE((*lg)->Close());
  }
  // rsyslogd keeps a datagram's trailing line feed here: one would show as an empty line.
  for (const auto& l : rsyslog_->RawLines()) EXPECT_FALSE(l.empty());
}

// A datagram over UDP's limit is one failed line; the lines behind it go on.
TEST_F(ForwarderTest, AnOversizedDatagramIsOneFailedLine) {
  auto lg = New(APIServiceType::kKandrel, "udp", rsyslog_->udp_port);
  ASSERT_TRUE(lg) << lg.error().Text();
  (*lg)->Start();
  const std::string big(70000, 'x');
  const std::vector<std::string_view> lines = {"before big", big, "after big"};
  (*lg)->WriteLines(lines, "app");
  ASSERT_TRUE(Eventually([&] { return !Received("after big").empty(); }, 20s));
  EXPECT_EQ(Received("before big").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return (*lg)->GetStatValue("lines_failed") == 1; }, 20s));
  const int64_t failed = (*lg)->GetStatValue("bytes_failed");
  EXPECT_GT(failed, 70000);
  EXPECT_EQ((*lg)->GetStatValue("lines_succeeded"), 2);
  EXPECT_EQ((*lg)->GetStatValue("bytes_forwarded"),
            failed + (*lg)->GetStatValue("bytes_succeeded"));
  EXPECT_EQ((*lg)->GetStatValue("attempts_total"), 3);
  EXPECT_EQ((*lg)->GetStatValue("failed_attempts_total"), 1);
}

// Peers TLS must refuse: a certificate of another CA, a certificate for another name, a server
// that speaks no more than TLS 1.1, a TLS 1.2 server with a suite not offered; and one with an
// offered suite it takes.
TEST_F(ForwarderTest, TlsRefusesAnotherCaAnotherNameTls11AndSuitesNotOffered) {
  auto other =
      New(APIServiceType::kKandrel, "tls", rsyslog_->tls_port, ReadFile(certs_->other_ca.cert));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("failed to verify certificate"), std::string::npos)
      << other.error().Text();

  struct Server {
    std::string host;
    std::vector<std::string> flags;
    std::string want;
  };
  const Server servers[] = {
      // The server's certificate names 127.0.0.1 and localhost only.
      {"127.0.0.2", {}, "failed to verify certificate"},
      {"127.0.0.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "handshake"},
      // On TLS 1.2 only the offered suites: an offered one is taken, another is not offered.
      {"127.0.0.1", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, ""},
      {"127.0.0.1", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "handshake"},
  };
  for (const Server& s : servers) {
    SCOPED_TRACE(s.host);
    const int port = FreePort();
    std::vector<std::string> argv = {"openssl",
                                     "s_server",
                                     "-quiet",
                                     "-accept",
                                     fmt::format("{}:{}", s.host, port),
                                     "-cert",
                                     certs_->server.cert,
                                     "-key",
                                     certs_->server.key};
    argv.insert(argv.end(), s.flags.begin(), s.flags.end());
    auto srv = Process::Spawn(argv, {.stderr_mode = testing::process::StderrMode::kMerge});
    ASSERT_TRUE(srv) << srv.error().Text();
    ASSERT_TRUE(Eventually([&] { return TcpSockets(port, {"0A"}) > 0; }, 20s))
        << srv->ReadAll(100ms);
    auto lg = New(APIServiceType::kKandrel, "tls", port, ReadFile(certs_->ca.cert), {}, s.host);
    if (s.want.empty()) {
      EXPECT_TRUE(lg) << lg.error().Text();
      continue;
    }
    ASSERT_FALSE(lg);
    EXPECT_NE(lg.error().Text().find(s.want), std::string::npos) << lg.error().Text();
  }
}

// What NewLogger refuses before anything runs, and the addresses it dials.
TEST_F(ForwarderTest, RefusalsAndAddresses) {
  const int closed = FreePort();
  struct Case {
    APIServiceType service;
    std::string protocol;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {APIServiceType::kNone, "tcp", rsyslog_->tcp_port, "invalid logging service"},
      {APIServiceType::kKandrel, "TCP", rsyslog_->tcp_port, "network protocol TCP not supported"},
      {APIServiceType::kTravik, "tcp", closed,
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed)},
  };
  for (const Case& c : cases) {
    auto lg = New(c.service, c.protocol, c.port);
    ASSERT_FALSE(lg) << c.want;
    EXPECT_EQ(lg.error().Text(), c.want);
  }
  EXPECT_EQ(Address("::1", 514), "[::1]:514");
  EXPECT_EQ(Address("10.0.0.5", 514), "10.0.0.5:514");
}

// A travik token over a plain transport is warned about; every entry of the forwarder carries its
// two fields, and none carries the token.
TEST_F(ForwarderTest, ATokenInClearIsWarnedAboutAndNeverLogged) {
  constexpr std::string_view kToken = "12345678-1234-1234-1234-123456789abc";
  struct Case {
    std::string protocol;
    int port;
    bool warned;
  };
  const Case cases[] = {{"tcp", rsyslog_->tcp_port, true},
                        {"udp", rsyslog_->udp_port, true},
                        {"tls", rsyslog_->tls_port, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto sink = std::make_shared<pkg::log::MemorySink>();
    auto logger = std::make_shared<pkg::log::Logger>();
    logger->SetSink(sink);
    logger->SetLevel(pkg::log::Level::kDebug);
    auto lg =
        Logger::NewLogger("web01", APIServiceType::kTravik, "127.0.0.1", c.port, c.protocol, kToken,
                          ReadFile(certs_->ca.cert), 5s, 5s, false, pkg::log::Entry(logger));
    ASSERT_TRUE(lg) << lg.error().Text();
    (*lg)->Start();
    (*lg)->Write("token line " + c.protocol, "app");
    ASSERT_TRUE(Eventually([&] { return (*lg)->GetStatValue("lines_succeeded") == 1; }, 20s));
    EXPECT_TRUE((*lg)->Close());
    EXPECT_EQ(sink->Contains(fmt::format(
                  "Connection using protocol {} sends the token in clear text", c.protocol)),
              c.warned);
    ASSERT_TRUE(sink->Contains("Rsyslog logger has been stopped"));
    for (const auto& r : sink->Records()) {
      EXPECT_TRUE(r.fields.contains("submodule") && r.fields.contains("self-skip-logs-collector"))
          << r.message;
    }
    for (const auto& l : sink->Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  }
}

// rsyslogd stopped after a first burst and started again on its port while a second burst waits
// on the full queue: every line of both, once and in order; dials failed meanwhile, no line did.
TEST_F(ForwarderTest, EveryLineOfBothBurstsOnceInOrderAcrossARestart) {
  auto lg = New(APIServiceType::kKandrel, "tcp", rsyslog_->tcp_port, {},
                {.retry_pause = 100ms, .queue_packets = 100});
  ASSERT_TRUE(lg) << lg.error().Text();
  (*lg)->Start();
  std::vector<std::string> first, second;
  for (int i = 0; i < 50; ++i) first.push_back(fmt::format("burst-line {:04}", i));
  for (int i = 50; i < 400; ++i) second.push_back(fmt::format("burst-line {:04}", i));
  const std::vector<std::string_view> v1(first.begin(), first.end());
  (*lg)->WriteLines(v1, "app");
  ASSERT_TRUE(Eventually([&] { return Received("burst-line ").size() == 50; }, 20s));

  rsyslog_->Stop();
  // The watcher has seen the close and let the connection go: a write now cannot land in a
  // socket rsyslogd no longer reads.
  ASSERT_TRUE(Eventually([&] { return TcpSockets(rsyslog_->tcp_port, {"01", "08"}) == 0; }, 20s));
  auto writer = std::async(std::launch::async, [&] {
    const std::vector<std::string_view> v2(second.begin(), second.end());
    (*lg)->WriteLines(v2, "app");
  });
  // The write thread holds a batch, the queue is full, and the writer waits.
  ASSERT_TRUE(Eventually([&] { return (*lg)->Queued() == 100; }, 20s));
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(Eventually([&] { return (*lg)->GetStatValue("failed_attempts_total") > 0; }, 20s));

  ASSERT_TRUE(rsyslog_->Start());
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return Received("burst-line ").size() >= 400; }, 20s))
      << Received("burst-line ").size();
  const auto got = Received("burst-line ");
  ASSERT_EQ(got.size(), 400u);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(got[i].ends_with(fmt::format("burst-line {:04}", i))) << i << ": " << got[i];
  }
  ASSERT_TRUE(Eventually([&] { return (*lg)->GetStatValue("lines_succeeded") == 400; }, 20s));
  EXPECT_EQ((*lg)->GetStatValue("lines_failed"), 0);
  EXPECT_EQ((*lg)->GetStatValue("attempts_total"),
            400 + (*lg)->GetStatValue("failed_attempts_total"));
  EXPECT_TRUE((*lg)->Close());
}

// The endpoint gone for good and a writer held by the full queue: Close ends the retrying
// delivery and its pause, releases the writer (its lines drop), clears the shared counter slot
// and closes the error queue; what comes after is dropped.
TEST_F(ForwarderTest, CloseReleasesAWriterHeldByAFullQueue) {
  const int port = FreePort();
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  // A pause no test outlasts: only Close can end it.
  auto lg = New(APIServiceType::kKandrel, "tcp", port, {}, {.retry_pause = 1h}, "127.0.0.1",
                /*global=*/true);
  ASSERT_TRUE(lg) << lg.error().Text();
  (*lg)->Start();
  ::close(ls);  // the connection never accepted is reset, and no new one can be made

  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back(fmt::format("held {}", i));
  auto writer = std::async(std::launch::async, [&] {
    const std::vector<std::string_view> v(lines.begin(), lines.end());
    (*lg)->WriteLines(v, "app");
  });
  ASSERT_TRUE(Eventually([&] { return (*lg)->Queued() == 100; }, 20s));
  ASSERT_TRUE(Eventually([&] { return (*lg)->GetStatValue("failed_attempts_total") > 0; }, 20s));
  auto errors = (*lg)->ErrorsChan();

  auto closed = std::async(std::launch::async, [&] { return (*lg)->Close(); });
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(errors.Recv().has_value()) << "the error queue is closed";
  EXPECT_EQ((*lg)->GetStatValue("lines_succeeded"), 0);
  EXPECT_EQ((*lg)->GetStatValue("lines_failed"), 0);
  auto fresh = sender::Stats::NewStats(true);
  EXPECT_NE(fresh, (*lg)->LoggerStats()) << "Close emptied the shared slot";
  EXPECT_EQ(fresh->GetStatValue("failed_attempts_total"), 0);
  EXPECT_GT((*lg)->GetStatValue("failed_attempts_total"), 0) << "the old set keeps its values";
  (*lg)->Write("after close", "app");
  EXPECT_TRUE((*lg)->Close()) << "a second Close does nothing";
  fresh->Clear();
}

}  // namespace
}  // namespace zelk::plugins::collectorlogs::syslog
