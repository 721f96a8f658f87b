/*
 * Exercises line splitting directly through LineReader, then the whole input over real loopback
 * and unix sockets. A test fills in TOML settings, starts a Listener, connects with Dial, writes
 * line protocol with SendAll and waits on the Recorder until the expected number of measurements
 * has arrived. Delivery is asynchronous to the sender, so checks on content come after WaitFor.
 * Port 0 is used for new addresses and the real one is read back from BoundAddress, so
 * BoundAddress is read after Start.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/socket_listener/socket_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "pkg/netutil/netutil.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgepeers/recorder.h"
#include "testing/certs/certs.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::bridge::inputs::socket_listener {
namespace {

using namespace std::chrono_literals;
using testing::bridgepeers::Recorder;

// Keeps errors, warnings and notices in one list without their level, so a count in a test covers
// all three. Debug text is dropped and cannot upset those counts. The mutex lets a listener's
// threads log while the test reads.
class Lines final : public Logger {
 public:
  void Error(std::string_view m) override { Keep(m); }
  void Warn(std::string_view m) override { Keep(m); }
  void Info(std::string_view m) override { Keep(m); }
  void Debug(std::string_view) override {}
  // Returns a copy made under the lock, so the caller can index it while more lines arrive.
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Keep(std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Makes a new parser at each call, so no two listeners in a test share parser state.
std::shared_ptr<Parser> Influx() {
  auto p = NewParser({.data_format = "influx"});
  EXPECT_TRUE(p) << p.error().Text();
  return *p;
}

// One read's lines go over in batches of at most 1000; a line split over reads is joined; a
// malformed line is logged and skipped; an overlong one is dropped up to its line feed; a last
// line without a line feed counts at the end of the stream.
TEST(LineReaderTest, BatchesAndBadLines) {
  auto acc = std::make_shared<Recorder>();
  auto log = std::make_shared<Lines>();
  LineReader r(Influx(), acc, log);
  std::string many;
  for (int i = 0; i < 2500; ++i) many += fmt::format("m v={}i {}\n", i, 1700000000000000000LL + i);
  r.Feed(many);
  EXPECT_EQ(acc->Metrics().size(), 2500u);
  // 2500 lines in one read split as 1000, 1000 and 500, hence three batches with the largest
  // exactly at the limit.
  EXPECT_EQ(acc->Batches(), 3u);
  EXPECT_EQ(acc->LargestBatch(), kMaxBatch);

  acc->Clear();
  // The first read ends inside the number: "1." and "5" must join to 1.5. The second read also
  // covers a carriage return before the line feed, a malformed line, and an empty line that must
  // not be logged, which is why exactly one message is expected.
  r.Feed("cpu,host=a usage=1.");
  r.Feed("5,n=2i 1700000000000000000\r\nnot a line\n\n");
  ASSERT_EQ(acc->Metrics().size(), 1u);
  const auto m = acc->Metrics()[0];
  EXPECT_EQ(m.name, "cpu");
  EXPECT_DOUBLE_EQ(m.fields.at("usage").AsFloat(), 1.5);
  EXPECT_EQ(m.fields.at("n").AsInt(), 2);
  EXPECT_EQ(m.tags.at("host"), "a");
  EXPECT_EQ(m.time.time_since_epoch(), std::chrono::nanoseconds(1700000000000000000LL));
  ASSERT_EQ(log->All().size(), 1u);
  EXPECT_NE(log->All()[0].find("Unable to parse incoming line"), std::string::npos);

  acc->Clear();
  // Half of kMaxLine plus a full kMaxLine without a line feed passes the limit in the second read.
  // The "xxx" still belongs to that line, and parsing resumes with "after". "last" has no line
  // feed, so it stays pending and only one measurement is seen until Finish. The overlong line
  // adds a single message, making two in total with the malformed one above.
  r.Feed(std::string(kMaxLine / 2, 'x'));
  r.Feed(std::string(kMaxLine, 'x'));
  r.Feed("xxx\nafter v=1i\nlast v=2i");
  EXPECT_EQ(acc->Metrics().size(), 1u);
  r.Finish();
  ASSERT_EQ(acc->Metrics().size(), 2u);
  EXPECT_EQ(acc->Metrics()[1].name, "last");
  EXPECT_EQ(log->All().size(), 2u);
}

// Bundles an input with the recorder and log it reports to. Start decodes the settings first and
// returns a decoding error as it is; parser and log are set before the input starts, since its
// readers may use them from then on.
struct Listener {
  SocketListener input;
  std::shared_ptr<Recorder> acc = std::make_shared<Recorder>();
  std::shared_ptr<Lines> log = std::make_shared<Lines>();

  Result<void> Start(const std::string& settings) {
    if (auto r = toml::Unmarshal(settings, input.Settings()); !r) return r;
    input.SetParser(Influx());
    input.SetLog(log);
    return input.Start(acc);
  }
};

// Returns a connected descriptor that the caller must close, or -1 when the connection fails. For
// AF_INET only the port of the address is used and the host is always loopback. A unix path must
// be shorter than sun_path, because the zeroed structure supplies the terminating null.
int Dial(int family, int type, const std::string& address) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (family == AF_UNIX) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  auto hp = pkg::netutil::SplitHostPort(address);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<in_port_t>(std::stoi(hp->port)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a
// peer that has closed into a failed assertion instead of a SIGPIPE that ends the test program.
// The assertion returns from this helper only; the calling test goes on.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// TCP: 1 MB of lines on one connection arrives whole; the default binds loopback; the connection
// limit holds; Stop frees the port, and a new start binds it again.
TEST(SocketListenerTest, TCP) {
  Listener l;
  // An input that was never started has no address, and asking for it must still work.
  EXPECT_EQ(SocketListener().BoundAddress(), "");
  ASSERT_TRUE(l.Start("service_address = \"tcp://127.0.0.1:0\"\nmax_connections = 2"));
  const std::string addr = l.input.BoundAddress();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;

  std::string mb;
  size_t lines = 0;
  // The timestamp and tags are the same on each line, so the later count also shows that equal
  // series and times are not merged.
  while (mb.size() < (1 << 20)) {
    mb += fmt::format("cpu,host=a usage={}.5,n={}i {}\n", lines, lines, 1700000000000000000LL);
    ++lines;
  }
  const int fd = Dial(AF_INET, SOCK_STREAM, addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, mb);
  ::close(fd);
  ASSERT_TRUE(l.acc->WaitFor(lines, 30s)) << l.acc->Metrics().size() << " of " << lines;
  EXPECT_EQ(l.acc->Metrics().size(), lines);
  EXPECT_LE(l.acc->LargestBatch(), kMaxBatch);

  // Two connections are allowed; a third is closed at once.
  const int a = Dial(AF_INET, SOCK_STREAM, addr), b = Dial(AF_INET, SOCK_STREAM, addr);
  // Waiting for a line from both connections proves that the listener has accepted them before the
  // third one dials. Without that wait the third could take one of the two places.
  SendAll(a, "x v=1i\n");
  SendAll(b, "x v=2i\n");
  ASSERT_TRUE(l.acc->WaitFor(lines + 2, 30s));
  const int c = Dial(AF_INET, SOCK_STREAM, addr);
  // The kernel completes the handshake before the listener accepts, so connecting succeeds even
  // over the limit. The refusal shows up as end of stream, a recv of 0.
  ASSERT_GE(c, 0);
  char byte;
  EXPECT_EQ(::recv(c, &byte, 1, 0), 0);
  ::close(a);
  ::close(b);
  ::close(c);

  l.input.Stop();
  EXPECT_LT(Dial(AF_INET, SOCK_STREAM, addr), 0);
  Listener again;
  ASSERT_TRUE(again.Start(fmt::format("service_address = \"tcp://{}\"", addr)));
  const int d = Dial(AF_INET, SOCK_STREAM, addr);
  SendAll(d, "y v=1i\n");
  ::close(d);
  EXPECT_TRUE(again.acc->WaitFor(1, 30s));
}

// UDP datagrams and both kinds of unix socket; a stale unix socket is replaced, a live one or a
// file that is no socket is left alone; the socket's mode is applied and it is removed at Stop.
TEST(SocketListenerTest, DatagramsAndUnixSockets) {
  Listener udp;
  ASSERT_TRUE(udp.Start("service_address = \"udp://127.0.0.1:0\""));
  // Connecting a UDP socket sends nothing and only fixes the peer. Both lines then travel in one
  // datagram, so this also checks that a datagram is split into lines.
  const int u = Dial(AF_INET, SOCK_DGRAM, udp.input.BoundAddress());
  SendAll(u, "d v=1i\nd v=2i\n");
  ::close(u);
  ASSERT_TRUE(udp.acc->WaitFor(2, 30s));

  testing::support::TempDir dir;
  const std::string path = dir.File("l.sock");
  {
    // A socket left by a listener that is gone.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(stale);
  }
  Listener un;
  ASSERT_TRUE(
      un.Start(fmt::format("service_address = \"unix://{}\"\nsocket_mode = \"0600\"", path)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first listener is still running here, so its path must be refused. The send that follows
  // shows that the failed start did not disturb the first listener or its file.
  Listener second;
  auto busy = second.Start(fmt::format("service_address = \"unix://{}\"", path));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Text().find("address already in use"), std::string::npos);
  const int s = Dial(AF_UNIX, SOCK_STREAM, path);
  ASSERT_GE(s, 0);
  SendAll(s, "u v=1i\n");
  ::close(s);
  ASSERT_TRUE(un.acc->WaitFor(1, 30s));
  un.input.Stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  const std::string gram = dir.File("g.sock");
  Listener ug;
  ASSERT_TRUE(ug.Start(fmt::format("service_address = \"unixgram://{}\"", gram)));
  const int g = Dial(AF_UNIX, SOCK_DGRAM, gram);
  ASSERT_GE(g, 0);
  SendAll(g, "g v=1i\n");
  ::close(g);
  ASSERT_TRUE(ug.acc->WaitFor(1, 30s));

  const std::string file = dir.Write("plain", "keep me");
  Listener onfile;
  EXPECT_FALSE(onfile.Start(fmt::format("service_address = \"unix://{}\"", file)));
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep me");

  // One address has an unknown scheme, the other has no scheme at all.
  for (const std::string bad : {"service_address = \"ftp://x\"", "service_address = \"8094\""}) {
    Listener l;
    EXPECT_FALSE(l.Start(bad)) << bad;
  }
}

// TLS on TCP with client certificates checked against the allowed authorities: a sender with a
// certificate of that authority gets its lines in, one of another authority does not.
TEST(SocketListenerTest, TLSWithClientCertificates) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  Listener l;
  ASSERT_TRUE(l.Start(
      fmt::format("service_address = \"tcp://127.0.0.1:0\"\ntls_cert = \"{}\"\ntls_key = \"{}\"\n"
                  "tls_allowed_cacerts = [\"{}\"]",
                  certs->server.cert, certs->server.key, certs->ca.cert)));
  // Runs socat as the TLS client. With verify=1 it also checks the listener's certificate against
  // the authority, so a successful send proves both directions.
  auto send = [&](const testing::certs::Pair& client, const std::string& line) {
    return testing::process::Run(
        {"socat", "-u", "STDIN",
         fmt::format("OPENSSL:{},cafile={},cert={},key={},verify=1", l.input.BoundAddress(),
                     certs->ca.cert, client.cert, client.key)},
        {.stdin_mode = testing::process::StdinMode::kData, .stdin_data = line}, 30s);
  };
  // Only the running of socat is asserted, not its exit status: in TLS 1.3 a client can finish its
  // side of the handshake before the server rejects its certificate. The proof is the final count,
  // where "tls" must be the only measurement.
  auto other = send(certs->other_client, "refused v=1i\n");
  ASSERT_TRUE(other) << other.error().Text();
  auto ok = send(certs->client, "tls v=1i\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 0) << ok->err;
  ASSERT_TRUE(l.acc->WaitFor(1, 30s));
  l.input.Stop();
  ASSERT_EQ(l.acc->Metrics().size(), 1u);
  EXPECT_EQ(l.acc->Metrics()[0].name, "tls");

  // The key belongs to another certificate, and this must fail at Start rather than at the first
  // connection.
  Listener bad;
  EXPECT_FALSE(bad.Start(
      fmt::format("service_address = \"tcp://127.0.0.1:0\"\ntls_cert = \"{}\"\ntls_key = \"{}\"",
                  certs->server.cert, certs->other_client.key)));
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::socket_listener
