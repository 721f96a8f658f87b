// The example task syslog-tol-logs-pellax-events through the built daemon and client, started once
// for the program with the fake pellax events service's authority in SSL_CERT_FILE: messages sent
// over UDP to the task's syslog server arrive at the fake as events over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/daemon/daemon.h"
#include "testing/logservice/follow.h"
#include "testing/pellax/pellax.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::pellax {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::logservice::FollowNewFile;
using ::zelk::testing::pellax::Event;
using ::zelk::testing::pellax::EventsService;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::FreePort;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "12345678-1234-1234-1234-123456789abc";

// Sends one datagram to 127.0.0.1:`port`.
void SendUDP(int port, const std::string& packet) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(packet.size()));
  ::close(fd);
}

std::string Packet(const std::string& host, const std::string& msg) {
  return "<13>1 2024-05-01T10:00:00Z " + host + " app - - - " + msg;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class PellaxE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = EventsService::Start();
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = s->release();
    dir_ = new TempDir();
    d_ = new daemon::Daemon(daemon::Args(ZELK_TOLZELKD_PATH, dir_->path()), dir_->File("z.sock"),
                            daemon::Env({"SSL_CERT_FILE=" + svc_->CAFile()}));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    }
    delete d_;
    delete dir_;
    delete svc_;
  }
  void SetUp() override { svc_->SetAccepted(true); }

  // The example task on its own UDP port (returned), to the fake, with short timers, its cache in
  // the test's folder and `tags` (YAML under the syslog plugin, when given).
  static int CreateExample(const std::string& name, const std::string& tags = "") {
    const int port = FreePort();
    EXPECT_GT(port, 0);
    std::string m = ::zelk::testing::support::ReadAll(
        std::string(ZELK_SOURCE_DIR) + "/examples/tasks/syslog-tol-logs-pellax-events.yaml");
    ReplaceAll(m, "port: 4514", "port: " + std::to_string(port));
    ReplaceAll(m, "PELLAX-EVENTS-HOST:443", svc_->Endpoint());
    ReplaceAll(m, "bulk_max_time: 10s", "bulk_max_time: 1s");
    ReplaceAll(m, "resend_interval: 5s", "resend_interval: 1s");
    ReplaceAll(m, "timeout: 10s", "timeout: 2s");
    ReplaceAll(m, "/var/lib/Quorvel/Zelk/log-cache", dir_->File(name + "-cache"));
    if (!tags.empty()) m.insert(m.find("    publish:\n"), tags);
    Create(name, m);
    // The server listens once the task's collector has logged so.
    const size_t n = ++servers_;
    EXPECT_TRUE(d_->WaitFor(
        [&](const std::vector<std::string>& lines) {
          return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                   return l.find("Starting syslog server") != std::string::npos;
                 })) >= n;
        },
        20s))
        << d_->Log();
    return port;
  }

  static void Create(const std::string& name, const std::string& manifest) {
    const std::string file = dir_->Write(name + ".yaml", manifest);
    auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", file});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << created->out << d_->Log();
  }

  // The accepted events whose first line holds `text`.
  static std::vector<Event> EventsOf(const std::string& text) {
    std::vector<Event> out;
    for (auto& e : svc_->AcceptedEvents()) {
      if (!e.messages.empty() && e.messages[0].find(text) != std::string::npos)
        out.push_back(std::move(e));
    }
    return out;
  }

  static EventsService* svc_;
  static TempDir* dir_;
  static daemon::Daemon* d_;
  static size_t servers_;
};

EventsService* PellaxE2E::svc_ = nullptr;
TempDir* PellaxE2E::dir_ = nullptr;
daemon::Daemon* PellaxE2E::d_ = nullptr;
size_t PellaxE2E::servers_ = 0;

TEST_F(PellaxE2E, ExampleTaskSendsOneEventPerTagGroupWithSourceTagsAndToken) {
  const int port = CreateExample("- - - groups");
  const size_t before = svc_->All().size();
  SendUDP(port, Packet("web1", "groups one"));
  SendUDP(port, Packet("web2", "groups two"));
  SendUDP(port, Packet("web3", "groups three"));
  ASSERT_TRUE(Eventually([&] { return EventsOf("- - - groups").size() >= 3; }, 20s)) << d_->Log();
  auto calls = svc_->All();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> hosts;
  for (const auto& c : calls) {
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.authorization, "Basic MTIzNDU2NzgtMTIzNC0xMjM0LTEyMzQtMTIzNDU2Nzg5YWJj");
    const Event& e = c.events[0];
    ASSERT_EQ(e.messages.size(), 1u);
    EXPECT_TRUE(e.messages[0].starts_with("<13>1 2024-05-01T10:00:00Z web")) << e.messages[0];
    EXPECT_EQ(e.source, "127.0.0.1");
    EXPECT_TRUE(e.metadata.empty());
    ASSERT_EQ(e.tags.size(), 3u);
    hosts.push_back(e.tags[0]);
    EXPECT_EQ(e.tags[1], "ip_address.127.0.0.1");
    EXPECT_EQ(e.tags[2], "source.syslog");
  }
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"hostname.web1", "hostname.web2", "hostname.web3"}));
}

TEST_F(PellaxE2E, MetadataTagGoesToMetadataAndOtherTagsStaySorted) {
  const int port = CreateExample("meta",
                                 "    tags:\n      /syslog:\n        __site: berlin\n"
                                 "        file: /var/log/a.log\n        ip_address: 10.0.0.5\n");
  SendUDP(port, Packet("web1", "meta line"));
  ASSERT_TRUE(Eventually([&] { return !EventsOf("- - - meta").empty(); }, 20s)) << d_->Log();
  const Event e = EventsOf("- - - meta")[0];
  EXPECT_EQ(e.source, "10.0.0.5");
  EXPECT_EQ(e.metadata, (std::map<std::string, std::string>{{"__site", "berlin"}}));
  EXPECT_EQ(e.tags, (std::vector<std::string>{"file./var/log/a.log", "hostname.web1",
                                              "ip_address.10.0.0.5", "source.syslog"}));
}

TEST_F(PellaxE2E, LineWithoutAddressHasSourceLocalhost) {
  // log-files tags its lines with the file, not with an address.
  const std::string logs = dir_->File("files");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  Create("files",
         "---\nversion: 2\nschedule:\n  type: streaming\nplugins:\n  - plugin_name: log-files\n"
         "    config:\n      new_file_check_interval: 1s\n      file_paths:\n        - " +
             logs +
             "/*.log\n    metrics:\n      - \"|log-files|[file]|string_line\"\n    publish:\n"
             "      - plugin_name: tol-logs-pellax-events\n        config:\n          endpoint: " +
             svc_->Endpoint() + "\n          token: " + std::string(kToken) +
             "\n          bulk_max_time: 1s\n");
  ASSERT_TRUE(FollowNewFile(*d_, logs, logs + "/a.log", 0)) << d_->Log();
  std::ofstream(logs + "/a.log", std::ios::app) << "from a file\n";
  ASSERT_TRUE(Eventually([&] { return !EventsOf("from a file").empty(); }, 20s)) << d_->Log();
  const Event e = EventsOf("from a file")[0];
  EXPECT_EQ(e.source, "localhost");
  for (const auto& t : e.tags) EXPECT_EQ(t.find("collector_plugin"), std::string::npos) << t;
}

TEST_F(PellaxE2E, NotAcceptedIsLoggedOnceCachedAndArrivesWhenAccepted) {
  const int port = CreateExample("refused");
  svc_->SetAccepted(false);
  const size_t logged = Count(d_->Log(), "Failed to send data");
  const size_t calls = svc_->All().size();
  SendUDP(port, Packet("web1", "refused line"));
  ASSERT_TRUE(svc_->WaitForCalls(calls + 1, 20s)) << d_->Log();
  ASSERT_TRUE(d_->WaitFor(
      [&](const std::vector<std::string>& lines) {
        size_t n = 0;
        for (const auto& l : lines) n += l.find("Failed to send data") != std::string::npos;
        return n > logged;
      },
      20s));
  // The refusal is no call error: the processor's warning alone, with the endpoint.
  const std::string log = d_->Log();
  EXPECT_EQ(Count(log, "Failed to send data"), logged + 1) << log;
  EXPECT_NE(log.find("could not send events data to endpoint " + svc_->Endpoint()),
            std::string::npos);
  EXPECT_TRUE(EventsOf("- - - refused").empty());
  svc_->SetAccepted(true);
  ASSERT_TRUE(Eventually([&] { return !EventsOf("- - - refused").empty(); }, 20s)) << d_->Log();
}

TEST_F(PellaxE2E, ServiceStoppedThenStartedAgainLosesNothing) {
  const int port = CreateExample("outage");
  svc_->Stop();
  const size_t logged = Count(d_->Log(), "Failed to send data");
  for (int i = 0; i < 30; ++i) SendUDP(port, Packet("web1", "outage " + std::to_string(i)));
  ASSERT_TRUE(d_->WaitFor(
      [&](const std::vector<std::string>& lines) {
        size_t n = 0;
        for (const auto& l : lines) n += l.find("Failed to send data") != std::string::npos;
        return n > logged;
      },
      30s))
      << d_->Log();
  ASSERT_TRUE(svc_->Restart());
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually(
      [&] {
        got.clear();
        for (const auto& e : EventsOf("- - - outage")) {
          got.insert(got.end(), e.messages.begin(), e.messages.end());
        }
        return got.size() >= 30;
      },
      40s))
      << d_->Log();
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.size(), 30u);
}

TEST_F(PellaxE2E, LoggerLineThatIsNotUTF8ArrivesWithReplacementCharacters) {
  const int port = CreateExample("utf8");
  ASSERT_EQ(::zelk::testing::process::Run({"logger", "--udp", "-n", "127.0.0.1", "-P",
                                           std::to_string(port), "--rfc5424", "from logger"})
                ->status,
            0);
  SendUDP(port, Packet("web1", "bytes \xFF\xFE end"));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : svc_->AcceptedEvents()) {
          for (const auto& m : e.messages) {
            if (m.ends_with("bytes \xEF\xBF\xBD\xEF\xBF\xBD end")) return true;
          }
        }
        return false;
      },
      20s))
      << d_->Log();
  bool from_logger = false;
  for (const auto& e : svc_->AcceptedEvents()) {
    for (const auto& m : e.messages) from_logger |= m.ends_with(" from logger");
  }
  EXPECT_TRUE(from_logger);
}

TEST_F(PellaxE2E, RefusedConfigurationsFailTheTaskWithTheirReason) {
  std::string m = ::zelk::testing::support::ReadAll(
      std::string(ZELK_SOURCE_DIR) + "/examples/tasks/syslog-tol-logs-pellax-events.yaml");
  ReplaceAll(m, "port: 4514", "port: " + std::to_string(FreePort()));
  ReplaceAll(m, "PELLAX-EVENTS-HOST:443", svc_->Endpoint());
  ReplaceAll(m, "/var/lib/Quorvel/Zelk/log-cache", dir_->File("refusal-cache"));
  struct Case {
    std::string from, to, want;
  };
  for (const Case& c : std::vector<Case>{
           {"bulk_size: 1000", "bulk_size: 0", "invalid bulk size 0"},
           {"token: 12345678-1234-1234-1234-123456789abc", "token: short", "invalid token: "},
           {"\n            name: tol-logs-pellax-events", "\n            name: \"\"",
            "validation error: name can't be empty"},
       }) {
    std::string bad = m;
    ReplaceAll(bad, c.from, c.to);
    const std::string file = dir_->Write("refused.yaml", bad);
    auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", file});
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_NE(created->status, 0) << created->out;
    EXPECT_NE(created->out.find(c.want), std::string::npos) << c.want << "\n" << created->out;
  }
}

}  // namespace
}  // namespace zelk::tests::pellax
