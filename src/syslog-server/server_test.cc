#include "syslog-server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/netutil/netutil.h"
#include "testing/certs/certs.h"

namespace zelk::syslog_server {
namespace {

using namespace std::chrono_literals;

constexpr char kCutMessage[] =
    "Syslog message longer than the frame limit was cut; the rest of it is dropped";

// Keeps every message it is handed.
class Collect : public Handler {
 public:
  void Handle(LogParts parts, int64_t /*length*/, std::optional<Error> /*err*/) override {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(parts));
    cv_.notify_all();
  }
  // Waits until at least `n` messages arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<LogParts> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogParts> got_;
};

std::string Text(const LogParts& p, std::string_view key) {
  const auto* v = p.Find(key);
  if (v == nullptr) return "<missing>";
  const auto* s = std::get_if<std::string>(v);
  return s ? *s : "<not text>";
}

sockaddr_in Loopback(const std::string& address) {
  auto hp = pkg::netutil::SplitHostPort(address);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  inet_pton(AF_INET, hp->host.c_str(), &a.sin_addr);
  return a;
}

int Dial(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// True when the peer closed the connection within the limit.
bool ClosedByPeer(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

struct Running {
  std::shared_ptr<Collect> got = std::make_shared<Collect>();
  std::unique_ptr<Server> server = std::make_unique<Server>();
  explicit Running(const Format& f) {
    server->SetFormat(&f);
    server->SetHandler(got);
  }
};

TEST(ServerTest, BootNeedsAFormatAndAHandler) {
  Server no_format;
  no_format.SetHandler(std::make_shared<Collect>());
  ASSERT_TRUE(no_format.ListenTCP("127.0.0.1:0"));
  auto r = no_format.Boot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "please set a valid format");

  Server no_handler;
  no_handler.SetFormat(&RFC5424());
  ASSERT_TRUE(no_handler.ListenTCP("127.0.0.1:0"));
  r = no_handler.Boot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "please set a valid handler");
  // Nothing was started: a client is not served, and Wait has nothing to wait for.
  const int fd = Dial(no_handler.ListenerAddress());
  ASSERT_GE(fd, 0);
  SendAll(fd, "<13>1 - - - - - - x\n");
  EXPECT_FALSE(ClosedByPeer(fd, 200ms));
  close(fd);
  no_handler.Kill();
  no_handler.Wait();
}

TEST(ServerTest, ABootAfterKillStartsNothingAndFreesTheSockets) {
  Server s;
  s.SetFormat(&RFC5424());
  s.SetHandler(std::make_shared<Collect>());
  ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(s.ListenUDP("127.0.0.1:0"));
  const std::string tcp = s.ListenerAddress();
  const std::string udp = s.DatagramAddress();
  ASSERT_TRUE(s.Kill());
  ASSERT_TRUE(s.Boot());
  s.Wait();
  Server again;
  EXPECT_TRUE(again.ListenTCP(tcp)) << tcp;
  EXPECT_TRUE(again.ListenUDP(udp)) << udp;
}

TEST(ServerTest, DatagramsAreTrimmedAndCarryTheirSender) {
  Running r(RFC3164());
  ASSERT_TRUE(r.server->ListenUDP("127.0.0.1:0"));
  ASSERT_TRUE(r.server->Boot());
  const std::string addr = r.server->DatagramAddress();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = Loopback("127.0.0.1:0");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to = Loopback(addr);
  for (std::string_view d : {std::string_view("<34>Oct 11 22:14:15 mymachine su: failed\r\n"),
                             std::string_view("\n"), std::string_view("<13>Oct 11 22:14:15 x")}) {
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  ASSERT_TRUE(r.got->WaitFor(3));
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  const std::string client = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  auto got = r.got->Got();
  EXPECT_EQ(Text(got[0], "raw_line"), "<34>Oct 11 22:14:15 mymachine su: failed");
  EXPECT_EQ(Text(got[0], "hostname"), "mymachine");
  EXPECT_EQ(Text(got[0], "client"), client);
  EXPECT_EQ(Text(got[0], "tls_peer"), "");
  // Only a line feed: an empty message, still handed over.
  EXPECT_EQ(Text(got[1], "raw_line"), "");
  EXPECT_EQ(Text(got[1], "hostname"), "127.0.0.1");
  close(fd);
  r.server->Kill();
  r.server->Wait();
}

TEST(ServerTest, Rfc5424KeepsAnEmptyHostName) {
  Running r(RFC5424());
  ASSERT_TRUE(r.server->ListenUDP("127.0.0.1:0"));
  ASSERT_TRUE(r.server->Boot());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Loopback(r.server->DatagramAddress());
  const std::string d = "<13>1 x";  // fails to parse: the parts are zero values
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(r.got->WaitFor(1));
  EXPECT_EQ(Text(r.got->Got()[0], "hostname"), "");
  EXPECT_EQ(Text(r.got->Got()[0], "raw_line"), d);
  EXPECT_TRUE(r.server->GetLastError().has_value());
  close(fd);
}

TEST(ServerTest, ALongStreamFrameIsCutLoggedOnceAndTheConnectionReadOn) {
  auto sink = pkg::log::CaptureForTest();
  Running r(RFC3164());
  ASSERT_TRUE(r.server->ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(r.server->Boot());
  const std::string addr = r.server->ListenerAddress();

  // 65535 bytes and the line feed fit in the reader's 65536 bytes.
  int fd = Dial(addr);
  ASSERT_GE(fd, 0);
  SendAll(fd, std::string(65535, 'a') + "\n<13>after\n");
  ASSERT_TRUE(r.got->WaitFor(2));
  EXPECT_EQ(Text(r.got->Got()[0], "raw_line").size(), 65535u);
  EXPECT_EQ(Text(r.got->Got()[1], "raw_line"), "<13>after");
  close(fd);
  EXPECT_TRUE(sink->WithMessage(kCutMessage).empty());

  // Longer ones are cut at the buffer; the lines after them arrive on the same connection.
  fd = Dial(addr);
  ASSERT_GE(fd, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  std::thread writer([&] {
    SendAll(fd, std::string(70000, 'b') + "\n<13>kept\n" + std::string(1 << 20, 'c') +
                    "\n<13>kept too\n");
  });
  ASSERT_TRUE(r.got->WaitFor(6));
  writer.join();
  auto got = r.got->Got();
  EXPECT_EQ(Text(got[2], "raw_line"), std::string(65536, 'b'));
  EXPECT_EQ(Text(got[3], "raw_line"), "<13>kept");
  EXPECT_EQ(Text(got[4], "raw_line"), std::string(65536, 'c'));
  EXPECT_EQ(Text(got[5], "raw_line"), "<13>kept too");
  EXPECT_FALSE(ClosedByPeer(fd, 100ms));
  close(fd);
  // One warning for the connection, naming the sender.
  auto cut = sink->WithMessage(kCutMessage);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(cut[0].fields.at("client").AsString(),
            "127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
}

// Idle clients past the limit are closed at once and counted; the flood is logged once, and once
// more when there is room again.
TEST(ServerTest, ConnectionsPastTheLimitAreClosedCountedAndLoggedOncePerBurst) {
  auto sink = pkg::log::CaptureForTest();
  Running r(RFC5424());
  r.server->SetMaxConnections(3);
  ASSERT_TRUE(r.server->ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(r.server->Boot());
  const std::string addr = r.server->ListenerAddress();
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Dial(addr));
    ASSERT_GE(held.back(), 0);
    SendAll(held.back(), "<13>1 - - - - - - held " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(r.got->WaitFor(3));
  std::vector<int> extra;
  for (int i = 0; i < 20; ++i) {
    extra.push_back(Dial(addr));
    ASSERT_GE(extra.back(), 0);
  }
  for (int fd : extra) {
    EXPECT_TRUE(ClosedByPeer(fd, 10s));
    close(fd);
  }
  EXPECT_EQ(r.server->RefusedConnections(), 20u);
  auto reached = sink->WithMessage("Syslog connection limit reached: new connections are closed");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].level, pkg::log::Level::kWarning);
  // The held ones are still served.
  SendAll(held[0], "<13>1 - - - - - - still served\n");
  ASSERT_TRUE(r.got->WaitFor(4));
  EXPECT_EQ(Text(r.got->Got()[3], "raw_line"), "<13>1 - - - - - - still served");

  // Room again: the next client is served, and the burst's count logged.
  close(held[0]);
  held.erase(held.begin());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    const int fd = Dial(addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "<13>1 - - - - - - after the burst\n");
    served = r.got->WaitFor(5, 500ms);
    close(fd);
  }
  ASSERT_TRUE(served);
  auto again = sink->WithMessage("Syslog connections are accepted again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(again[0].fields.at("refused").AsUint(), 20u);
  EXPECT_EQ(sink->WithMessage("Syslog connection limit reached: new connections are closed").size(),
            1u);
  for (int fd : held) close(fd);
}

TEST(ServerTest, ReadTimeoutCutsASilentClient) {
  Running r(RFC5424());
  r.server->SetTimeout(300);
  ASSERT_TRUE(r.server->ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(r.server->Boot());
  const int fd = Dial(r.server->ListenerAddress());
  ASSERT_GE(fd, 0);
  SendAll(fd, "<13>1 - - - - - - first\n");
  ASSERT_TRUE(r.got->WaitFor(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(fd, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  close(fd);
}

// Counts the hand-overs it was asked for before passing them to its queue.
class CountingChannelHandler : public ChannelHandler {
 public:
  using ChannelHandler::ChannelHandler;
  void HandleBatch(std::vector<Message>& messages) override {
    ++entered;
    ChannelHandler::HandleBatch(messages);
  }
  std::atomic<int> entered = 0;
};

TEST(ServerTest, KillShutsHeldConnectionsDownAndFreesThePort) {
  auto server = std::make_unique<Server>();
  LogPartsChannel parts({.items = 1, .bytes = 1 << 20});
  auto handler = std::make_shared<CountingChannelHandler>(parts);
  server->SetFormat(&RFC5424());
  server->SetHandler(handler);
  ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(server->Boot());
  const std::string addr = server->ListenerAddress();
  // One connection is served and then silent; the other fills the queue, which nobody reads any
  // more, and its next message waits for room.
  const int held = Dial(addr);
  ASSERT_GE(held, 0);
  SendAll(held, "<13>1 - - - - - - served\n");
  auto first = parts.Recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(Text(first->front(), "raw_line"), "<13>1 - - - - - - served");
  const int busy = Dial(addr);
  ASSERT_GE(busy, 0);
  SendAll(busy, "<13>1 - - - - - - fills the queue\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (parts.Len() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(parts.Len(), 1u);
  SendAll(busy, "<13>1 - - - - - - waits for room\n");
  while (handler->entered < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(handler->entered, 3);

  const auto start = std::chrono::steady_clock::now();
  server->Kill();
  server->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ClosedByPeer(held, 2s));
  close(held);
  close(busy);
  server.reset();
  Server again;
  EXPECT_TRUE(again.ListenTCP(addr)) << addr;
}

// ---- batched hand-overs ----

// Takes the batches of a parts queue on a thread of its own (once Start is called) and keeps
// their messages in order, so that a test sees how many wake-ups carried them.
class Consumer {
 public:
  explicit Consumer(LogPartsChannel parts) : parts_(std::move(parts)) {}
  ~Consumer() {
    parts_.Close();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] {
      while (auto batch = parts_.Recv()) {
        std::lock_guard lock(mu_);
        for (auto& p : *batch) got_.push_back(std::move(p));
        cv_.notify_all();
      }
    });
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<LogParts> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  LogPartsChannel parts_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogParts> got_;
};

template <typename F>
bool Eventually(F pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A numbered message: "<13>1 - - - - - - c<connection> n<number>".
std::string Numbered(int connection, int n) {
  return fmt::format("<13>1 - - - - - - c{} n{}", connection, n);
}

int NumberOf(const LogParts& p) {
  const std::string raw = Text(p, "raw_line");
  const size_t at = raw.rfind(" n");
  return at == std::string::npos ? -1 : std::stoi(raw.substr(at + 2));
}

TEST(ServerTest, DatagramsOfABurstAreReadManyACallAndHandedOverInBatches) {
  LogPartsChannel parts({.items = 4096, .bytes = 64 << 20});
  Server server;
  server.SetFormat(&RFC5424());
  server.SetHandler(std::make_shared<ChannelHandler>(parts));
  server.SetDatagramChannelSize(1024);
  ASSERT_TRUE(server.ListenUDP("127.0.0.1:0"));
  // The burst waits in the socket's buffer until the server reads.
  constexpr int kBurst = 512;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Loopback(server.DatagramAddress());
  for (int i = 0; i < kBurst; ++i) {
    const std::string d = Numbered(0, i);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  Consumer consumer(parts);
  consumer.Start();
  ASSERT_TRUE(server.Boot());
  ASSERT_TRUE(consumer.WaitFor(kBurst));
  auto got = consumer.Got();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(NumberOf(got[i]), i);
  EXPECT_EQ(server.DatagramsReceived(), static_cast<uint64_t>(kBurst));
  EXPECT_EQ(server.DroppedDatagrams(), 0u);
  // Up to 64 datagrams a receive call, and a wake-up of the next thread per batch at most.
  EXPECT_LE(server.DatagramReads() * 32, static_cast<uint64_t>(kBurst)) << server.DatagramReads();
  EXPECT_LE(server.DatagramQueueWakeups(), server.DatagramReads());
  EXPECT_GE(parts.ReceiverWakeups(), 1u);
  EXPECT_LE(parts.ReceiverWakeups() * 32, static_cast<uint64_t>(kBurst)) << parts.ReceiverWakeups();
  close(fd);
  server.Kill();
  server.Wait();
}

TEST(ServerTest, TheFramesOfOneStreamReadAreHandedOverTogether) {
  LogPartsChannel parts({.items = 4096, .bytes = 64 << 20});
  auto handler = std::make_shared<CountingChannelHandler>(parts);
  Server server;
  server.SetFormat(&RFC5424());
  server.SetHandler(handler);
  ASSERT_TRUE(server.ListenTCP("127.0.0.1:0"));
  // Connected and written before the server takes the connection, so that its reads find the
  // whole burst waiting.
  constexpr int kBurst = 1000;
  const int fd = Dial(server.ListenerAddress());
  ASSERT_GE(fd, 0);
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += Numbered(0, i) + "\n";
  SendAll(fd, burst);
  Consumer consumer(parts);
  consumer.Start();
  ASSERT_TRUE(server.Boot());
  ASSERT_TRUE(consumer.WaitFor(kBurst));
  auto got = consumer.Got();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(NumberOf(got[i]), i);
  // About 40 KB: a handful of reads, each handing its frames over in one call.
  EXPECT_LE(handler->entered * 50, kBurst) << handler->entered;
  EXPECT_GE(parts.ReceiverWakeups(), 1u);
  EXPECT_LE(parts.ReceiverWakeups() * 50, static_cast<uint64_t>(kBurst)) << parts.ReceiverWakeups();
  close(fd);
  server.Kill();
  server.Wait();
}

// Several connections at full rate into a small queue: every message arrives once, and each
// connection's messages in the order they were sent, however the stream was cut into writes.
TEST(ServerTest, ABurstFromSeveralConnectionsArrivesWholeAndInOrderPerConnection) {
  LogPartsChannel parts({.items = 64, .bytes = 64 << 10});
  Server server;
  server.SetFormat(&RFC6587());
  server.SetHandler(std::make_shared<ChannelHandler>(parts));
  ASSERT_TRUE(server.ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(server.Boot());
  Consumer consumer(parts);
  consumer.Start();
  constexpr int kConnections = 8;
  constexpr int kEach = 5000;
  std::vector<std::thread> senders;
  std::vector<std::string> clients(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    const int fd = Dial(server.ListenerAddress());
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    clients[c] = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
    senders.emplace_back([fd, c] {
      std::string stream;
      for (int i = 0; i < kEach; ++i) {
        const std::string m = Numbered(c, i);
        stream += std::to_string(m.size()) + " " + m;
      }
      // Writes of uneven sizes, so that frames straddle the server's reads.
      size_t at = 0;
      for (size_t k = 1; at < stream.size(); ++k) {
        const size_t n = std::min(stream.size() - at, 1 + (k * 7919 + c * 104729) % 9000);
        SendAll(fd, std::string_view(stream).substr(at, n));
        at += n;
      }
      close(fd);
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(consumer.WaitFor(kConnections * kEach, 60s)) << consumer.Got().size();
  std::map<std::string, int> next;
  size_t count = 0;
  for (const LogParts& p : consumer.Got()) {
    const std::string client = Text(p, "client");
    const std::string raw = Text(p, "raw_line");
    const int c = std::stoi(raw.substr(raw.find(" c") + 2));
    ASSERT_LT(c, kConnections);
    ASSERT_EQ(client, clients[c]) << raw;
    ASSERT_EQ(NumberOf(p), next[client]) << raw;
    ++next[client];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kConnections * kEach));
  server.Kill();
  server.Wait();
}

// A parts queue nobody reads holds the server's connection thread back, and the connection's
// window the sender: its socket's send queue fills. What was sent arrives once the queue is read.
TEST(ServerTest, AFullPartsQueueHoldsTheTcpSenderBack) {
  LogPartsChannel parts({.items = 16, .bytes = 1 << 20});
  Server server;
  server.SetFormat(&RFC5424());
  server.SetHandler(std::make_shared<ChannelHandler>(parts));
  ASSERT_TRUE(server.ListenTCP("127.0.0.1:0"));
  ASSERT_TRUE(server.Boot());
  const int fd = Dial(server.ListenerAddress());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  // Sends until the socket takes no more for a while (the kernel's buffers on both sides are
  // full) or far more than any buffer holds.
  int sent = 0;
  std::string pending;
  bool held_back = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sent < 2000000 && std::chrono::steady_clock::now() < deadline) {
    if (pending.empty()) pending = Numbered(0, sent) + "\n";
    const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
      if (pending.empty()) ++sent;
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 500) == 0) {
      held_back = true;
      break;
    }
  }
  ASSERT_TRUE(held_back) << sent << " messages sent without being held back";
  // The server holds at most the queue's bound and one read's frames.
  EXPECT_LE(parts.Len(), 16u + Server::kMaxFrameBatch);
  int outq = 0;
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &outq), 0);
  EXPECT_GT(outq, 0);
  // Read, the rest comes.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  Consumer consumer(parts);
  consumer.Start();
  SendAll(fd, pending);
  ++sent;
  ASSERT_TRUE(consumer.WaitFor(static_cast<size_t>(sent), 60s)) << consumer.Got().size();
  auto got = consumer.Got();
  ASSERT_EQ(got.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) ASSERT_EQ(NumberOf(got[i]), i);
  close(fd);
  server.Kill();
  server.Wait();
}

constexpr char kDroppedMessage[] =
    "Syslog datagrams dropped by the kernel: the socket's receive buffer was full";

uint64_t DroppedIn(const std::vector<pkg::log::Record>& lines) {
  uint64_t n = 0;
  for (const auto& l : lines) n += l.fields.at("dropped").AsUint();
  return n;
}

// Sends `n` numbered datagrams from `fd` to `to`, numbers from `first`.
void Flood(int fd, const sockaddr_in& to, int first, int n) {
  for (int i = first; i < first + n; ++i) {
    const std::string d = Numbered(0, i);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// The kernel drops what a full receive buffer cannot take; the server learns the count from the
// socket, logs it at once the first time, then at most once a minute, and the rest when it stops.
TEST(ServerTest, DatagramsTheKernelDroppedAreCountedAndLogged) {
  auto sink = pkg::log::CaptureForTest();
  LogPartsChannel parts({.items = 1, .bytes = 1 << 20});
  Server server;
  server.SetFormat(&RFC5424());
  server.SetHandler(std::make_shared<ChannelHandler>(parts));
  server.SetDatagramChannelSize(1);
  server.SetDatagramReadBufferSize(1);  // the kernel's least
  ASSERT_TRUE(server.ListenUDP("127.0.0.1:0"));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(server.DatagramAddress());
  constexpr int kFlood = 300;
  Flood(fd, to, 0, kFlood);
  ASSERT_TRUE(server.Boot());
  // What the buffer held, then a marker that carries the drop count. Markers are sent until
  // one arrives (they may be dropped too).
  std::vector<LogParts> got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int marker = 1000000;
  bool marked = false;
  while (!marked && std::chrono::steady_clock::now() < deadline) {
    Flood(fd, to, marker++, 1);
    if (auto batch = parts.TryRecv()) {
      for (auto& p : *batch) {
        marked = marked || NumberOf(p) >= 1000000;
        got.push_back(std::move(p));
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(marked);
  ASSERT_TRUE(sink->WaitForMessage(kDroppedMessage, 10s));
  size_t flood_received = 0;
  for (const auto& p : got) flood_received += NumberOf(p) < kFlood;
  const uint64_t first_count = server.DroppedDatagrams();
  EXPECT_GT(first_count, static_cast<uint64_t>(kFlood / 2));
  EXPECT_LE(flood_received + first_count, static_cast<uint64_t>(kFlood) + marker - 1000000);
  auto lines = sink->WithMessage(kDroppedMessage);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(lines[0].fields.at("syslog-addr").AsString(), server.DatagramAddress());
  EXPECT_GT(lines[0].fields.at("receive-buffer").AsInt(), 0);
  const uint64_t logged = lines[0].fields.at("dropped").AsUint();
  EXPECT_GE(logged, static_cast<uint64_t>(kFlood / 2));
  EXPECT_LE(logged, first_count);

  // Nobody reads: the queues and then the buffer fill, and the kernel drops again. Within the
  // minute that is not logged; stopping logs the rest.
  Flood(fd, to, 2000000, kFlood);
  ASSERT_TRUE(
      Eventually([&] { return server.DroppedDatagrams() >= first_count + kFlood / 2; }, 10s))
      << server.DroppedDatagrams();
  EXPECT_EQ(sink->WithMessage(kDroppedMessage).size(), 1u);
  server.Kill();
  server.Wait();
  lines = sink->WithMessage(kDroppedMessage);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(DroppedIn(lines), server.DroppedDatagrams());
  EXPECT_EQ(lines[1].fields.at("dropped-total").AsUint(), server.DroppedDatagrams());
  close(fd);
}

TEST(ServerTest, UnixDatagramSocket) {
  char dir_template[] = "/tmp/syslog-server-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/log.sock";
  const std::string file = dir + "/plain";
  std::ofstream(file) << "keep";

  {
    Server refused;
    auto r = refused.ListenUnixgram(file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("not a socket"), std::string::npos) << r.error().Text();
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
  }

  // A socket left behind by a process that ended without removing it.
  const int stale = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);

  Running r(Automatic());
  ASSERT_TRUE(r.server->ListenUnixgram(path));
  ASSERT_TRUE(r.server->Boot());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string d = "<13>Oct 11 22:14:15 hello";
  ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            static_cast<ssize_t>(d.size()));
  // An empty message has no host name, and a socket path is none to fill in.
  const int named = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un from{};
  from.sun_family = AF_UNIX;
  const std::string from_path = dir + "/sender.sock";
  std::memcpy(from.sun_path, from_path.data(), from_path.size());
  ASSERT_EQ(bind(named, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(sendto(named, "\n", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 1);
  ASSERT_TRUE(r.got->WaitFor(2));
  auto got = r.got->Got();
  EXPECT_EQ(Text(got[0], "raw_line"), d);
  EXPECT_EQ(Text(got[0], "client"), "");
  EXPECT_EQ(Text(got[1], "client"), from_path);
  EXPECT_EQ(Text(got[1], "hostname"), "");
  close(named);
  unlink(from_path.c_str());
  close(fd);
  r.server->Kill();
  r.server->Wait();
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// A folder of its own under /tmp, removed with everything in it.
struct Folder {
  std::string path;
  Folder() {
    char t[] = "/tmp/syslog-server-test-XXXXXX";
    EXPECT_NE(mkdtemp(t), nullptr);
    path = t;
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

// Local senders may write to the socket whatever the umask; a socket another listener holds is
// refused and left as it is, also by the refused server's Kill.
TEST(ServerTest, UnixSocketIsWritableByAllAndAHeldOneIsNeverTaken) {
  Folder dir;
  const std::string path = dir.path + "/log.sock";
  const mode_t old = umask(077);
  Running first(RFC3164());
  auto listened = first.server->ListenUnixgram(path);
  umask(old);
  ASSERT_TRUE(listened) << listened.error().Text();
  ASSERT_TRUE(first.server->Boot());
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  {
    Running second(RFC3164());
    auto r = second.server->ListenUnixgram(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "listen unixgram " + path + ": bind: address already in use");
    ASSERT_TRUE(second.server->Boot());
    second.server->Kill();
    second.server->Wait();
  }
  struct stat after {};
  ASSERT_EQ(lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
  // The first listener still gets what is sent to the path.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to = UnixAddress(path);
  const std::string d = "<13>Oct 11 22:14:15 still mine";
  ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
  ASSERT_TRUE(first.got->WaitFor(1));
  EXPECT_EQ(Text(first.got->Got()[0], "raw_line"), d);
  close(fd);

  // A listener of another kind holds its path as well.
  const std::string stream_path = dir.path + "/stream.sock";
  const int stream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = UnixAddress(stream_path);
  ASSERT_EQ(bind(stream, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(stream, 1), 0);
  Server third;
  EXPECT_FALSE(third.ListenUnixgram(stream_path));
  close(stream);
  // Once its listener is gone the socket is stale, and replaced.
  Server fourth;
  EXPECT_TRUE(fourth.ListenUnixgram(stream_path));
}

// Who could replace the socket in its folder decides; SetAllowSharedSocketFolder overrides.
TEST(ServerTest, UnixSocketFolderThatOthersCanWriteIsRefused) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool refused;
    const char* why;
  };
  const uid_t me = geteuid();
  const gid_t my_group = getegid();
  const std::vector<Case> cases = {
      {0755, me, my_group, false, ""},
      {0700, me, my_group, false, ""},
      {0777, me, my_group, true, "every user may write it (mode 0777, no sticky bit)"},
      {01777, me, my_group, false, ""},
      {0770, me, my_group, false, ""},
      {0775, me, my_group, false, ""},
      {0775, me, 12345, true, "group 12345 may write it (mode 0775, no sticky bit)"},
      {01775, me, 12345, false, ""},
      {0755, 12345, my_group, true, "it belongs to user 12345"},
      {01777, 12345, my_group, true, "it belongs to user 12345"},
  };
  if (me != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o} uid {} gid {}", c.mode, c.uid, c.gid));
    Folder dir;
    const std::string sub = dir.path + "/d";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chown(sub.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
    const std::string path = sub + "/log.sock";
    {
      Server s;
      auto r = s.ListenUnixgram(path);
      EXPECT_EQ(!r, c.refused);
      if (!r) {
        EXPECT_EQ(r.error().Text(), "listen unixgram " + path +
                                        ": others could replace the socket in the folder " + sub +
                                        ": " + c.why);
        EXPECT_EQ(r.error().Kind(), kSharedSocketFolderKind);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
      }
    }
    Server allowed;
    allowed.SetAllowSharedSocketFolder(true);
    EXPECT_TRUE(allowed.ListenUnixgram(path));
  }
}

TEST(ServerTest, Ipv6Listener) {
  Running r(RFC5424());
  if (!r.server->ListenTCP("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(r.server->Boot());
  const std::string addr = r.server->ListenerAddress();
  EXPECT_EQ(addr.rfind("[::1]:", 0), 0u) << addr;
}

// ---- TLS ----

namespace certs = zelk::testing::certs;

struct TlsClient {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  // Connects and completes the handshake, then proves the server kept the session by a
  // round trip: the server never writes, so a refused client sees the connection end.
  bool Connect(const std::string& addr, const certs::Pair* client, const std::string& ca) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (client != nullptr) {
      SSL_CTX_use_certificate_file(ctx, client->cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, client->key.c_str(), SSL_FILETYPE_PEM);
    }
    fd = Dial(addr);
    if (fd < 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return false;
    // TLS 1.3 reports a refused client certificate only at the first read.
    const std::string line = "<13>1 - - - - - - over tls\n";
    if (SSL_write(ssl, line.data(), static_cast<int>(line.size())) <= 0) return false;
    // The server never writes: a read that times out means the session was kept; an alert or
    // the end of the connection means it was refused.
    timeval tv{.tv_sec = 0, .tv_usec = 500000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const int n = SSL_read(ssl, &c, 1);
    if (n > 0) return true;
    const int e = SSL_get_error(ssl, n);
    const bool timed_out = e == SSL_ERROR_WANT_READ ||
                           (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    ERR_clear_error();
    return timed_out;
  }
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As every program of ours does: a refused client's write must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    auto c = certs::Certs::Make();
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = new certs::Certs(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static certs::Certs* certs_;
};
certs::Certs* TlsTest::certs_ = nullptr;

TEST_F(TlsTest, ClientCertificateIsRequiredAndNamesThePeer) {
  auto tls = LoadTlsContext(certs_->server.cert, certs_->server.key, certs_->ca.cert);
  ASSERT_TRUE(tls) << tls.error().Text();
  Running r(RFC5424());
  r.server->SetTimeout(2000);
  ASSERT_TRUE(r.server->ListenTCPTLS("127.0.0.1:0", *tls));
  ASSERT_TRUE(r.server->Boot());
  const std::string addr = r.server->ListenerAddress();

  // A client that connects and never starts its handshake holds up nobody.
  const int silent = Dial(addr);
  ASSERT_GE(silent, 0);

  {
    TlsClient none;
    EXPECT_FALSE(none.Connect(addr, nullptr, certs_->ca.cert));
    TlsClient other;
    EXPECT_FALSE(other.Connect(addr, &certs_->other_client, certs_->ca.cert));
  }
  EXPECT_TRUE(r.got->Got().empty());

  TlsClient good;
  ASSERT_TRUE(good.Connect(addr, &certs_->client, certs_->ca.cert));
  ASSERT_TRUE(r.got->WaitFor(1));
  auto got = r.got->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(got[0], "tls_peer"), "zelk client");
  EXPECT_EQ(Text(got[0], "raw_line"), "<13>1 - - - - - - over tls");
  // The silent client is cut once the handshake deadline passes.
  EXPECT_TRUE(ClosedByPeer(silent, 10s));
  close(silent);
}

TEST_F(TlsTest, LoadErrorsNameTheFile) {
  auto tls = LoadTlsContext(certs_->dir() + "/missing.pem", certs_->server.key, certs_->ca.cert);
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().Text().find("missing.pem"), std::string::npos) << tls.error().Text();
  tls = LoadTlsContext(certs_->server.cert, certs_->server.key, certs_->dir() + "/no-ca.pem");
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().Text().find("no-ca.pem"), std::string::npos) << tls.error().Text();
}

}  // namespace
}  // namespace zelk::syslog_server
