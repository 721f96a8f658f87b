// syslog run in process as the daemon runs it (plugin library v2's runner, its collect context
// and the in-process channel) with real datagram and stream senders on loopback; and its
// configuration.
#include "plugins/zelk-plugin-logs/syslog/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/sync/context.h"
#include "testing/v2inprocess/inprocess.h"
#include "testing/v2inprocess/streaming.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::logs::syslog {
namespace {

using namespace std::chrono_literals;

// The literals pin the member initializers in the header, so a changed default shows up here. 256
// is the server library's own connection limit, written as a number so that a change there is
// noticed as well.
TEST(Parse, DefaultsAndSections) {
  auto d = Parse("{}");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Server.Protocol, "udp");
  EXPECT_EQ(ListenAddress(d->Server), "127.0.0.1:4514");
  EXPECT_EQ(TimeoutMilliseconds(d->Server.Timeout), 0);
  EXPECT_EQ(d->Server.UdpReadBufferSize, 10485760);
  EXPECT_EQ(d->Server.MessageBufferSize, 1024);
  EXPECT_FALSE(d->Tls);
  EXPECT_EQ(d->Syslog.Format, "rfc5424");
  EXPECT_EQ(d->Syslog.MinPriority, 0);
  EXPECT_EQ(d->Syslog.MinSeverity, 0);
  EXPECT_EQ(d->Server.MaxConnections, 256);
  EXPECT_FALSE(d->Server.UnixAllowSharedFolder);

  // Sections and fields match in any case, "other" is ignored, and a field left out of a section
  // that is present keeps its default, as UdpReadBufferSize does. The IPv6 host gets brackets
  // because "::1:601" could not be split back into host and port.
  auto c = Parse(R"({"SERVER": {"Protocol": "tcp", "host": "::1", "port": 601, "timeout": 1.5,
                    "message_buffer_size": 7, "max_connections": 9,
                    "unix_allow_shared_folder": true},
                    "Syslog": {"FORMAT": "auto", "min_severity": 4}, "other": 1})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Server.Protocol, "tcp");
  EXPECT_EQ(ListenAddress(c->Server), "[::1]:601");
  EXPECT_EQ(TimeoutMilliseconds(c->Server.Timeout), 1500);
  EXPECT_EQ(c->Server.MessageBufferSize, 7);
  EXPECT_EQ(c->Server.MaxConnections, 9);
  EXPECT_TRUE(c->Server.UnixAllowSharedFolder);
  EXPECT_EQ(c->Server.UdpReadBufferSize, 10485760);
  EXPECT_EQ(c->Syslog.Format, "auto");
  EXPECT_EQ(c->Syslog.MinSeverity, 4);

  // A bare number counts seconds and a string carries its own unit. The result is cut down to
  // whole milliseconds, not rounded: 0.0005 s is half a millisecond and gives 0, and 1999us gives
  // 1.
  for (const auto& [timeout, ms] : std::vector<std::pair<std::string, int64_t>>{
           {"1.5", 1500}, {"\"1.5s\"", 1500}, {"0.0005", 0}, {"\"2ms\"", 2}, {"\"1999us\"", 1}}) {
    auto t = Parse(R"({"server": {"timeout": )" + timeout + "}}");
    ASSERT_TRUE(t) << timeout << ": " << t.error().Text();
    EXPECT_EQ(TimeoutMilliseconds(t->Server.Timeout), ms) << timeout;
  }

  // A complete TLS section is accepted beside the udp protocol too; the check is for the three
  // paths, not for the transport.
  auto tls = Parse(R"({"server": {"protocol": "udp"},
                      "tls": {"cert_path": "c", "key_path": "k", "ca_path": "a"}})");
  ASSERT_TRUE(tls) << tls.error().Text();
  ASSERT_TRUE(tls->Tls);
  EXPECT_EQ(tls->Tls->CaPath, "a");
  EXPECT_FALSE(tls->Tls->Insecure);
}

TEST(Parse, Refusals) {
  // Values are compared in exact case although keys are not, so "RFC5424" and "TCP" are refused.
  // An empty format counts as given and does not fall back to the default. "insecure" does not
  // stand in for a missing ca_path, and a TLS section is checked even when no protocol is set.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"syslog": {"format": "RFC5424"}})", "unsupported syslog format: RFC5424"},
           {R"({"syslog": {"format": ""}})", "unsupported syslog format: "},
           {R"({"server": {"protocol": "TCP"}})", "unsupported protocol: TCP"},
           {R"({"server": {"protocol": "tcp"}, "tls": {"cert_path": "c", "key_path": "k"}})",
            "incomplete TLS settings"},
           {R"({"tls": {"cert_path": "c", "key_path": "k", "insecure": true}})",
            "incomplete TLS settings"},
           {R"({"tls": {}})", "incomplete TLS settings"},
           {R"({"server": {"max_connections": 0}})", "max_connections must be at least 1: 0"},
       }) {
    auto got = Parse(raw);
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().Text(), want) << raw;
  }
  // The text after the prefix comes from the JSON decoder, so just the prefix is pinned.
  auto bad = Parse(R"({"server": {"port": "x"}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("can't unmarshal syslog json: "))
      << bad.error().Text();
}

TEST(NamespaceSafe, EveryRefusedByteBecomesAnUnderscore) {
  // Replacement works byte by byte and keeps the length: the accented letter is two bytes in UTF-8
  // and becomes two underscores. Dots, colons and equals signs stay as they are.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"server", "server"},
           {"-", "-"},
           {"a/b", "a_b"},
           {"[x]", "_x_"},
           {"caf\xC3\xA9", "caf__"},
           {"{re}", "_re_"},
           {"tab\there", "tab_here"},
           {"db-1.example:x=y", "db-1.example:x=y"},
       }) {
    EXPECT_EQ(NamespaceSafe(in), want) << in;
  }
}

TEST(GetSyslogMetrics, PartsAndTheirErrors) {
  using syslog_server::LogParts;
  // The port and the brackets are cut from the client address, so "[::1]:5000" becomes "::1".
  LogParts ok{{"raw_line", std::string("<13>1 x")},
              {"client", std::string("[::1]:5000")},
              {"hostname", std::string("h")}};
  auto m = getSyslogMetrics(ok, false);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ip_address, "::1");
  EXPECT_EQ(m->hostname, "h");
  EXPECT_EQ(m->raw_line, "<13>1 x");

  LogParts unix_parts{
      {"raw_line", std::string("x")}, {"client", std::string("")}, {"hostname", std::string("")}};
  m = getSyslogMetrics(unix_parts, true);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ip_address, "127.0.0.1");
  EXPECT_FALSE(getSyslogMetrics(unix_parts, false));
  EXPECT_EQ(getSyslogMetrics(unix_parts, false).error().Text(),
            "could not split client address to host ip address");

  // Each error names the key at fault. The second map also lacks client and hostname, yet its
  // error is about raw_line, so that key is looked at first.
  LogParts missing{{"raw_line", std::string("x")}, {"client", std::string("1.2.3.4:5")}};
  EXPECT_EQ(getSyslogMetrics(missing, false).error().Text(), "could not find hostname key in map");
  LogParts not_text{{"raw_line", int64_t{3}}};
  EXPECT_EQ(getSyslogMetrics(not_text, false).error().Text(),
            "could not cast raw_line value to string");
}

// ---- in process ----

using zelk::testing::v2inprocess::Got;

// Polls every 10 ms until the predicate holds. The predicate may run many times, and some callers
// send or dial inside it, so it must bear repeating. The last call after the deadline catches a
// condition that came true during the final sleep.
template <typename F>
bool Eventually(F pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A free loopback port for `type` (SOCK_DGRAM or SOCK_STREAM).
int FreePort(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick an unused port, which getsockname then reads back. UDP and TCP
  // ports are separate spaces, so the type must match the server's protocol.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Port 0 is allowed as well: a bind to it leaves the choice to the kernel.
sockaddr_in To(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Each call uses a new socket and ignores the result of sendto; callers look for the resulting
// metric instead.
void SendUdp(int port, const std::string& msg) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = To(port);
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

// Gives -1 when the connection is refused, so a caller can retry while the server comes up. On
// success the caller owns the descriptor and must close it.
int DialTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = To(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Passes each call on to a real Collector and records how its collect calls end, which the tests
// cannot see from the metrics. The mutex is there because a test reads the results while a collect
// call may be ending on another thread.
class Observed final : public plugin::StreamingCollector,
                       public plugin::DefinableCollector,
                       public plugin::LoadableCollector,
                       public plugin::UnloadableCollector {
 public:
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
    return c_.PluginDefinition(def);
  }
  Result<void> Load(plugin::Context& ctx) override { return c_.Load(ctx); }
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override {
    // Runs before the lock is taken: the call lasts as long as the stream, and holding the mutex
    // that long would block Results().
    auto r = c_.StreamingCollect(ctx);
    std::lock_guard lock(mu);
    results.push_back(r ? std::string("ok") : r.error().Text());
    return r;
  }
  Result<void> Unload(plugin::Context& ctx) override { return c_.Unload(ctx); }

  std::mutex mu;
  std::vector<std::string> results;  // of the collect calls that returned

 private:
  Collector c_;
};

class SyslogTest : public ::testing::Test, public zelk::testing::v2inprocess::StreamingTasks {
 protected:
  void SetUp() override {
    // Capture begins before the plugin starts, so the tests can wait for log lines from the very
    // first load on.
    sink_ = pkg::log::CaptureForTest();
    observed_ = std::make_shared<Observed>();
    ASSERT_TRUE(Start(std::static_pointer_cast<plugin::StreamingCollector>(observed_), kPluginName,
                      kPluginVersion));
  }
  void TearDown() override { EXPECT_TRUE(Stop()); }
  // The first metric whose value ends with `suffix`, waiting for it.
  std::optional<Got> WaitValue(const std::string& suffix) {
    // Tests match on the end of the value because a value is the whole message, header first. The
    // result is empty if nothing matched before the time-out.
    std::optional<Got> found;
    Eventually([&] {
      for (const Got& g : GotSoFar()) {
        if (g.value.ends_with(suffix)) {
          found = g;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Results() {
    std::lock_guard lock(observed_->mu);
    return observed_->results;
  }
  // Waits for the server's log line that it listens.
  bool WaitListening() {
    // Once one server has logged this line, the wait succeeds at once for the rest of the test. A
    // test that starts a second server has to count the lines instead.
    return Eventually([&] { return !sink_->WithMessage("Starting syslog server").empty(); });
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<Observed> observed_;
};

TEST_F(SyslogTest, UdpMessagesBecomeLogLineMetrics) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_TRUE(Load(R"({"server": {"port": )" + std::to_string(port) + "}}"));
  Collect();
  ASSERT_TRUE(WaitListening());
  const std::string line = "<14>1 2024-05-06T07:08:09Z web-1 app 12 - - hello";
  // The first datagrams may come before the server's first receive: send until one arrives.
  ASSERT_TRUE(Eventually([&] {
    SendUdp(port, line + "\n");
    return !GotSoFar().empty();
  }));
  // The server is known to be receiving by now, so one send of each is enough.
  SendUdp(port, "<14>1 2024-05-06T07:08:09Z - app - - - dash");
  SendUdp(port, "<14>1 2024-05-06T07:08:09Z a/[b] app - - - odd host");
  auto got = GotSoFar();
  const Got& first = got.front();
  EXPECT_EQ(first.ns, "/syslog/[ip_address=127.0.0.1]/[hostname=web-1]/string_line");
  // The datagram was sent with a newline at its end, and the value comes without it.
  EXPECT_EQ(first.value, line);
  EXPECT_EQ(first.tags,
            (std::map<std::string, std::string>{
                {"source", "syslog"}, {"ip_address", "127.0.0.1"}, {"hostname", "web-1"}}));
  // A "-" in the host name field is carried through as it stands and is not replaced by localhost
  // or the sender's address.
  auto dash = WaitValue("dash");
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->ns, "/syslog/[ip_address=127.0.0.1]/[hostname=-]/string_line");
  // A host name the namespace cannot carry keeps its message; the tag keeps it whole.
  auto odd = WaitValue("odd host");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->ns, "/syslog/[ip_address=127.0.0.1]/[hostname=a__b_]/string_line");
  EXPECT_EQ(odd->tags.at("hostname"), "a/[b]");
}

TEST_F(SyslogTest, MinSeverityKeepsWarningToDebug) {
  const int port = FreePort(SOCK_STREAM);
  ASSERT_TRUE(Load(R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                   R"(}, "syslog": {"min_severity": 4}})"));
  Collect();
  ASSERT_TRUE(WaitListening());
  int fd = -1;
  ASSERT_TRUE(Eventually([&] { return (fd = DialTcp(port)) >= 0; }));
  // The floor compares numbers, and a lower number is a more urgent severity. With a floor of 4,
  // priorities 8 to 11 (severities 0 to 3) are dropped and 12 to 15 are kept.
  std::string stream;
  // Severities 0 to 7 (facility user: priority 8 + severity).
  for (int s = 0; s < 8; ++s) {
    stream += "<" + std::to_string(8 + s) + ">1 - h app - - - sev" + std::to_string(s) + "\n";
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the test process.
  ASSERT_EQ(send(fd, stream.data(), stream.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(stream.size()));
  // Four metrics are enough to wait for: the lines share one connection and the dropped severities
  // were sent first, so one that slipped through would stand ahead of sev4 and break the
  // comparison below.
  ASSERT_TRUE(Eventually([&] { return GotSoFar().size() >= 4; }));
  close(fd);
  std::vector<std::string> values;
  // The last four characters are the "sevN" mark of each line.
  for (const Got& g : GotSoFar()) values.push_back(g.value.substr(g.value.size() - 4));
  EXPECT_EQ(values, (std::vector<std::string>{"sev4", "sev5", "sev6", "sev7"}));
}

// The address is bound at load: a port in use, or a unix socket another task listens on, fails
// the load with the bind's error and takes nothing from the listener that holds it.
TEST_F(SyslogTest, AnAddressInUseFailsTheLoad) {
  // This socket stays open across the load, which is what keeps the port in use.
  const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = To(0);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  auto loaded = Load(R"({"server": {"port": )" + port + "}}");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Text().find("could not create syslog server: listen udp 127.0.0.1:" +
                                       port + ": bind: Address already in use"),
            std::string::npos)
      << loaded.error().Text();
  close(taken);

  // mkdtemp makes a folder that its owner alone can write, so the socket may live there without
  // unix_allow_shared_folder; /tmp itself is shared.
  char dir_template[] = "/tmp/syslog-collector-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string config = R"({"server": {"protocol": "unix", "host": ")" + dir +
                             R"(/log", "port": 1}, "syslog": {"format": "auto"}})";
  ASSERT_TRUE(Load(config, "first"));
  Collect("first");
  ASSERT_TRUE(WaitListening());
  loaded = Load(config, "second");
  ASSERT_FALSE(loaded);
  // The unix error spells "address" in lower case where the UDP one above has a capital, so the
  // two expected texts cannot be merged.
  EXPECT_NE(loaded.error().Text().find("could not create syslog server: listen unixgram " + dir +
                                       "/log:1: bind: address already in use"),
            std::string::npos)
      << loaded.error().Text();
  // The refused second load must leave the first listener's socket file in place: a datagram sent
  // to the path still has to arrive as a metric.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::string path = dir + "/log:1";
  // The structure is zeroed, so the copied path ends in a null byte without one being copied. The
  // path must stay shorter than sun_path.
  std::memcpy(to.sun_path, path.data(), path.size());
  ASSERT_TRUE(Eventually([&] {
    if (GotSoFar().empty()) sendto(fd, "<13>x", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return !GotSoFar().empty();
  }));
  close(fd);
  // The unload comes first because rmdir removes an empty folder only, and the socket file has to
  // be gone by then.
  ASSERT_TRUE(Unload("first"));
  rmdir(dir.c_str());
}

// A load that binds and an unload with no collect between them free the address again.
TEST_F(SyslogTest, UnloadWithoutACollectClosesTheBoundSocket) {
  const int port = FreePort(SOCK_STREAM);
  const std::string config =
      R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) + "}}";
  ASSERT_TRUE(Load(config, "a"));
  // This failure shows that the first load alone already holds the port, with no collect call
  // made.
  EXPECT_FALSE(Load(config, "b"));
  ASSERT_TRUE(Unload("a"));
  // Unload has to find what the load stored in the task's context even though no stream ever ran.
  EXPECT_TRUE(sink_->WithMessage("Can't load configuration data from context").empty());
  ASSERT_TRUE(Load(config, "b"));
  ASSERT_TRUE(Unload("b"));
}

TEST_F(SyslogTest, AnEmptyHostListensEverywhereWithAWarning) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_TRUE(Load(R"({"server": {"host": "", "port": )" + std::to_string(port) + "}}"));
  // No wait is needed: the address is bound during the load, so the warning is already logged when
  // Load returns.
  auto warned =
      sink_->WithMessage("Syslog server listens on every interface (server/host is empty)");
  ASSERT_EQ(warned.size(), 1u);
  const std::string addr = warned[0].fields.at("syslog-addr").AsString();
  // Either form may appear, as the wildcard address can be bound as IPv4 or as IPv6.
  EXPECT_TRUE(addr == "0.0.0.0:" + std::to_string(port) || addr == "[::]:" + std::to_string(port))
      << addr;
  ASSERT_TRUE(Unload());
  // A named host says nothing.
  ASSERT_TRUE(Load(R"({"server": {"port": )" + std::to_string(port) + "}}", "named"));
  // The sink still holds the first task's warning, so a count that stays at 1 means the named host
  // added none.
  EXPECT_EQ(
      sink_->WithMessage("Syslog server listens on every interface (server/host is empty)").size(),
      1u);
  ASSERT_TRUE(Unload("named"));
}

TEST_F(SyslogTest, UnloadWhileAConnectionIsHeldReturnsAndFreesThePort) {
  const int port = FreePort(SOCK_STREAM);
  const std::string config =
      R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) + "}}";
  ASSERT_TRUE(Load(config));
  Collect();
  ASSERT_TRUE(WaitListening());
  int held = -1;
  ASSERT_TRUE(Eventually([&] { return (held = DialTcp(port)) >= 0; }));
  const std::string line = "<13>1 - h app - - - held\n";
  send(held, line.data(), line.size(), MSG_NOSIGNAL);
  // Waiting for the metric proves that the server has accepted the connection and is reading from
  // it; a successful connect alone may mean that it still sits in the kernel's backlog.
  ASSERT_TRUE(Eventually([&] { return !GotSoFar().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return !Results().empty(); }, 5s));
  // The wait above allows 5 s so that a slow stop still gives a result to look at, while the limit
  // for the unload and the end of the collect call together is 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Results()[0], "ok");
  // The held connection was closed.
  pollfd p{held, POLLIN, 0};
  // End of stream also counts as readable, so poll wakes for it. A recv of 0 then means an orderly
  // close, where a reset would give -1.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char c;
  EXPECT_EQ(recv(held, &c, 1, 0), 0);
  close(held);
  // A new task binds the same port.
  ASSERT_TRUE(Load(config, "again"));
  Collect("again");
  // The first task's line is still in the sink, so the second start shows as a count of 2.
  ASSERT_TRUE(Eventually([&] { return sink_->WithMessage("Starting syslog server").size() >= 2; }));
  // Still one result: the second collect call is running and has not returned. The task is left
  // for TearDown to stop.
  EXPECT_EQ(Results().size(), 1u);
}

TEST_F(SyslogTest, UnixMessagesComeFromLoopback) {
  char dir_template[] = "/tmp/syslog-collector-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The socket path is "<host>:<port>".
  const std::string path = dir + "/log:1";
  ASSERT_TRUE(Load(R"({"server": {"protocol": "unix", "host": ")" + dir +
                   R"(/log", "port": 1}, "syslog": {"format": "auto"}})"));
  Collect();
  ASSERT_TRUE(WaitListening());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path.data(), path.size());
  // This is the older header style, with no version or year, which the "auto" format has to
  // recognise.
  const std::string msg = "<13>Oct 11 22:14:15 box app: over unix";
  ASSERT_TRUE(Eventually([&] {
    if (GotSoFar().empty()) {
      sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    return !GotSoFar().empty();
  }));
  // A message without a host name becomes localhost, never the socket path.
  sendto(fd, "\n", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(Eventually([&] {
    for (const Got& g : GotSoFar()) {
      if (g.value.empty()) return true;
    }
    return false;
  }));
  auto got = GotSoFar();
  // The first message may have been sent more than once before it arrived, so the first and last
  // metrics are checked and not their number.
  EXPECT_EQ(got[0].ns, "/syslog/[ip_address=127.0.0.1]/[hostname=box]/string_line");
  EXPECT_EQ(got[0].value, msg);
  EXPECT_EQ(got.back().value, "");
  EXPECT_EQ(got.back().ns, "/syslog/[ip_address=127.0.0.1]/[hostname=localhost]/string_line");
  close(fd);
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return !Results().empty(); }));
  // Stopping the server removes the socket file, which also leaves the folder empty for rmdir.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace zelk::plugins::logs::syslog
