/*
 * Tests the statistics client at three levels: the bytes each protocol reader sends and accepts,
 * the value parser alone, and mcClient as a whole. RecordingPeer plays a server with a canned
 * reply, which makes odd replies and silence repeatable; RealMemcached starts a real server and
 * skips its tests where the program is not installed. Requested takes metrics from the statistics
 * catalogue by their short names, and ByName turns the resulting trees back into such names, so
 * most client tests run from the one to the other.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/client/proto.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/metrics/metrics.h"
#include "testing/memcached/memcached.h"
#include "testing/support/eventually.h"

namespace zelk::plugins::memcache::client {
namespace {

using namespace std::chrono_literals;

// A loopback peer that records what each connection sends and answers its first bytes with a
// canned reply; then it closes the connection, or keeps it open and silent.
class RecordingPeer {
 public:
  RecordingPeer(std::string reply, bool close_after)
      : reply_(std::move(reply)), close_(close_after) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the system chose a free port and getsockname wrote it
    // back.
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the other members are set. A client that
    // connects before the first accept waits in the backlog.
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~RecordingPeer() {
    // The thread has to be gone before the listening socket is closed, as it polls that descriptor
    // until it ends.
    thread_.request_stop();
    thread_.join();
    ::close(listen_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Received() const {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  // Serves one connection at a time and reads from each only once, so what is recorded is the
  // first piece a client sent.
  void Serve(std::stop_token st) {
    std::vector<int> open;
    while (!st.stop_requested()) {
      pollfd p{.fd = listen_, .events = POLLIN, .revents = 0};
      // The short wait lets the loop notice a stop request within about 20 ms when nobody
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{.fd = c, .events = POLLIN, .revents = 0};
      // The reply goes out even if the client sends nothing within 5 s, or closes.
      if (::poll(&q, 1, 5000) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) {
          // Received reads the same string from the test's thread.
          std::lock_guard l(mu_);
          received_.append(buf, static_cast<size_t>(n));
        }
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // Closing lets the client see the end of the stream; keeping the connection makes it run
      // into its read timeout.
      if (close_) {
        ::close(c);
      } else {
        open.push_back(c);
      }
    }
    for (int c : open) ::close(c);
  }

  std::string reply_;
  bool close_;
  int listen_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string received_;
  std::jthread thread_;
};

// Takes the requested metrics from the catalogue, so they have the namespaces the client will
// match. A name is given without its first two elements, memcached and the endpoint. One the
// catalogue lacks adds nothing and raises no failure here.
std::vector<plugin::Metric> Requested(const std::vector<std::vector<std::string>>& stats) {
  std::vector<plugin::Metric> out;
  auto types = metrics::StatisticsTree().GetZelkMetrics({"memcached", "*"}, false);
  for (const auto& want : stats) {
    for (const auto& t : *types) {
      const auto s = t.Namespace.Strings();
      if (std::vector<std::string>(s.begin() + 2, s.end()) == want) out.push_back(t);
    }
  }
  return out;
}

// name (path after memcached/<address>) -> metric, for every metric of every tree.
std::map<std::string, plugin::Metric> ByName(std::vector<metrictree::MetricTree>& trees) {
  // Should two trees hold the same name, the later one wins.
  std::map<std::string, plugin::Metric> out;
  for (auto& t : trees) {
    auto metrics = t.GetZelkMetrics({"memcached", "*"}, true);
    for (auto& m : *metrics) {
      auto s = m.Namespace.Strings();
      std::string name;
      // Elements 0 and 1 are memcached and the address; the rest is joined, for example to
      // settings/maxconns.
      for (size_t i = 2; i < s.size(); ++i) name += (i > 2 ? "/" : "") + s[i];
      out[name] = m;
    }
  }
  return out;
}

TEST(McWire, RequestsOnTheWire) {
  struct Case {
    std::string proto, group, want;
  };
  const std::vector<Case> cases = {
      {"text", "", "stats\r\n"},
      {"text", "slabs", "stats slabs\r\n"},
      {"binary", "settings",
       std::string("\x80\x10\x00\x08\x00\x00\x00\x00\x00\x00\x00\x08", 12) + std::string(12, '\0') +
           "settings"},
      {"binary", "", std::string("\x80\x10", 2) + std::string(22, '\0')},
  };
  for (const auto& c : cases) {
    // Both replies make the first read fail, the text one as an empty listing and the binary one
    // by its magic byte, so the test sees the request alone.
    RecordingPeer peer(c.proto == "text" ? "END\r\n" : std::string(24, '\0'), true);
    auto conn = DialTCP(peer.address(), 3s);
    ASSERT_TRUE(conn) << conn.error().Text();
    std::unique_ptr<McClientProto> p;
    if (c.proto == "text") {
      p = newMcClientProtoText(**conn, c.group);
    } else {
      p = std::make_unique<mcClientProtoBinary>(**conn, c.group);
    }
    auto s = p->GetNext();
    EXPECT_FALSE(s);
    // The peer records on its own thread, so the test waits for the expected length before it
    // compares the bytes.
    EXPECT_TRUE(
        testing::support::Eventually([&] { return peer.Received().size() >= c.want.size(); }, 10s));
    EXPECT_EQ(peer.Received(), c.want) << c.proto << " " << c.group;
  }
}

// Composes one binary reply: a header of 24 bytes, lengths with the high byte first, then key and
// value. `extras` only sets the length field; no such bytes are added. An explicit `body` makes
// the header contradict the contents.
std::string BinaryResponse(uint8_t magic, std::string key, std::string value, uint8_t extras = 0,
                           uint32_t body = 0xffffffff) {
  // 0xffffffff stands for "work it out": key "a:b" and value "7" give 4.
  if (body == 0xffffffff) body = static_cast<uint32_t>(key.size() + value.size() + extras);
  std::string r;
  r.push_back(static_cast<char>(magic));
  r.push_back(0x10);
  r.push_back(static_cast<char>(key.size() >> 8));
  r.push_back(static_cast<char>(key.size() & 0xff));
  r.push_back(static_cast<char>(extras));
  r += std::string(3, '\0');  // data type, status
  for (int i = 3; i >= 0; --i) r.push_back(static_cast<char>((body >> (8 * i)) & 0xff));
  r += std::string(12, '\0');  // opaque, CAS
  return r + key + value;
}

TEST(McWire, RepliesIntoStatistics) {
  struct Case {
    std::string name, proto, reply;
    std::vector<Statistic> want;
    std::string error;  // of the read after them; "EOF" for the end of the listing
  };
  // In text, a name is split at its colons and the value ends at the next blank, so "1 2" gives
  // "1". The binary listing ends with a reply whose key and value are empty. The body case
  // declares 4 + 2 bytes in a body of 3; the cut case ends after the header and 2 of the 4 key
  // bytes.
  const std::vector<Case> cases = {
      {"text",
       "text",
       "STAT a:b 7\r\nSTAT v 1 2\r\nEND\r\n",
       {{{"a", "b"}, "7"}, {{"v"}, "1"}},
       "EOF"},
      {"text, END inside a line is a value",
       "text",
       "STAT x ENDING\r\nEND\r\n",
       {{{"x"}, "ENDING"}},
       "EOF"},
      {"text, a short line is an empty statistic", "text", "ERROR\r\nEND\r\n", {{}}, "EOF"},
      {"text, a closed connection ends the listing", "text", "STAT a 1\r\n", {{{"a"}, "1"}}, "EOF"},
      {"binary",
       "binary",
       BinaryResponse(0x81, "a:b", "7") + BinaryResponse(0x81, "", ""),
       {{{"a", "b"}, "7"}},
       "EOF"},
      {"binary, wrong magic",
       "binary",
       BinaryResponse(0x80, "a", "1"),
       {},
       "invalid magicValue [0x80] for stat response"},
      {"binary, key and extras beyond the body",
       "binary",
       BinaryResponse(0x81, "abcd", "", 2, 3),
       {},
       "invalid body length for stat response"},
      {"binary, cut inside a field",
       "binary",
       BinaryResponse(0x81, "abcd", "1").substr(0, 26),
       {},
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPeer peer(c.reply, true);
    auto conn = DialTCP(peer.address(), 3s);
    ASSERT_TRUE(conn) << conn.error().Text();
    std::unique_ptr<McClientProto> p;
    if (c.proto == "text") {
      p = newMcClientProtoText(**conn, "");
    } else {
      p = std::make_unique<mcClientProtoBinary>(**conn, "");
    }
    // A failed read stops the test here, as the statistic behind it could not be looked at.
    for (const auto& w : c.want) {
      auto s = p->GetNext();
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->keys, w.keys);
      EXPECT_EQ(s->value, w.value);
    }
    // One read beyond the expected statistics has to fail, which also shows that none was left
    // over.
    auto end = p->GetNext();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Text(), c.error);
  }
}

TEST(McValueParser, ReadsNumbersAndTruthValues) {
  mcValueParser p;
  EXPECT_EQ(*p.Parse("12"), plugin::Data(uint64_t{12}));
  EXPECT_EQ(*p.Parse("-3"), plugin::Data(int64_t{-3}));
  // A plus makes the number signed, where plain "12" above is unsigned.
  EXPECT_EQ(*p.Parse("+5"), plugin::Data(int64_t{5}));
  EXPECT_EQ(*p.Parse("0.25"), plugin::Data(0.25));
  EXPECT_EQ(*p.Parse("1.6"), plugin::Data(1.6));
  // "1" is also a spelling of true, but the integer is tried first.
  EXPECT_EQ(*p.Parse("1"), plugin::Data(uint64_t{1}));
  EXPECT_EQ(*p.Parse("true"), plugin::Data(true));
  EXPECT_EQ(*p.Parse("F"), plugin::Data(false));
  // The largest unsigned 64-bit value; read as signed it would not fit.
  EXPECT_EQ(*p.Parse("18446744073709551615"), plugin::Data(uint64_t{18446744073709551615ull}));
  // " 1" fails because leading blanks are not skipped, "1.6.9" because text is left after the
  // number.
  for (const char* bad : {"1.6.9", "yes", "off", "", " 1", "tcp:127.0.0.1:1"}) {
    auto r = p.Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string("not supported conversion type, s=") + bad);
  }
}

TEST(McClient, ValuesTypedAndTextsAsTags) {
  RecordingPeer peer(
      "STAT pid 12\r\nSTAT time -3\r\nSTAT rusage_user 0.25\r\nSTAT version 1.6.9\r\n"
      "STAT unlisted 4\r\nEND\r\n",
      true);
  // pid, time and rusage_user cover the three number types. version is requested too but is no
  // number, and unlisted is sent without being requested, so three metrics remain of five
  // statistics.
  mcClient c(peer.address(), "text", std::make_shared<mcValueParser>(),
             Requested({{"pid"}, {"time"}, {"rusage_user"}, {"version"}}));
  auto [trees, err] = c.All();
  ASSERT_FALSE(err) << err->Text();
  auto m = ByName(trees);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["pid"].Data, plugin::Data(uint64_t{12}));
  EXPECT_EQ(m["time"].Data, plugin::Data(int64_t{-3}));
  EXPECT_EQ(m["rusage_user"].Data, plugin::Data(0.25));
  EXPECT_EQ(m["pid"].Tags.at("version"), "1.6.9");
  EXPECT_EQ(m["pid"].Namespace[1].Value, peer.address());
  // The element holds the server's address as its value and keeps the name it has in the
  // catalogue.
  EXPECT_EQ(m["pid"].Namespace[1].Name, "endpoint");
}

TEST(McClient, RequestsWithoutStatisticsReadNothingExtra) {
  // Nothing requested and a namespace of the root alone admit no statistic.
  std::vector<plugin::Metric> root(1);
  // The constructor skips such a namespace; were it added, the template's root would admit every
  // statistic.
  root[0].Namespace = plugin::NewNamespace({"memcached"});
  for (const auto& requested : {std::vector<plugin::Metric>{}, root}) {
    RecordingPeer peer("STAT pid 12\r\nEND\r\n", true);
    mcClient c(peer.address(), "text", std::make_shared<mcValueParser>(), requested);
    auto [trees, err] = c.All();
    ASSERT_FALSE(err);
    // The general group is read in any case and gives one tree, which stays empty.
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_TRUE(ByName(trees).empty());
  }
}

// The protocol is checked only after the connection is made, so a listening peer is needed to
// reach that error.
TEST(McClient, UnknownProtocolFailsEveryGroup) {
  RecordingPeer peer("", true);
  mcClient c(peer.address(), "udp", std::make_shared<mcValueParser>(),
             Requested({{"pid"}, {"settings", "maxbytes"}}));
  auto [trees, err] = c.All();
  EXPECT_TRUE(trees.empty());
  ASSERT_TRUE(err);
  // Two groups were due, general and settings, and each adds its own error.
  EXPECT_EQ(err->Text(), "[unknown protocol udp unknown protocol udp]");
}

TEST(McClient, SilentServerEndsTheGroupWithTheReadingsSoFar) {
  // Captured before the client runs, because the log is the one place where the timeout shows.
  auto sink = pkg::log::CaptureForTest();
  RecordingPeer peer("STAT pid 12\r\n", false);  // then silence, connection kept open
  mcClient c(peer.address(), "text", std::make_shared<mcValueParser>(), Requested({{"pid"}}));
  auto [trees, err] = c.All();
  // A timeout in the middle of a listing is no error of All; the pid read before it is kept.
  ASSERT_FALSE(err);
  auto m = ByName(trees);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["pid"].Data, plugin::Data(uint64_t{12}));
  auto logged = sink->WithMessage("Error getting statistics");
  // Exactly one entry, as only the general group was read.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(pkg::value::Sprint(logged[0].fields.at("error")).find("i/o timeout"),
            std::string::npos);
}

// The groups and protocols against a real memcached.
class RealMemcached : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!testing::memcached::Memcached::Program()) GTEST_SKIP() << "memcached is not installed";
    auto mc = testing::memcached::Memcached::Start();
    ASSERT_TRUE(mc) << mc.error().Text();
    mc_ = std::make_unique<testing::memcached::Memcached>(std::move(*mc));
  }
  // Each call makes a client of its own and so a new connection. `groups` receives the number of
  // trees, which shows which groups were read even if they gave no requested metric.
  std::map<std::string, plugin::Metric> Collect(const std::string& proto,
                                                const std::vector<plugin::Metric>& requested,
                                                size_t* groups = nullptr) {
    mcClient c(mc_->address(), proto, std::make_shared<mcValueParser>(), requested);
    auto [trees, err] = c.All();
    EXPECT_FALSE(err) << err->Text();
    if (groups) *groups = trees.size();
    return ByName(trees);
  }
  // SetUp runs before each test, so every test has a server of its own.
  std::unique_ptr<testing::memcached::Memcached> mc_;
};

TEST_F(RealMemcached, GroupsReadOnlyWhenRequestedInBothProtocols) {
  for (const std::string proto : {"text", "binary"}) {
    SCOPED_TRACE(proto);
    size_t groups = 0;
    auto general = Collect(proto, Requested({{"pid"}, {"uptime"}}), &groups);
    // One tree means that the general group alone was read.
    EXPECT_EQ(groups, 1u);
    ASSERT_EQ(general.size(), 2u);
    // The tag is there although version was not requested.
    EXPECT_NE(general["pid"].Tags.at("version").find('.'), std::string::npos);
    EXPECT_TRUE(general["pid"].Data.If<uint64_t>());

    // The rest marker under the endpoint admits every general statistic and no other group.
    auto rest = Collect(proto, Requested({{"#"}}), &groups);
    EXPECT_EQ(groups, 1u);
    EXPECT_GT(rest.size(), 30u);
    // The marker admits version as well, but its text is no number and so never reaches the tree.
    EXPECT_FALSE(rest.contains("version"));  // a tag, not a metric
    for (const auto& [name, m] : rest) EXPECT_EQ(name.find('/'), std::string::npos) << name;

    auto settings =
        Collect(proto, Requested({{"settings", "maxconns"}, {"settings", "#"}}), &groups);
    // The general group counts as well, though none of its statistics was requested; that is why
    // pid must be missing below.
    EXPECT_EQ(groups, 2u);
    // 1024 is memcached's default limit.
    EXPECT_EQ(settings["settings/maxconns"].Data, plugin::Data(uint64_t{1024}));
    EXPECT_TRUE(settings.contains("settings/tcpport"));
    EXPECT_FALSE(settings.contains("pid"));
  }
}

TEST_F(RealMemcached, ItemsSlabsAndConnections) {
  // Store an item so that slab and item classes exist.
  {
    auto conn = DialTCP(mc_->address(), 3s);
    ASSERT_TRUE(conn);
    // The 5 announces the length of "hello" and has to change with it.
    ASSERT_TRUE((*conn)->Write("set k 0 0 5\r\nhello\r\n"));
    BufferedReader r(**conn, 64);
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    // Waiting for the answer makes sure the item is stored before the statistics are read.
    EXPECT_EQ(*r.ReadLine(), "STORED\r\n");
  }
  size_t groups = 0;
  auto m = Collect("text",
                   Requested({{"items", "*", "#"}, {"slabs", "*", "#"}, {"connection", "*", "#"}}),
                   &groups);
  EXPECT_EQ(groups, 4u);  // general, items, slabs, connections
  // Connection numbers are not known beforehand, so the loop only notes that each kind of metric
  // turned up.
  bool item = false, slab = false, conn_addr = false;
  for (const auto& [name, metric] : m) {
    if (name.starts_with("items/")) item = true;
    if (name.starts_with("slabs/")) slab = true;
    if (name.starts_with("connection/")) {
      // Elements 0 to 2 are memcached, the address and connection, so 3 is the number of the
      // connection.
      EXPECT_EQ(metric.Namespace[3].Name, "fd");
      if (metric.Tags.contains("addr")) {
        conn_addr = true;
        EXPECT_TRUE(metric.Tags.at("addr").starts_with("tcp:127.0.0.1:")) << metric.Tags.at("addr");
      }
    }
  }
  EXPECT_TRUE(item);
  EXPECT_TRUE(slab);
  EXPECT_TRUE(conn_addr);
  // An item this short falls into the smallest class, 1, so the full name can be given.
  ASSERT_TRUE(m.contains("items/1/number"));
  EXPECT_EQ(m["items/1/number"].Namespace[3].Name, "slabclass");
}

TEST_F(RealMemcached, StoppedServerTimesOutThenRecovers) {
  auto sink = pkg::log::CaptureForTest();
  const auto requested = Requested({{"pid"}, {"uptime"}});
  // A stopped process still has its connections completed by the kernel, so dialling works and
  // only the reading waits.
  mc_->Signal(SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  auto stopped = Collect("text", requested);
  // The read limit is 3 s; the bound lies a little lower to allow for imprecise timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  // Collect also checks that All reports no error, so a silent server shows only as missing
  // metrics and a log entry.
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(sink->Contains("Error getting statistics"));
  mc_->Signal(SIGCONT);
  // A new client needs nothing reset after the timeout of the one before.
  EXPECT_EQ(Collect("text", requested).size(), 2u);
  ASSERT_TRUE(mc_->Restart());
  // After the restart the other protocol is used, on a connection to the new process.
  EXPECT_EQ(Collect("binary", requested).size(), 2u);
}

}  // namespace
}  // namespace zelk::plugins::memcache::client
