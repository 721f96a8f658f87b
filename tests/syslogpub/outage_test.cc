// A log-files task into kandrel-syslog through the built daemon, fed at 5,000 lines a second
// while its syslog receiver is away for a minute: the publisher holds the task back instead of
// dropping lines or piling them up, and once the receiver is back every line arrives once, in
// order, with the daemon's memory bounded all along.
//
// The receiver is one of the test's own: a syslog server that is stopped (rsyslogd too) loses
// what its sockets still hold, which no TCP sender can know of. This one goes away cleanly: it
// stops listening, ends its side of each connection and reads what the sender wrote until the
// sender closes; so whatever the sender reports written is read, and a line is missing only when
// the daemon lost it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/daemon/daemon.h"
#include "testing/logservice/follow.h"
#include "testing/support/eventually.h"
#include "testing/support/memory.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::syslogpub {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::logservice::FolderLooks;
using ::zelk::testing::logservice::FollowNewFile;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;
namespace support = ::zelk::testing::support;
using namespace std::chrono_literals;

// A TCP syslog receiver on a loopback port that keeps the sequence numbers ("seq <n>") of the
// lines it reads, in the order read, and can go away and come back on the same port.
class Receiver {
 public:
  Receiver() {
    Listen();
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Receiver() {
    thread_.request_stop();
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (auto& c : conns_) ::close(c.fd);
  }

  int port() const { return port_; }
  // Stops listening and ends its side of each connection, reading on until the sender closes.
  void Away() { away_ = true; }
  void Back() { back_ = true; }
  size_t Connections() const { return accepted_.load(); }
  // Whether the receiver has no connection left and no listener (gone away).
  bool Gone() const { return gone_.load(); }

  std::vector<uint64_t> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  struct Conn {
    int fd = -1;
    std::string pending;
  };

  void Listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "receiver cannot listen on " << port_ << ": " << std::strerror(errno);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  void Take(Conn& c, std::string_view data) {
    c.pending.append(data);
    size_t start = 0;
    std::lock_guard lk(mu_);
    for (size_t nl; (nl = c.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(c.pending.data() + start, nl - start);
      const size_t at = line.rfind("seq ");
      seen_.push_back(at == std::string_view::npos
                          ? UINT64_MAX
                          : std::strtoull(std::string(line.substr(at + 4)).c_str(), nullptr, 10));
    }
    c.pending.erase(0, start);
  }

  void Run(const std::stop_token& stop) {
    std::vector<char> buf(1 << 16);
    while (!stop.stop_requested()) {
      if (away_.exchange(false)) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        for (auto& c : conns_) ::shutdown(c.fd, SHUT_WR);
      }
      if (back_.exchange(false)) {
        Listen();
        gone_ = false;
      }
      std::vector<pollfd> fds;
      if (listen_fd_ >= 0) fds.push_back({.fd = listen_fd_, .events = POLLIN, .revents = 0});
      for (auto& c : conns_) fds.push_back({.fd = c.fd, .events = POLLIN, .revents = 0});
      // The slice only bounds how late Away, Back and the stop are seen.
      ::poll(fds.data(), fds.size(), 20);
      size_t i = 0;
      if (listen_fd_ >= 0) {
        if (fds[i++].revents & POLLIN) {
          const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd >= 0) {
            conns_.push_back({.fd = fd, .pending = {}});
            ++accepted_;
          }
        }
      }
      for (size_t k = 0; i < fds.size(); ++i, ++k) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns_[k];
        for (;;) {
          const ssize_t n = ::read(c.fd, buf.data(), buf.size());
          if (n > 0) {
            Take(c, std::string_view(buf.data(), static_cast<size_t>(n)));
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
          ::close(c.fd);  // the sender closed (or reset) its side
          c.fd = -1;
          break;
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
      gone_ = listen_fd_ < 0 && conns_.empty();
    }
  }

  int port_ = 0;
  int listen_fd_ = -1;
  std::vector<Conn> conns_;  // the receiving thread's
  std::atomic<bool> away_{false};
  std::atomic<bool> back_{false};
  std::atomic<bool> gone_{false};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mu_;
  std::vector<uint64_t> seen_;
  std::jthread thread_;
};

std::string Manifest(const std::string& logs, int port) {
  return fmt::format(R"(---
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: log-files
    config:
      new_file_check_interval: 1s
      file_paths:
        - {}/*.log
    metrics:
      - "|log-files|[file]|string_line"
    publish:
      - plugin_name: kandrel-syslog
        config:
          host: 127.0.0.1
          port: {}
          protocol: tcp
          hostname: web1
          connect_timeout: 2s
          write_timeout: 2s
)",
                     logs, port);
}

// The first sequence number from 0 to n-1 that `seen` lacks or holds out of order or twice, or
// -1 when it holds each once, in order.
int64_t FirstFault(const std::vector<uint64_t>& seen, uint64_t n) {
  for (uint64_t i = 0; i < std::max<uint64_t>(n, seen.size()); ++i) {
    if (i >= seen.size() || seen[i] != i) return static_cast<int64_t>(i);
  }
  return -1;
}

TEST(SyslogPubOutage, AReceiverAwayForAMinuteUnderABurstGetsEveryLineOnceWithMemoryBounded) {
  TempDir dir;
  Receiver receiver;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"),
                   daemon::Env({"TZ=UTC", support::SmallQuarantineEnv()}));
  ASSERT_TRUE(d.Started()) << d.Log();
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const size_t looks = FolderLooks(d, logs);
  const std::string task = dir.Write("outage.yaml", Manifest(logs, receiver.port()));
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  const std::string file = logs + "/burst.log";
  ASSERT_TRUE(FollowNewFile(d, logs, file, looks)) << d.Log();

  // The task idle, its sender connected: what the bound is measured from.
  ASSERT_TRUE(Eventually([&] { return receiver.Connections() == 1; }, 20s)) << d.Log();
  const size_t idle_rss = support::ResidentBytes(d.pid());
  ASSERT_GT(idle_rss, 0u);

  constexpr int kRate = 5000;            // lines a second
  constexpr auto kBefore = 15s;          // then the receiver goes
  constexpr auto kOutage = 60s;          // and comes back
  constexpr auto kAfter = 15s;           // and the writer goes on
  constexpr int kPerTick = kRate / 100;  // a write every 10 ms
  const std::string padding(80, 'x');
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t max_rss = idle_rss;
  uint64_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto away_at = start + kBefore;
  const auto back_at = away_at + kOutage;
  const auto end = back_at + kAfter;
  bool away = false;
  bool back = false;
  for (auto tick = start; tick < end; tick += 10ms) {
    // Pacing the writer at its rate, not a wait on a result.
    std::this_thread::sleep_until(tick);
    if (!away && tick >= away_at) {
      receiver.Away();
      away = true;
    }
    if (away && !back && tick >= back_at) {
      receiver.Back();
      back = true;
    }
    std::string text;
    for (int i = 0; i < kPerTick; ++i) text += fmt::format("burst {} seq {}\n", padding, written++);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (written % kRate == 0) max_rss = std::max(max_rss, support::ResidentBytes(d.pid()));
  }
  ::close(fd);

  // Every line, once and in order: the sender wrote them over one connection after another.
  EXPECT_TRUE(Eventually(
      [&] {
        max_rss = std::max(max_rss, support::ResidentBytes(d.pid()));
        return receiver.Count() >= written;
      },
      180s))
      << receiver.Count() << " of " << written << " lines arrived\n"
      << d.Log();
  const auto seen = receiver.Seen();
  EXPECT_EQ(FirstFault(seen, written), -1)
      << seen.size() << " read for " << written << " written" << d.Log();
  EXPECT_GE(receiver.Connections(), 2u);
  EXPECT_LT(max_rss, idle_rss + support::kFloodAddedBytes)
      << "idle " << (idle_rss >> 20) << " MiB, at most " << (max_rss >> 20) << " MiB";
  const size_t after_rss = support::ResidentBytes(d.pid());
  RecordProperty("idle_rss_mib", std::to_string(idle_rss >> 20));
  RecordProperty("max_rss_mib", std::to_string(max_rss >> 20));
  RecordProperty("after_rss_mib", std::to_string(after_rss >> 20));
  std::cout << "RSS idle " << (idle_rss >> 20) << " MiB, at most " << (max_rss >> 20)
            << " MiB, after " << (after_rss >> 20) << " MiB\n";
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::syslogpub
