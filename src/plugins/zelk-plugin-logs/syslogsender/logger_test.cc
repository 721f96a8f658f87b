#include "plugins/zelk-plugin-logs/syslogsender/logger.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/sync/select.h"
#include "pkg/sync/test_peer.h"
#include "testing/certs/certs.h"
#include "testing/process/process.h"

namespace zelk::plugins::logs::syslogsender {
namespace {

using namespace std::chrono_literals;
using testing::process::Process;

constexpr auto kDeadline = 20s;

int FreePort(int type, const char* ip = "127.0.0.1") {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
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
bool PollUntil(F&& cond, std::chrono::milliseconds limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a socket listens on the loopback port, read from /proc so that the probe takes no
// connection from a receiver that serves only one.
bool Listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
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
  const std::string remote = fmt::format(":{:04X} 08 ", port);
  while (std::getline(in, line)) {
    if (line.find(remote) != std::string::npos) return true;
  }
  return false;
}

// Receives the next error the sender offers, with a receiver already waiting when it returns
// (offers find no receiver otherwise and are dropped).
std::future<std::optional<Error>> NextError(const pkg::sync::Channel<Error>& ch) {
  auto f = std::async(std::launch::async, [ch] {
    std::optional<Error> out;
    pkg::sync::Select().Recv(ch, &out).After(kDeadline).Run();
    return out;
  });
  PollUntil([&] { return pkg::sync::internal::ChannelPeer<Error>::Receivers(ch) == 1; });
  return f;
}

// The sender's watcher threads alive in this process.
size_t Watchers() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
    std::string name;
    std::getline(comm, name);
    n += name == "syslog-watch";
  }
  closedir(d);
  return n;
}

// socat taking TCP connections on a loopback port and appending what arrives to a file. Without
// fork it serves one connection and ends when that connection does.
struct TcpReceiver {
  int port;
  std::string file;
  std::optional<Process> proc;

  void Start(bool fork = true) {
    std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port);
    if (fork) listen += ",fork";
    auto p = Process::Spawn({"socat", "-u", listen, fmt::format("OPEN:{},creat,append", file)});
    ASSERT_TRUE(p) << p.error().Text();
    proc.emplace(std::move(*p));
    ASSERT_TRUE(PollUntil([&] { return Listening(port); }));
  }
};

std::string TempDir() {
  char tmpl[] = "/tmp/syslogsender-XXXXXX";
  return mkdtemp(tmpl);
}

Result<std::shared_ptr<Logger>> Make(std::string host, int port, std::string protocol,
                                     std::optional<std::string> roots = std::nullopt,
                                     Params params = {.retry_pause = 100ms},
                                     std::chrono::nanoseconds write_timeout = 5s) {
  return Logger::NewLogger(host, port, protocol, std::move(roots), 5s, write_timeout,
                           pkg::log::Entry(), params);
}

TEST(SyslogSender, TcpFramesEachPacketWithOneLineFeed) {
  const std::string dir = TempDir();
  // The first attempt dials the name itself; an unknown protocol never gets a connection.
  {
    auto bad = Make("127.0.0.1", 9, "sctp");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "network protocol sctp not supported");
  }
  TcpReceiver rx{FreePort(SOCK_STREAM), dir + "/tcp.log", {}};
  rx.Start();
  auto lg = Make("127.0.0.1", rx.port, "tcp");
  ASSERT_TRUE(lg) << lg.error().Text();
  EXPECT_EQ((*lg)->url(), fmt::format("127.0.0.1:{}", rx.port));
  (*lg)->Start();
  for (const char* p : {"<13>1 first", "<13>1 second", ""}) {
    auto w = (*lg)->Write(p);
    ASSERT_TRUE(w) << w.error().Text();
  }
  const std::string want = "<13>1 first\n<13>1 second\n\n";
  EXPECT_TRUE(PollUntil([&] { return ReadFile(rx.file) == want; })) << ReadFile(rx.file);
  EXPECT_TRUE((*lg)->Close());
}

TEST(SyslogSender, Ipv6LiteralIsBracketed) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin6_port);
  auto lg = Make("::1", port, "tcp");
  ASSERT_TRUE(lg) << lg.error().Text();
  EXPECT_EQ((*lg)->url(), fmt::format("[::1]:{}", port));
  const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE((*lg)->Write("v6"));
  char buf[8] = {};
  ASSERT_EQ(::recv(peer, buf, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(buf, 3), "v6\n");
  EXPECT_TRUE((*lg)->Close());
  ::close(peer);
  ::close(fd);
}

TEST(SyslogSender, UdpSendsOneDatagramPerPacketWithoutLineFeed) {
  const int port = FreePort(SOCK_DGRAM);
  auto rx = Process::Spawn({"socat", "-u", fmt::format("UDP-RECV:{},bind=127.0.0.1", port), "-"});
  // socat joins datagrams on its output, so the boundaries are checked on a socket of our own
  // and the bytes through socat.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto lg = Make("127.0.0.1", ntohs(a.sin_port), "udp");
  ASSERT_TRUE(lg) << lg.error().Text();
  (*lg)->Start();
  ASSERT_TRUE((*lg)->Write("<13>1 one"));
  ASSERT_TRUE((*lg)->Write("<13>1 two"));
  for (const char* want : {"<13>1 one", "<13>1 two"}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), want);
  }
  EXPECT_TRUE((*lg)->Close());
  ::close(fd);

  ASSERT_TRUE(rx) << rx.error().Text();
  ASSERT_TRUE(PollUntil([&] {
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(fmt::format(":{:04X} 00000000:0000", port)) != std::string::npos) return true;
    }
    return false;
  }));
  auto to_socat = Make("127.0.0.1", port, "udp");
  ASSERT_TRUE(to_socat) << to_socat.error().Text();
  // socat writes the datagrams' bytes one after another: no line feed stands between packets,
  // and the last one, carrying its own, ends the line.
  for (const char* p : {"<13>1 one", "<13>1 two", "end\n"}) ASSERT_TRUE((*to_socat)->Write(p));
  EXPECT_EQ(rx->ReadLine(kDeadline), "<13>1 one<13>1 twoend");
  EXPECT_TRUE((*to_socat)->Close());
}

// A TLS listener of the test's own: serves one connection at a time with the given certificate
// and gathers the lines it receives.
class TlsReceiver {
 public:
  TlsReceiver(const testing::certs::Pair& leaf, const char* ip, long max_version = 0) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (max_version != 0) {
      SSL_CTX_set_min_proto_version(ctx_, max_version);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
      SSL_CTX_set_security_level(ctx_, 0);
    }
    SSL_CTX_use_certificate_chain_file(ctx_, leaf.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, leaf.key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string Received() {
    std::lock_guard l(mu_);
    return data_;
  }

 private:
  bool Ready(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (Ready(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        while (Ready(c)) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard l(mu_);
          data_.append(buf, n);
        }
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string data_;
  std::thread thread_;
};

TEST(SyslogSender, TlsVerifiesThePeerAgainstTheGivenRoots) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const std::string ca = ReadFile(certs->ca.cert);
  const std::string other_ca = ReadFile(certs->other_ca.cert);

  TlsReceiver rx(certs->server, "127.0.0.1");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto lg = Make(host, rx.port(), "tls", ca);
    ASSERT_TRUE(lg) << lg.error().Text();
    (*lg)->Start();
    const std::string line = fmt::format("<13>1 over tls to {}", host);
    ASSERT_TRUE((*lg)->Write(line));
    EXPECT_TRUE(PollUntil([&] { return rx.Received().find(line + "\n") != std::string::npos; }));
    EXPECT_TRUE((*lg)->Close());
  }

  struct Refusal {
    const char* name;
    const char* host;
    std::optional<std::string> roots;
  };
  TlsReceiver rx2(certs->server, "127.0.0.2");
  const std::vector<Refusal> refusals = {
      {"another CA", "127.0.0.1", other_ca},
      {"no root at all", "127.0.0.1", std::string()},
      {"system roots only", "127.0.0.1", std::nullopt},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto lg = Make(r.host, rx.port(), "tls", r.roots);
    ASSERT_FALSE(lg);
    EXPECT_NE(lg.error().Text().find("tls: failed to verify certificate"), std::string::npos)
        << lg.error().Text();
  }
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  auto wrong_host = Make("127.0.0.2", rx2.port(), "tls", ca);
  ASSERT_FALSE(wrong_host);
  EXPECT_NE(wrong_host.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << wrong_host.error().Text();
  EXPECT_FALSE(rx.Received().empty());
  EXPECT_TRUE(rx2.Received().empty());

  TlsReceiver old(certs->server, "127.0.0.1", TLS1_1_VERSION);
  auto refused = Make("127.0.0.1", old.port(), "tls", ca);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("tls: handshake"), std::string::npos)
      << refused.error().Text();
}

TEST(SyslogSender, ReconnectsAfterTheReceiverComesBack) {
  const std::string dir = TempDir();
  TcpReceiver rx{FreePort(SOCK_STREAM), dir + "/re.log", {}};
  rx.Start(/*fork=*/false);
  auto made = Make("127.0.0.1", rx.port, "tcp");
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<Logger> lg = *made;
  lg->Start();
  ASSERT_TRUE(lg->Write("before"));
  ASSERT_TRUE(PollUntil([&] { return ReadFile(rx.file) == "before\n"; }));
  rx.proc->Signal(SIGTERM);
  ASSERT_TRUE(rx.proc->Wait(10s));
  ASSERT_FALSE(Listening(rx.port));
  ASSERT_TRUE(PollUntil([&] { return !PeerDropUnseen(rx.port); }));

  // The watcher sees the drop, so the write dials, is refused, offers the error and retries
  // after its pause until the receiver is back.
  auto next = NextError(lg->ErrorsChan());
  auto writer = std::async(std::launch::async, [&] { return lg->Write("after"); });
  struct Closer {
    std::shared_ptr<Logger> lg;
    ~Closer() {
      if (lg) (void)lg->Close();
    }
  } closer{lg};
  std::optional<Error> offered = next.get();
  ASSERT_TRUE(offered);
  EXPECT_NE(offered->Text().find("connection refused"), std::string::npos) << offered->Text();
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  rx.Start(/*fork=*/false);
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  auto w = writer.get();
  EXPECT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(PollUntil([&] { return ReadFile(rx.file) == "before\nafter\n"; }))
      << ReadFile(rx.file);
  EXPECT_TRUE(lg->Close());
}

TEST(SyslogSender, CloseEndsEveryWaitAndLeavesNoThread) {
  const std::string dir = TempDir();
  struct Case {
    const char* name;
    bool receiver_down;  // dial and pause, else a write into a peer that never reads
    bool by_context;     // the caller gives up instead of Close
    bool dial_hangs;     // the peer's accept queue is full, so the redial waits for its answer
  };
  for (const Case& c :
       {Case{"pause", true, false, false}, Case{"write", false, false, false},
        Case{"dial", false, false, true}, Case{"pause, caller gives up", true, true, false},
        Case{"write, caller gives up", false, true, false},
        Case{"dial, caller gives up", false, true, true}}) {
    SCOPED_TRACE(c.name);
    // A peer that takes the connection and never reads from it.
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, c.dial_hangs ? 0 : 4), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int filler = -1;
    auto made =
        Make("127.0.0.1", ntohs(a.sin_port), "tcp", std::nullopt,
             {.retry_pause = std::chrono::hours(1), .drain_timeout = 100ms}, std::chrono::hours(1));
    ASSERT_TRUE(made) << made.error().Text();
    std::shared_ptr<Logger> lg = *made;
    lg->Start();
    EXPECT_TRUE(PollUntil([] { return Watchers() == 1; })) << Watchers();
    const int peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
    const std::string big(c.receiver_down ? 0 : 64 << 20, 'x');
    std::future<Result<void>> writer;
    // A failed assertion must not leave the writer waiting for an hour.
    struct Closer {
      std::shared_ptr<Logger> lg;
      ~Closer() {
        if (lg) (void)lg->Close();
      }
    } closer{lg};
    if (c.receiver_down) {
      ::close(peer);
      ::close(lfd);
      ASSERT_TRUE(PollUntil([&] { return !PeerDropUnseen(ntohs(a.sin_port)); }));
      // Once the watcher has seen the drop, the write dials, is refused and pauses for an hour.
      auto next = NextError(lg->ErrorsChan());
      writer = std::async(std::launch::async, [&, ctx = ctx] { return lg->Write("x", ctx); });
      ASSERT_TRUE(next.get());
    } else if (c.dial_hangs) {
      // The one place of the accept queue goes to a connection nobody accepts; the sender's
      // connection is dropped, and its redial gets no answer.
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(peer);
      ASSERT_TRUE(PollUntil([&] { return !PeerDropUnseen(ntohs(a.sin_port)); }));
      writer = std::async(std::launch::async, [&, ctx = ctx] { return lg->Write("x", ctx); });
      EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
    } else {
      writer = std::async(std::launch::async, [&, ctx = ctx] { return lg->Write(big, ctx); });
      EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
    }
    if (c.by_context) {
      cancel();
    } else {
      EXPECT_TRUE(lg->Close());
    }
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    auto w = writer.get();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(),
              c.by_context ? "context canceled" : "syslog sender has been closed");
    if (!c.by_context) {
      pkg::sync::RecvStatus st;
      lg->ErrorsChan().TryRecv(&st);
      EXPECT_EQ(st, pkg::sync::RecvStatus::kClosed);
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_FALSE(lg->Write("late"));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    closer.lg.reset();
    lg.reset();
    if (c.dial_hangs) {
      ::close(filler);
      ::close(lfd);
    } else if (!c.receiver_down) {
      ::close(peer);
      ::close(lfd);
    }
  }
  EXPECT_TRUE(PollUntil([&] { return Watchers() == 0; })) << Watchers() << " watchers left";
}

// A receiver that takes the connection but does not read: once the socket's buffers are full the
// queue fills and Send waits; once it reads, every packet arrives once and in order, many packets
// a write.
TEST(SyslogSender, AReceiverThatDoesNotReadHoldsSendsBackAtTheQueuesBound) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  constexpr size_t kBound = 50;
  auto made = Make("127.0.0.1", ntohs(a.sin_port), "tcp", std::nullopt,
                   {.retry_pause = 100ms, .queue_lines = kBound, .queue_bytes = size_t{1} << 20},
                   std::chrono::hours(1));
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<Logger> lg = *made;
  lg->Start();

  constexpr int kCalls = 2000;
  constexpr int kPerCall = 10;
  const std::string padding(1000, 'x');
  std::atomic<int> calls{0};
  std::jthread feeder([&] {
    for (int c = 0; c < kCalls; ++c) {
      std::vector<std::string> packets;
      for (int i = 0; i < kPerCall; ++i) {
        packets.push_back(fmt::format("p {} {}", c * kPerCall + i, padding));
      }
      EXPECT_EQ(lg->Send(std::move(packets)), 0u);
      ++calls;
    }
  });
  // Held: the queue full and no Send returning for half a second, once the socket's buffers
  // are full (before that the queue may fill for a moment while the sending thread writes).
  int stalled = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(PollUntil([&] {
    const int now = calls.load();
    if (now != stalled || lg->Queued() < kBound) {
      stalled = now;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since >= 500ms;
  }));
  EXPECT_LT(stalled, kCalls);
  EXPECT_LE(lg->Queued(), kBound + kPerCall);

  const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  std::vector<char> buf(1 << 16);
  size_t lines = 0;
  while (lines < static_cast<size_t>(kCalls * kPerCall)) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got.append(buf.data(), static_cast<size_t>(n));
    lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  feeder.join();
  std::istringstream in(got);
  std::string line;
  int next = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line, fmt::format("p {} {}", next, padding)) << "after " << next;
    ++next;
  }
  EXPECT_EQ(next, kCalls * kPerCall);
  const auto writes = lg->Writes();
  EXPECT_EQ(writes.packets, static_cast<uint64_t>(kCalls * kPerCall));
  EXPECT_LT(writes.calls, writes.packets / 2);
  EXPECT_TRUE(lg->Close());
  ::close(fd);
  ::close(lfd);
}

TEST(SyslogSender, CloseOfANeverStartedSenderSucceeds) {
  const std::string dir = TempDir();
  TcpReceiver rx{FreePort(SOCK_STREAM), dir + "/ns.log", {}};
  rx.Start();
  auto lg = Make("127.0.0.1", rx.port, "tcp");
  ASSERT_TRUE(lg) << lg.error().Text();
  EXPECT_TRUE((*lg)->Close());
  EXPECT_TRUE((*lg)->Close());
}

TEST(SyslogSender, UnreachableAtFirstFailsTheBuild) {
  auto lg = Make("127.0.0.1", FreePort(SOCK_STREAM), "tcp");
  ASSERT_FALSE(lg);
  EXPECT_NE(lg.error().Text().find("connect: connection refused"), std::string::npos)
      << lg.error().Text();
}

}  // namespace
}  // namespace zelk::plugins::logs::syslogsender

namespace zelk::plugins::logs::syslogsender {
namespace {

// A peer that takes connections and never reads: the write deadline ends each try, the error is
// offered, and the sender reconnects and tries again until it is closed.
TEST(SyslogSender, WriteDeadlineEndsATryAndTheSenderTriesAgain) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto made =
      Make("127.0.0.1", ntohs(a.sin_port), "tcp", std::nullopt, {.retry_pause = 50ms}, 200ms);
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<Logger> lg = *made;
  lg->Start();
  const std::string big(64 << 20, 'x');
  auto first = NextError(lg->ErrorsChan());
  auto writer = std::async(std::launch::async, [&] { return lg->Write(big); });
  struct Closer {
    std::shared_ptr<Logger> lg;
    ~Closer() { (void)lg->Close(); }
  } closer{lg};
  std::optional<Error> offered = first.get();
  ASSERT_TRUE(offered);
  EXPECT_NE(offered->Text().find(": i/o timeout"), std::string::npos) << offered->Text();
  EXPECT_EQ(offered->Text().rfind("write tcp 127.0.0.1:", 0), 0u) << offered->Text();
  // A second try on a new connection times out the same way.
  ASSERT_TRUE(NextError(lg->ErrorsChan()).get());
  EXPECT_TRUE(lg->Close());
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  ::close(lfd);
}

}  // namespace
}  // namespace zelk::plugins::logs::syslogsender
