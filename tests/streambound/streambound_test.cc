// A streaming task whose publisher is slower than its collector, through the built daemon: the
// compiled-in publisher file writes into a FIFO that the test reads at 1,000 records a second
// while a sender floods the collector. The daemon's memory stays within 64 MiB of what it held
// with the task idle, the sender is slowed instead (a TCP sender's send queue fills), and once the
// test reads at full speed every message arrives, once and in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/memory.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::streambound {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::FreePort;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// What the daemon may add to its memory while a task is flooded.
constexpr int64_t kBoundKiB = 64 * 1024;
// The slow publisher's pace.
constexpr int kSlowRecordsPerSecond = 1000;

// How long the flood lasts: long enough for a daemon without a bound to grow far past the bound
// (it does in a few seconds). ZELK_STREAMBOUND_SECONDS sets another length.
std::chrono::seconds FloodLength() {
  if (const char* s = std::getenv("ZELK_STREAMBOUND_SECONDS")) {
    if (int n = std::atoi(s); n > 0) return std::chrono::seconds(n);
  }
  return 60s;
}

// The daemon under a sanitizer keeps freed memory aside for a while (its quarantine, 256 MiB by
// default), which would be measured as growth whatever the daemon holds: the test keeps it small.
daemon::Daemon* StartDaemon(TempDir& dir) {
  return new daemon::Daemon(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"),
                            daemon::Env({::zelk::testing::support::SmallQuarantineEnv()}));
}

// The reading end of the publisher's FIFO: a thread reads the JSON arrays the publisher writes,
// one a line, at a pace the test sets (records a second; 0 for as fast as they come), and checks
// every record: its text carries "src=<source> seq=<n>", and each source's numbers must come in
// order from 0 with none missing or twice.
class FifoReader {
 public:
  explicit FifoReader(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
      return;
    }
    // Read and write: the FIFO never reads as ended between two of the publisher's writes.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) ADD_FAILURE() << "open " << path_ << ": " << std::strerror(errno);
    thread_ = std::thread([this] { Run(); });
  }
  ~FifoReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Records a second; 0 reads as fast as they come, -1 stops reading (the publisher's writes then
  // wait once the FIFO's buffer is full).
  void SetPace(int records_per_second) {
    std::lock_guard lock(mu_);
    pace_ = records_per_second;
    paced_since_ = std::chrono::steady_clock::now();
    paced_records_ = 0;
  }
  int64_t Records() const { return records_.load(); }
  // The most records one line carried: what the largest publish call held.
  size_t LargestLine() const {
    std::lock_guard lock(mu_);
    return largest_;
  }
  // The records seen per source.
  std::map<std::string, int64_t> PerSource() const {
    std::lock_guard lock(mu_);
    return next_;
  }
  // The first record that came out of order, or empty.
  std::string Fault() const {
    std::lock_guard lock(mu_);
    return fault_;
  }

 private:
  void Run() {
    std::string pending;
    char buf[64 * 1024];
    while (!stop_) {
      if (Paused()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      Pace();
    }
  }

  bool Paused() const {
    std::lock_guard lock(mu_);
    return pace_ < 0;
  }

  void Line(std::string_view line) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    std::lock_guard lock(mu_);
    if (!doc.is_array()) {
      if (fault_.empty()) fault_ = "not a JSON array: " + std::string(line.substr(0, 200));
      return;
    }
    largest_ = std::max(largest_, doc.size());
    for (const auto& r : doc) {
      const std::string data = r.value("data", "");
      const size_t src = data.find("src=");
      const size_t seq = data.find(" seq=");
      if (src == std::string::npos || seq == std::string::npos) {
        if (fault_.empty()) fault_ = "unexpected record: " + r.dump();
        continue;
      }
      const std::string source = data.substr(src + 4, seq - src - 4);
      const int64_t n = std::strtoll(data.c_str() + seq + 5, nullptr, 10);
      int64_t& next = next_[source];
      if (n != next && fault_.empty()) {
        fault_ = "source " + source + ": record " + std::to_string(n) + " where " +
                 std::to_string(next) + " was due";
      }
      next = std::max(next, n + 1);
      ++paced_records_;
      records_.fetch_add(1);
    }
  }

  // Waits until the records read so far are due at the pace set.
  void Pace() {
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(mu_);
      if (pace_ == 0) return;
      due = paced_since_ + std::chrono::microseconds(paced_records_ * 1'000'000 / pace_);
    }
    while (!stop_ && std::chrono::steady_clock::now() < due) {
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(10ms, due - std::chrono::steady_clock::now()));
      std::lock_guard lock(mu_);
      if (pace_ == 0) return;
    }
  }

  const std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<int64_t> records_{0};
  mutable std::mutex mu_;
  int pace_ = 0;
  std::chrono::steady_clock::time_point paced_since_ = std::chrono::steady_clock::now();
  int64_t paced_records_ = 0;
  std::map<std::string, int64_t> next_;
  std::string fault_;
  size_t largest_ = 0;
};

// Samples the daemon's resident memory until stopped; the highest figure seen.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const int64_t kib = ::zelk::testing::support::ResidentKiB(pid);
            int64_t seen = max_.load();
            while (kib > seen && !max_.compare_exchange_weak(seen, kib)) {
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~RssWatch() { Stop(); }
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> max_{0};
  std::thread thread_;
};

// A streaming task of `collector` with `config` (a JSON object) into the file publisher's `out`.
std::string Task(const std::string& collector, const std::string& config, const std::string& out) {
  return "---\nversion: 2\nschedule:\n  type: streaming\nplugins:\n  - plugin_name: " + collector +
         "\n    config: " + config +
         "\n    publish:\n      - plugin_name: file\n        config:\n          file: " + out +
         "\n";
}

void Create(daemon::Daemon& d, TempDir& dir, const std::string& manifest, std::string_view ready) {
  const std::string file = dir.Write("task.yaml", manifest);
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  ASSERT_TRUE(d.WaitForLog(ready, 30s)) << d.Log();
}

// One TCP connection that sends octet-counted RFC 5424 messages "src=<name> seq=<n> ..." as fast
// as the daemon takes them, and samples its own send queue.
class TcpSender {
 public:
  TcpSender(int port, std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~TcpSender() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends `count` messages and returns once they are written.
  bool Send(int64_t count) {
    for (int64_t i = 0; i < count;) {
      const int64_t n = std::min<int64_t>(100, count - i);
      if (!Batch(n)) return false;
      i += n;
    }
    return true;
  }
  // Sends until Stop.
  void Flood() {
    thread_ = std::thread([this] {
      while (!stop_ && Batch(100)) {
      }
    });
    watch_ = std::thread([this] {
      while (!stop_) {
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) == 0) {
          max_queued_ = std::max<int64_t>(max_queued_.load(), queued);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (watch_.joinable()) watch_.join();
  }
  // The messages written whole.
  int64_t Sent() const { return sent_.load(); }
  int64_t MaxQueued() const { return max_queued_.load(); }
  int SendBuffer() const {
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len);
    return size;
  }

 private:
  bool Batch(int64_t n) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) {
      const std::string msg = "<13>1 2024-05-01T10:00:00.000Z sender app - - - src=" + name_ +
                              " seq=" + std::to_string(sent_.load() + i) + " " +
                              std::string(120, 'x');
      out += std::to_string(msg.size()) + " " + msg;
    }
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t w = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(w));
    }
    sent_.fetch_add(n);
    return true;
  }

  const std::string name_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> max_queued_{0};
  std::thread thread_;
  std::thread watch_;
};

TEST(StreamBound, ASyslogTcpFloodIntoASlowPublisherSlowsTheSenders) {
  TempDir dir;
  std::unique_ptr<daemon::Daemon> d(StartDaemon(dir));
  ASSERT_TRUE(d->Started()) << d->Log();
  FifoReader reader(dir.File("out.fifo"));
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Create(*d, dir,
         Task("syslog",
              R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                  R"(}, "syslog": {"format": "rfc6587"}})",
              dir.File("out.fifo")),
         "Starting syslog server");

  // Two connections, each warmed up with a few messages, then the task is idle.
  TcpSender a(port, "a");
  TcpSender b(port, "b");
  ASSERT_TRUE(a.Send(1000));
  ASSERT_TRUE(b.Send(1000));
  ASSERT_TRUE(Eventually([&] { return reader.Records() == 2000; }, 60s))
      << reader.Records() << " " << reader.Fault() << d->Log();
  std::this_thread::sleep_for(2s);
  const int64_t idle = ::zelk::testing::support::ResidentKiB(d->pid());
  ASSERT_GT(idle, 0);

  reader.SetPace(kSlowRecordsPerSecond);
  RssWatch rss(d->pid());
  a.Flood();
  b.Flood();
  std::this_thread::sleep_for(FloodLength());
  const int64_t sent_in_flood = a.Sent() + b.Sent();
  const int64_t read_in_flood = reader.Records();
  // From here the test reads as fast as the publisher writes: the senders' last batches go out.
  reader.SetPace(0);
  a.Stop();
  b.Stop();
  const int64_t peak = rss.Stop();

  const int64_t sent = a.Sent() + b.Sent();
  ASSERT_TRUE(Eventually([&] { return reader.Records() >= sent; }, 300s))
      << "read " << reader.Records() << " of " << sent << "; " << reader.Fault() << d->Log();
  EXPECT_EQ(reader.Fault(), "");
  auto per = reader.PerSource();
  EXPECT_EQ(per["a"], a.Sent());
  EXPECT_EQ(per["b"], b.Sent());
  EXPECT_EQ(reader.Records(), sent);

  EXPECT_LE(peak - idle, kBoundKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
  // The senders were held back: their send queues filled while the publisher was slow.
  EXPECT_GE(a.MaxQueued(), a.SendBuffer() / 4)
      << a.MaxQueued() << " of " << a.SendBuffer() << " bytes queued";
  EXPECT_GE(b.MaxQueued(), b.SendBuffer() / 4)
      << b.MaxQueued() << " of " << b.SendBuffer() << " bytes queued";
  std::cerr << "syslog: idle " << idle << " KiB, peak " << peak << " KiB; sent " << sent_in_flood
            << " read " << read_in_flood << " in the flood; send queues " << a.MaxQueued() << "/"
            << a.SendBuffer() << ", " << b.MaxQueued() << "/" << b.SendBuffer() << "\n";
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

TEST(StreamBound, ALogFileBurstIntoASlowPublisherIsReadLater) {
  TempDir dir;
  std::unique_ptr<daemon::Daemon> d(StartDaemon(dir));
  ASSERT_TRUE(d->Started()) << d->Log();
  FifoReader reader(dir.File("out.fifo"));
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string file = logs + "/burst.log";
  { std::ofstream touch(file); }
  Create(*d, dir,
         Task("log-files",
              R"({"new_file_check_interval": "1s", "file_paths": [")" + logs + R"(/*.log"]})",
              dir.File("out.fifo")),
         "Forwarding logfile");

  std::ofstream out(file, std::ios::app);
  int64_t written = 0;
  auto write = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i, ++written) {
      out << "src=file seq=" << written << ' ' << std::string(100, 'y') << '\n';
    }
    out.flush();
  };
  write(1000);
  ASSERT_TRUE(Eventually([&] { return reader.Records() == 1000; }, 60s))
      << reader.Records() << " " << reader.Fault() << d->Log();
  std::this_thread::sleep_for(2s);
  const int64_t idle = ::zelk::testing::support::ResidentKiB(d->pid());
  ASSERT_GT(idle, 0);

  // A burst at the writer's full rate: far more than a daemon without a bound would need to grow
  // past the bound, and what it reads of it is held back by the slow publisher.
  reader.SetPace(kSlowRecordsPerSecond);
  RssWatch rss(d->pid());
  write(400'000);
  out.close();
  std::this_thread::sleep_for(FloodLength());
  reader.SetPace(0);
  const int64_t read_in_flood = reader.Records();
  const int64_t peak = rss.Stop();

  ASSERT_TRUE(Eventually([&] { return reader.Records() >= written; }, 300s))
      << "read " << reader.Records() << " of " << written << "; " << reader.Fault() << d->Log();
  EXPECT_EQ(reader.Fault(), "");
  EXPECT_EQ(reader.PerSource()["file"], written);
  EXPECT_EQ(reader.Records(), written);
  EXPECT_LE(peak - idle, kBoundKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
  std::cerr << "log-files: idle " << idle << " KiB, peak " << peak << " KiB; read " << read_in_flood
            << " of " << written << " in the flood\n";
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

// While a publish waits for its receiver, what the collector sends meanwhile gathers into the
// next publish instead of waiting in calls of one chunk each (at most 100 metrics, the plugin's
// reply size): one call then carries many chunks, still in order and within the stream's bound.
TEST(StreamBound, WhatArrivesWhileAPublishWaitsJoinsTheNextPublish) {
  TempDir dir;
  std::unique_ptr<daemon::Daemon> d(StartDaemon(dir));
  ASSERT_TRUE(d->Started()) << d->Log();
  FifoReader reader(dir.File("out.fifo"));
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string file = logs + "/burst.log";
  { std::ofstream touch(file); }
  Create(*d, dir,
         Task("log-files",
              R"({"new_file_check_interval": "1s", "file_paths": [")" + logs + R"(/*.log"]})",
              dir.File("out.fifo")),
         "Forwarding logfile");
  std::ofstream out(file, std::ios::app);
  constexpr int64_t kLines = 20'000;
  reader.SetPace(5'000);
  for (int64_t i = 0; i < kLines; ++i) {
    out << "src=file seq=" << i << ' ' << std::string(100, 'y') << '\n';
  }
  out.close();
  ASSERT_TRUE(Eventually([&] { return reader.Records() >= kLines; }, 120s))
      << "read " << reader.Records() << " of " << kLines << "; " << reader.Fault() << d->Log();
  EXPECT_EQ(reader.Fault(), "");
  EXPECT_EQ(reader.Records(), kLines);
  // More than one reply of the plugin per publish, and no more than the stream's queue holds
  // (1,024 metrics and what one reply adds).
  EXPECT_GT(reader.LargestLine(), 100u);
  EXPECT_LE(reader.LargestLine(), 1024u + 100u);
  std::cerr << "largest publish: " << reader.LargestLine() << " records\n";
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

// A publish that waits longer than the daemon's limit for a call to a plugin (50 s): the file
// publisher's writes block while the test does not read the FIFO for 65 s. The batch waits
// instead of being cut, the collector is held back, and every message arrives once the test
// reads again, once and in order.
TEST(StreamBound, APublishThatWaitsPastTheCallLimitLosesNothing) {
  TempDir dir;
  std::unique_ptr<daemon::Daemon> d(StartDaemon(dir));
  ASSERT_TRUE(d->Started()) << d->Log();
  FifoReader reader(dir.File("out.fifo"));
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Create(*d, dir,
         Task("syslog",
              R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                  R"(}, "syslog": {"format": "rfc6587"}})",
              dir.File("out.fifo")),
         "Starting syslog server");
  TcpSender sender(port, "a");
  ASSERT_TRUE(sender.Send(100));
  ASSERT_TRUE(Eventually([&] { return reader.Records() == 100; }, 60s))
      << reader.Records() << " " << reader.Fault() << d->Log();

  reader.SetPace(-1);
  const auto stalled = std::chrono::steady_clock::now();
  // Far more than the FIFO's buffer holds, sent over the first seconds of the stall.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(sender.Send(100));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(65s - (std::chrono::steady_clock::now() - stalled));
  reader.SetPace(0);
  ASSERT_TRUE(Eventually([&] { return reader.Records() >= sender.Sent(); }, 120s))
      << "read " << reader.Records() << " of " << sender.Sent() << "; " << reader.Fault()
      << d->Log();
  EXPECT_EQ(reader.Fault(), "");
  EXPECT_EQ(reader.PerSource()["a"], sender.Sent());
  EXPECT_EQ(reader.Records(), sender.Sent());
  EXPECT_FALSE(d->Log().find("Publish job failed") != std::string::npos) << d->Log();
  EXPECT_EQ(d->Stop(), std::optional<int>(0)) << d->Log();
}

}  // namespace
}  // namespace zelk::tests::streambound
