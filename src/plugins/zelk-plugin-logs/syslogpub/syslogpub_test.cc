/*
 * Tests the publishers at three levels: the exact bytes of a packet, the verdicts and warnings of
 * the configuration managers, and whole tasks that send to a local socat process. The end-to-end
 * tests load, publish and unload through the library's context manager and compare the file socat
 * writes with the expected packets. The time zone and SSL_CERT_FILE belong to the whole process,
 * so a test that changes one puts it back before it ends. Servers run as child processes, and
 * their progress is polled for instead of assumed after a fixed pause.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-logs/syslogpub/config.h"
#include "plugins/zelk-plugin-logs/syslogpub/packet.h"
#include "plugins/zelk-plugin-logs/syslogpub/publisher.h"
#include "testing/certs/certs.h"
#include "testing/process/process.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"

namespace zelk::plugins::logs::syslogpub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::process::Process;
namespace common = plugin_lib::v2::internal::plugins::common;
namespace proxy = plugin_lib::v2::internal::plugins::publisher::proxy;
using plugin_lib::v2::internal::Metric;

// The longest a poll may take. A poll returns as soon as its condition holds, so a large value
// only slows down failing runs.
constexpr auto kDeadline = 20s;
constexpr std::string_view kToken = "0123456789abcdef0123456789ab";  // 28 bytes

// Times are written in the host's zone; these tests run in UTC.
class UtcEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test. Setting the variable is not enough by itself:
  // tzset makes the C library read it again.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// The initialiser registers the environment while the program's globals are set up, ahead of the
// test run. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// 2024-05-01T10:00:00Z plus `nanos`.
TimePoint At(int64_t nanos) {
  return TimePoint(std::chrono::seconds(1714557600)) + std::chrono::nanoseconds(nanos);
}

// Each row is one GeneratePacket call with its complete expected output. Comparing whole strings
// also catches a stray blank, a missing dash or a tag that should have stayed hidden.
TEST(Packets, BothLayoutsByteForByte) {
  // Left without its closing bracket, so that a row can add tag parameters before it writes "]".
  const std::string sd = fmt::format("[{}@{} _a=\"qv\"", kToken, kTravikEnterpriseNumber);
  struct Case {
    const char* name;
    bool travik;
    bool add_tags;
    // Added to 10:00:00, so 500'000'000 shows as ".5" and 0 shows no fraction at all.
    int64_t nanos;
    TagMap tags;
    std::string line;
    std::string want;
  };
  // Holds one tag of each kind: `source` must turn up only as the application name, `file` only
  // among the tags and only when they are asked for.
  const TagMap app_file{{"source", "app"}, {"file", "/var/log/x"}};
  // Texts with a NUL inside are built with an explicit length, since a string made from a plain
  // literal would stop at the NUL. In the 15-byte application name, the blank and the five control
  // bytes each become one "_", which gives "my_app_____.log". The message row keeps its tab,
  // because only line feed, carriage return and NUL are replaced there, while a header field loses
  // its tab as well.
  const std::vector<Case> cases = {
      {"kandrel", false, false, 500'000'000, app_file, "hello",
       "<13>1 2024-05-01T10:00:00.5Z web1 app - - - hello"},
      {"kandrel prefixed", false, true, 500'000'000, app_file, "hello",
       "<13>1 2024-05-01T10:00:00.5Z web1 app - - - [file./var/log/x] hello"},
      {"kandrel prefixed, tags joined by commas",
       false,
       true,
       0,
       {{"source", "app"}, {"a", "1"}, {"b", "2"}, {"collector_plugin", "log-files"}},
       "hello",
       "<13>1 2024-05-01T10:00:00Z web1 app - - - [a.1,b.2] hello"},
      {"kandrel prefixed, nothing left to prefix",
       false,
       true,
       0,
       {{"source", "app"}, {"collector_plugin", "log-files"}},
       "hello",
       "<13>1 2024-05-01T10:00:00Z web1 app - - - hello"},
      {"travik with tags", true, true, 500'000'000, app_file, "hello",
       "<13>1 2024-05-01T10:00:00.5Z web1 app - - " + sd + " tag=\"file./var/log/x\"] hello"},
      {"travik escapes what would end a parameter value",
       true,
       true,
       0,
       {{"source", "app"}, {"q\"", "a]b\\c"}},
       "hello",
       "<13>1 2024-05-01T10:00:00Z web1 app - - " + sd + " tag=\"q\\\".a\\]b\\\\c\"] hello"},
      {"travik: line breaks and NUL in tag values become blanks, in the app name _",
       true,
       true,
       0,
       {{"source", "a\npp"}, {"f\rile", std::string("x\ny\0z", 5)}},
       "hello",
       "<13>1 2024-05-01T10:00:00Z web1 a_pp - - " + sd + " tag=\"f ile.x y z\"] hello"},
      {"an app name with blanks and control bytes is one header field",
       true,
       false,
       0,
       {{"source", std::string("my app\r\n\t\0\x7f.log", 15)}},
       "hello",
       "<13>1 2024-05-01T10:00:00Z web1 my_app_____.log - - " + sd + "] hello"},
      {"kandrel: an app name with a blank, bytes beyond ASCII kept",
       false,
       false,
       0,
       {{"source", "caf\xC3\xA9 du port.log"}},
       "hello world",
       "<13>1 2024-05-01T10:00:00Z web1 caf\xC3\xA9_du_port.log - - - hello world"},
      {"kandrel: line breaks in tags become blanks",
       false,
       true,
       0,
       {{"source", "app"}, {"f\rile", "x\ny"}},
       "hello",
       "<13>1 2024-05-01T10:00:00Z web1 app - - - [f ile.x y] hello"},
      {"travik without tags", true, false, 500'000'000, app_file, "hello",
       "<13>1 2024-05-01T10:00:00.5Z web1 app - - " + sd + "] hello"},
      {"kandrel nanoseconds",
       false,
       false,
       123'456'789,
       {{"source", "app"}},
       "x",
       "<13>1 2024-05-01T10:00:00.123456789Z web1 app - - - x"},
      {"travik microseconds, cut",
       true,
       false,
       123'456'789,
       {{"source", "app"}},
       "x",
       "<13>1 2024-05-01T10:00:00.123456Z web1 app - - " + sd + "] x"},
      {"travik sub-microsecond is a whole second",
       true,
       false,
       999,
       {{"source", "app"}},
       "x",
       "<13>1 2024-05-01T10:00:00Z web1 app - - " + sd + "] x"},
      {"line feeds, returns and NUL bytes become blanks",
       false,
       false,
       0,
       {{"source", "app"}},
       std::string("a\nb\r\n\tc\0d", 9),
       "<13>1 2024-05-01T10:00:00Z web1 app - - - a b  \tc d"},
      {"no source: two blanks after the host",
       false,
       false,
       0,
       {{"file", "f"}},
       "x",
       "<13>1 2024-05-01T10:00:00Z web1  - - - x"},
      {"collector_plugin is never written",
       true,
       true,
       0,
       {{"source", "app"}, {"collector_plugin", "syslog"}},
       "x",
       "<13>1 2024-05-01T10:00:00Z web1 app - - " + sd + "] x"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, which otherwise would show only the two strings.
    SCOPED_TRACE(c.name);
    // Held through the base class, so both layouts are called the way the publisher calls them.
    std::unique_ptr<PacketGenerator> pg;
    if (c.travik) {
      pg = std::make_unique<TravikPacket>("web1", std::string(kToken), c.add_tags);
    } else {
      pg = std::make_unique<KandrelPacket>("web1", c.add_tags);
    }
    EXPECT_EQ(pg->GeneratePacket(At(c.nanos), c.tags, c.line), c.want);
  }
  // A blank or a line break in the configured host name cannot split the header, nor one in the
  // token end the packet.
  EXPECT_EQ(KandrelPacket("we\nb 1", false).GeneratePacket(At(0), {{"source", "app"}}, "x"),
            "<13>1 2024-05-01T10:00:00Z we_b_1 app - - - x");
  // The carriage return and the line feed each become one blank, hence the two blanks in "to
  // ken". The tag map is empty, so the application name is empty too and two blanks follow "web1".
  EXPECT_EQ(TravikPacket("web1", "to\r\nken", false).GeneratePacket(At(0), {}, "x"),
            fmt::format("<13>1 2024-05-01T10:00:00Z web1  - - [to  ken@{} _a=\"qv\"] x",
                        kTravikEnterpriseNumber));
}

TEST(Packets, TheZoneIsTheHostsOffset) {
  // POSIX states the offset as the time to add to local time to reach UTC, so the minus sign means
  // east: 10:00 UTC is expected as 12:00 with "+02:00".
  setenv("TZ", "XST-02:00", 1);  // two hours east of UTC
  tzset();
  KandrelPacket pg("web01", false);
  EXPECT_EQ(pg.GeneratePacket(At(500'000'000), {{"source", "app"}}, "hello"),
            "<13>1 2024-05-01T12:00:00.5+02:00 web01 app - - - hello");
  // The zone holds for the whole process; later tests expect times that end in "Z".
  setenv("TZ", "UTC", 1);
  tzset();
}

// The configuration managers' verdicts on raw configurations.
struct Parsed {
  // The outcome of Parse together with what it logged, since advice is given as warnings and does
  // not make a configuration fail.
  Result<> result;
  std::vector<std::string> warnings;
};

// Every call gets its own logger and sink, so the warnings collected belong to this one
// configuration.
Parsed ParseWith(bool travik, const std::string& raw) {
  auto sink = std::make_shared<pkg::log::MemorySink>();
  auto logger = std::make_shared<pkg::log::Logger>();
  logger->SetSink(sink);
  // Set low so that the logger does not hold back warnings; the loop below then picks out that one
  // level.
  logger->SetLevel(pkg::log::Level::kDebug);
  pkg::log::Entry log(logger);
  auto cm = travik ? NewTravikConfigManager(log) : NewKandrelConfigManager(log);
  Parsed out{cm->Parse(raw), {}};
  for (const auto& e : sink->Records()) {
    if (e.level == pkg::log::Level::kWarning) out.warnings.push_back(e.message);
  }
  return out;
}

// Runs Parse alone, with no connection. The expected error is compared as a prefix, while the
// warnings must match in number, text and order.
TEST(Config, RefusalsAndAdvice) {
  const std::string tok = fmt::format(R"("token":"{}")", kToken);
  struct Case {
    const char* name;
    bool travik;
    std::string raw;
    std::string error;  // empty: accepted
    std::vector<std::string> warnings;
  };
  // The rows for travik carry a token unless its absence is the point, because an accepted travik
  // configuration needs one. Timeouts come both as text and as a number of seconds: 0.5 is
  // reported as 500ms and refused, while 1 and "1s" pass, so the limit itself is allowed. The two
  // travik rows over tcp differ only in the port: 6514 brings an extra warning that 514 does not.
  const std::vector<Case> cases = {
      {"travik defaults", true, "{" + tok + "}", "", {}},
      {"kandrel defaults", false, "{}", "", {}},
      {"bad protocol",
       true,
       R"({"protocol":"sctp",)" + tok + "}",
       "invalid transport protocol: sctp",
       {}},
      {"kandrel bad protocol",
       false,
       R"({"Protocol":"sctp"})",
       "invalid transport protocol: sctp",
       {}},
      {"connect timeout as text",
       false,
       R"({"connect_timeout":"500ms"})",
       "connect timeout is too short: 500ms",
       {}},
      {"write timeout as seconds",
       true,
       R"({"write_timeout":0.5,)" + tok + "}",
       "write timeout is too short: 500ms",
       {}},
      {"a whole second is enough", false, R"({"connect_timeout":1,"write_timeout":"1s"})", "", {}},
      {"no token", true, "{}", "invalid token: ", {}},
      {"root_cas as a text",
       false,
       R"({"root_cas":"pem"})",
       "json: cannot unmarshal string into Go struct field Config.root_cas of type "
       "x509.CertPool",
       {}},
      {"udp",
       false,
       R"({"protocol":"udp","port":514})",
       "",
       {"Connection using protocol udp is discouraged"}},
      {"kandrel over tcp",
       false,
       R"({"protocol":"tcp"})",
       "",
       {"Connection to Kandrel is likely to not work with protocol tcp"}},
      {"travik tcp on the tls port",
       true,
       R"({"protocol":"tcp","port":6514,)" + tok + "}",
       "",
       {"Connection to Travik on port 6514 is likely to not work with protocol tcp",
        "Connection using protocol tcp sends the token in clear text"}},
      {"travik tcp on 514",
       true,
       R"({"protocol":"tcp","port":514,)" + tok + "}",
       "",
       {"Connection using protocol tcp sends the token in clear text"}},
      {"travik udp",
       true,
       R"({"protocol":"udp","port":514,)" + tok + "}",
       "",
       {"Connection using protocol udp is discouraged",
        "Connection using protocol udp sends the token in clear text"}},
      {"travik tls off its port",
       true,
       R"({"port":7000,)" + tok + "}",
       "",
       {"Connection to Travik on port 7000 is likely to not work with protocol tls"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = ParseWith(c.travik, c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(p.result) << p.result.error().Text();
    } else {
      // The error is read on the next line, so the test has to stop here if there is none.
      ASSERT_FALSE(p.result);
      EXPECT_THAT(p.result.error().Text(), StartsWith(c.error));
    }
    // Checked for refused rows too, which are expected to log no warning.
    EXPECT_EQ(p.warnings, c.warnings);
  }
}

// A context holding a raw configuration, as the library hands it to Load and Unload.
std::shared_ptr<common::Context> TaskContext(const std::string& raw) {
  // EXPECT is used because GoogleTest's ASSERT macros return without a value and so do not compile
  // in a function that returns one.
  auto ctx = common::NewContext(raw);
  EXPECT_TRUE(ctx) << ctx.error().Text();
  return *ctx;
}

TEST(Publisher, LoadRefusalsAreWrapped) {
  auto travik = NewTravikPublisher();
  EXPECT_EQ(travik->Name(), "travik-syslog");
  EXPECT_EQ(travik->Version(), "17.4.8");
  EXPECT_EQ(NewKandrelPublisher()->Name(), "kandrel-syslog");
  // The first two inputs lack a token as well, yet the protocol or the timeout is what gets
  // reported, so those checks come before the token's. The third passes both and reaches the
  // token.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"protocol":"sctp"})",
            "can't unmarshal provided configuration: invalid transport protocol: sctp"},
           {R"({"connect_timeout":"500ms"})",
            "can't unmarshal provided configuration: connect timeout is too short: 500ms"},
           {R"({"protocol":"tcp"})", "can't unmarshal provided configuration: invalid token: "}}) {
    SCOPED_TRACE(raw);
    // A new context for each input, so nothing stored by one Load can be found by the next round.
    auto ctx = TaskContext(raw);
    auto r = travik->Load(*ctx);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(want));
    // The refused Load returned before it stored a sender, so Unload finds nothing to close and
    // must say so.
    auto u = travik->Unload(*ctx);
    ASSERT_FALSE(u);
    EXPECT_THAT(u.error().Text(), StartsWith("can't load configuration data from context: "));
  }
}

// Points SSL_CERT_FILE first at a file without a certificate and then at the test CA, and checks
// that the variable is read anew on each call.
TEST(Publisher, KandrelTrustsTheSystemStoreReadAtParse) {
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const std::string empty = certs->dir() + "/empty.pem";
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the bundle is read.
  std::ofstream(empty) << "no certificate here\n";

  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  auto bundle = SystemCertBundle();
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().Text(), kHardcodedCertsError);
  // Nothing needs to listen on this port: Load parses before it connects, and the parse already
  // fails on the bundle.
  auto ctx = TaskContext(R"({"host":"127.0.0.1","port":1})");
  auto r = NewKandrelPublisher()->Load(*ctx);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr(std::string(kHardcodedCertsError)));

  setenv("SSL_CERT_FILE", certs->ca.cert.c_str(), 1);
  bundle = SystemCertBundle();
  ASSERT_TRUE(bundle) << bundle.error().Text();
  std::ifstream in(certs->ca.cert);
  std::stringstream ca;
  ca << in.rdbuf();
  // The bundle is the file's text unchanged, not a rewritten form of its certificates.
  EXPECT_EQ(*bundle, ca.str());

  // A variable that was not set is removed again, since an empty value is not the same as none.
  if (saved) {
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// Binds to port 0, so the kernel picks an unused port, and reads back which one it was. The socket
// is closed before the return to let the caller's server bind that port. A failed bind or lookup
// gives 0.
int FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

template <typename F>
bool PollUntil(F&& cond, std::chrono::nanoseconds limit = kDeadline) {
  // The steady clock is not moved by changes to the system time, so the limit holds.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, for a condition that came true during the final sleep.
  return cond();
}

// A file that does not exist yet reads as empty, so a test can poll for output before socat has
// created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks in the kernel's socket table instead of connecting, because a trial connection would use
// up a listener that accepts just one.
bool Listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The table writes ports as four upper-case hex digits: 6514 is searched as ":1972 ". State 0A,
  // tested below, is LISTEN.
  const std::string local = fmt::format(":{:04X} ", port);
  while (std::getline(in, line)) {
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether a socket towards the loopback port waits in CLOSE_WAIT: the peer has closed and the
// sender's watcher has not yet shut the connection down.
bool PeerDropUnseen(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // In the table the remote address is followed directly by the state, and 08 is CLOSE_WAIT. The
  // local address is followed by the remote one, so a port in that column cannot match.
  const std::string remote = fmt::format(":{:04X} 08 ", port);
  while (std::getline(in, line)) {
    if (line.find(remote) != std::string::npos) return true;
  }
  return false;
}

// The value is the metric's variant type, so a test can also pass a number and see how Publish
// treats it. The time is fixed at half past the second, which is why the expected packets show
// ".5Z".
std::shared_ptr<Metric> Line(plugin::MetricValue value, plugin::TagMap tags) {
  auto m = std::make_shared<Metric>();
  m->Namespace_ = {{"", "syslog", ""}, {"", "string_line", ""}};
  m->Value_ = std::move(value);
  m->Timestamp_ = At(500'000'000);
  m->Tags_.Own();
  m->AddTags(tags);
  return m;
}

// GoogleTest makes a new fixture for each test, so each one picks a port and an output path of its
// own. Members are initialised before SetUp runs, which is why the path can contain the port.
class PublisherE2E : public ::testing::Test {
 protected:
  // socat opens the file for appending, so one left behind by an earlier run must go first or its
  // lines would be counted as output.
  void SetUp() override {
    dir_ = ::testing::TempDir() + fmt::format("syslogpub-{}-{}", getpid(), port_);
    out_ = dir_ + ".out";
    ::unlink(out_.c_str());
  }
  void TearDown() override { ::unlink(out_.c_str()); }

  // Goes through the library's manager, so loading, publishing and unloading reach the publisher
  // as they do for a task.
  std::shared_ptr<proxy::ContextManager> Manager(std::shared_ptr<publisher> p) {
    return proxy::NewContextManager(pkg::sync::Context(), std::move(p), nullptr);
  }

  int port_ = FreePort(SOCK_STREAM);
  std::string dir_;
  std::string out_;
};

TEST_F(PublisherE2E, KandrelOverTcpAndUdpWritesEachLineAsOnePacket) {
  // With -u socat copies one way only, from the socket to the file.
  auto tcp = Process::Spawn({"socat", "-u",
                             fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port_),
                             fmt::format("OPEN:{},creat,append", out_)});
  ASSERT_TRUE(tcp) << tcp.error().Text();
  // Load connects at once, so the listener has to be up before the task is loaded.
  ASSERT_TRUE(PollUntil([&] { return Listening(port_); }));

  auto m = Manager(NewKandrelPublisher());
  // Doubled braces are how fmt writes a literal brace, so the text comes out as plain JSON.
  auto loaded = m->LoadTask(
      "t1", fmt::format(R"({{"host":"127.0.0.1","port":{},"protocol":"tcp","hostname":"web1",)"
                        R"("prefix_with_tags":true}})",
                        port_));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Three metrics go in and two packets are expected: the integer is skipped without failing the
  // call. In the last line the trailing carriage return and line feed become two blanks, and the
  // line feed that ends the packet comes from the sender.
  auto status = m->RequestPublish(
      "t1", {Line("hello", {{"source", "app"}, {"file", "/var/log/x"}}),
             Line(int64_t{7}, {{"source", "app"}}),
             Line("a\nb\r\n", {{"source", "app"}, {"collector_plugin", "syslog"}})});
  ASSERT_FALSE(status.Error) << status.Error->Text();
  const std::string want =
      "<13>1 2024-05-01T10:00:00.5Z web1 app - - - [file./var/log/x] hello\n"
      "<13>1 2024-05-01T10:00:00.5Z web1 app - - - a b  \n";
  // Waits for enough bytes, then compares everything, so additional output fails the test as well.
  EXPECT_TRUE(PollUntil([&] { return ReadFile(out_).size() >= want.size(); }));
  EXPECT_EQ(ReadFile(out_), want);
  EXPECT_TRUE(m->UnloadTask("t1"));

  // One datagram per line, no line feed.
  const int udp_port = FreePort(SOCK_DGRAM);
  // Not the fixture's own file, so TearDown does not remove it; the end of this test does.
  const std::string dgram_out = out_ + ".udp";
  auto udp = Process::Spawn({"socat", "-u", fmt::format("UDP-RECV:{},bind=127.0.0.1", udp_port),
                             fmt::format("OPEN:{},creat,append", dgram_out)});
  ASSERT_TRUE(udp) << udp.error().Text();
  std::this_thread::yield();
  // UDP has no handshake, so the load can succeed with no receiver there yet, and Listening cannot
  // help because it reads the TCP table.
  ASSERT_TRUE(m->LoadTask("u1", fmt::format(R"({{"host":"127.0.0.1","port":{},"protocol":"udp",)"
                                            R"("hostname":"web1"}})",
                                            udp_port)));
  const std::string dgram = "<13>1 2024-05-01T10:00:00.5Z web1 app - - - hello";
  // socat may not be bound yet: send until the first datagram lands.
  ASSERT_TRUE(PollUntil([&] {
    EXPECT_FALSE(m->RequestPublish("u1", {Line("hello", {{"source", "app"}})}).Error);
    return !ReadFile(dgram_out).empty();
  }));
  const std::string got = ReadFile(dgram_out);
  // Several copies may have arrived, joined without a separator, so only the start is compared.
  // The next check covers all of them.
  EXPECT_EQ(got.substr(0, dgram.size()), dgram);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_TRUE(m->UnloadTask("u1"));
  ::unlink(dgram_out.c_str());
}

// The port was picked but no server was started on it, so the connection made during Load is
// refused and the task fails to load.
TEST_F(PublisherE2E, AnUnreachablePortFailsTheLoad) {
  auto m = Manager(NewKandrelPublisher());
  auto loaded =
      m->LoadTask("t1", fmt::format(R"({{"host":"127.0.0.1","port":{},"protocol":"tcp"}})", port_));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().Text(),
              StartsWith("can't load task due to errors returned from user-defined function: "));
}

// Loads the same server twice with nothing but `root_cas` changed, so the different outcomes come
// from that setting.
TEST_F(PublisherE2E, RootCAsAsAnObjectTrustsNoServer) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // verify=0 tells socat not to ask the client for a certificate; the sender's check of the server
  // is a separate matter.
  auto tls = Process::Spawn(
      {"socat", "-u",
       fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},verify=0", port_,
                   certs->server.cert, certs->server.key),
       fmt::format("OPEN:{},creat,append", out_)});
  ASSERT_TRUE(tls) << tls.error().Text();
  ASSERT_TRUE(PollUntil([&] { return Listening(port_); }));
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  // Makes the test CA the system's store for this process, so the server's certificate can be
  // verified in the second load.
  setenv("SSL_CERT_FILE", certs->ca.cert.c_str(), 1);

  auto m = Manager(NewTravikPublisher());
  const std::string base =
      fmt::format(R"("host":"127.0.0.1","port":{},"token":"{}","hostname":"web1")", port_, kToken);
  // An empty object stands for a set without roots, so the handshake fails although the system's
  // store holds the right CA.
  auto refused = m->LoadTask("t0", "{" + base + R"(,"root_cas":{}})");
  ASSERT_FALSE(refused);
  // With the system's store (the test CA through SSL_CERT_FILE) the server is trusted.
  auto loaded = m->LoadTask("t1", "{" + base + R"(,"root_cas":null})");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_FALSE(m->RequestPublish("t1", {Line("hello", {{"source", "app"}})}).Error);
  const std::string want =
      fmt::format("<13>1 2024-05-01T10:00:00.5Z web1 app - - [{}@{} _a=\"qv\"] hello\n", kToken,
                  kTravikEnterpriseNumber);
  EXPECT_TRUE(PollUntil([&] { return ReadFile(out_).size() >= want.size(); }));
  EXPECT_EQ(ReadFile(out_), want);
  EXPECT_TRUE(m->UnloadTask("t1"));
  if (saved) {
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// With the endpoint gone, the sender's queue (one line here) fills and a publish waits for room,
// until the daemon gives the call up: the lines not queued are the call's error, and the task
// still unloads at once.
TEST_F(PublisherE2E, AGivenUpCallEndsAPublishWaitingForRoomWhileTheEndpointIsAway) {
  // One connection only: killing socat drops it.
  auto tcp =
      Process::Spawn({"socat", "-u", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port_),
                      fmt::format("OPEN:{},creat,append", out_)});
  ASSERT_TRUE(tcp) << tcp.error().Text();
  ASSERT_TRUE(PollUntil([&] { return Listening(port_); }));
  auto m = Manager(NewKandrelPublisher());
  // The bound of one line lets a single waiting packet fill the queue.
  ASSERT_TRUE(m->LoadTask("t1", fmt::format(R"({{"host":"127.0.0.1","port":{},"protocol":"tcp",)"
                                            R"("hostname":"h","max_buffered_lines":1}})",
                                            port_)));
  ASSERT_FALSE(m->RequestPublish("t1", {Line("one", {})}).Error);
  // Seeing the line in the file proves that the connection worked before it is cut.
  ASSERT_TRUE(PollUntil([&] { return ReadFile(out_).find("one") != std::string::npos; }));
  tcp->Kill();
  // Both conditions matter. The listener must be gone so that a new dial fails, and the sender
  // must have noticed the drop, or the next lines could still be written to the dead connection
  // and leave the queue empty.
  ASSERT_TRUE(PollUntil([&] { return !Listening(port_) && !PeerDropUnseen(port_); }));

  // The sender takes these and dials a closed port every 10 s; the next line fills the queue.
  ASSERT_FALSE(m->RequestPublish("t1", {Line("two", {}), Line("three", {})}).Error);
  ASSERT_FALSE(m->RequestPublish("t1", {Line("four", {})}).Error);
  // Plays the daemon's part: the call's context ends after one second while Publish is waiting for
  // room.
  auto [call, cancel] = pkg::sync::WithTimeout(pkg::sync::Context::Background(), 1s);
  const auto start = std::chrono::steady_clock::now();
  auto status = m->RequestPublish("t1", {Line("five", {}), Line("six", {})}, call);
  cancel();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited, with some slack below the full second. The
  // upper one lies under the 10 s between dials, so it was the deadline that ended the wait.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 8s);
  ASSERT_TRUE(status.Error);
  // "four" still fills the queue, so neither "five" nor "six" gets in and both are counted as not
  // sent.
  EXPECT_THAT(status.Error->Text(), HasSubstr("2 of 2 lines not sent: context deadline exceeded"));
  const auto unload_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(m->UnloadTask("t1"));
  // Closing must not wait for the next dial although lines are still queued, so the limit is well
  // below 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - unload_start, 3s);
}

}  // namespace
}  // namespace zelk::plugins::logs::syslogpub
