// The examples' docker-logs task through the built daemon and client, on the test program's own
// dockerd: a container's lines are followed by the compiled-in collector docker-logs and appear
// in the output file of the compiled-in publisher file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/docker/engine.h"
#include "testing/support/eventually.h"
#include "testing/support/memory.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::dockerlogs {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::docker::Engine;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

std::vector<nlohmann::json> Records(const std::string& out) {
  std::vector<nlohmann::json> records;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_array()) continue;
    for (auto& r : doc) records.push_back(r);
  }
  return records;
}

// How many records of the output name `ns`, counted in the text without parsing it.
size_t CountOf(const std::string& out, const std::string& ns) {
  const std::string text = ::zelk::testing::support::ReadAll(out);
  const std::string needle = "\"namespace\":\"" + ns + "\"";
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The daemon running the example task against the test program's engine, into `out`.
class ExampleTask {
 public:
  explicit ExampleTask(const TempDir& dir)
      : d_(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock")),
        out_(dir.File("container-lines.json")) {
    EXPECT_TRUE(d_.Started()) << d_.Log();
    std::string manifest = ::zelk::testing::support::ReadAll(
        std::string(ZELK_SOURCE_DIR) + "/examples/tasks/docker-logs-file.yaml");
    ReplaceAll(manifest, "/var/log/Quorvel/Zelk/container-lines.json", out_);
    ReplaceAll(manifest, "unix:///var/run/docker.sock", "unix://" + Engine::Shared()->socket());
    ReplaceAll(manifest, "retry_interval: 60s", "retry_interval: 1s");
    const std::string task_file = dir.Write("task.yaml", manifest);
    auto created = d_.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
    EXPECT_TRUE(created) << created.error().Text();
    if (created) {
      EXPECT_EQ(created->status, 0) << created->out << d_.Log();
    }
    EXPECT_TRUE(d_.WaitForLog("Starting main pump", 20s)) << d_.Log();
  }
  daemon::Daemon& d() { return d_; }
  const std::string& out() const { return out_; }

 private:
  daemon::Daemon d_;
  std::string out_;
};

TEST(DockerLogsE2E, TheExampleTaskPublishesAContainersLinesIntoTheFile) {
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();

  const std::string out = dir.File("container-lines.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/docker-logs-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/container-lines.json", out);
  ReplaceAll(manifest, "unix:///var/run/docker.sock", "unix://" + engine->socket());
  ReplaceAll(manifest, "retry_interval: 60s", "retry_interval: 1s");
  const std::string task_file = dir.Write("task.yaml", manifest);
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  ASSERT_TRUE(d.WaitForLog("Starting main pump", 20s)) << d.Log();

  auto id = engine->Run("zelk-e2e-web", {"sh", "-c", "echo hello; echo world; sleep 3600"});
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(Eventually([&] { return Records(out).size() >= 2; }, 20s)) << d.Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["data"], "hello") << records[0];
  EXPECT_EQ(records[1]["data"], "world") << records[1];
  for (const auto& r : records) {
    EXPECT_EQ(r["namespace"], "/docker-logs/[container=zelk-e2e-web]/string_line") << r;
    EXPECT_EQ(r["tags"]["source"], "docker-logs") << r;
    EXPECT_EQ(r["tags"]["cName"], "zelk-e2e-web") << r;
    EXPECT_EQ(r["tags"]["cID"], id->substr(0, 12)) << r;
    EXPECT_EQ(r["tags"]["collector_plugin"], "docker-logs") << r;
  }

  // The collector the task runs is listed with its version.
  auto listed = d.Client(ZELK_TOLZELK_PATH, {"plugin", "list"});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->status, 0) << listed->out;
  std::istringstream lines(listed->out);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.find("docker-logs") != std::string::npos && line.find("17.4.8") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << listed->out;
  ASSERT_TRUE(engine->Remove(*id));
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

TEST(DockerLogsE2E, AContainerThatExitsRightAfterABurstHasEveryLineRead) {
  // The container is gone long before its lines are read: the engine keeps its log, and the
  // collector reads it to the end however far behind it is. The engine ends the follow stream of
  // a container that stops while it still sends what the log held when the stream was opened
  // (the first burst here), without the second burst: that part is read from the log again.
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  TempDir dir;
  ExampleTask task(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr int kLines = 110000;
  auto id = engine->Run("zelk-e2e-burst", {"sh", "-c", "seq 1 100000; sleep 2; seq 100001 110000"});
  ASSERT_TRUE(id) << id.error().Text();
  const std::string ns = "/docker-logs/[container=zelk-e2e-burst]/string_line";
  // The pump ends once it has read the stream to its end; its last lines are then on their way
  // to the file, which under load can take a while.
  ASSERT_TRUE(task.d().WaitForLog("Container pump closed", 240s)) << task.d().Log();
  const bool all = Eventually([&] { return CountOf(task.out(), ns) >= kLines; }, 240s);
  ASSERT_TRUE(all) << CountOf(task.out(), ns) << " of " << kLines << " lines arrived\n"
                   << task.d().Log();
  std::vector<int> seen(kLines + 1, 0);
  size_t records = 0;
  int before = 0;  // the container's lines come in the order it wrote them
  for (const auto& r : Records(task.out())) {
    if (r["namespace"] != ns) continue;
    ++records;
    const int n = std::stoi(r["data"].get<std::string>());
    ASSERT_GE(n, 1);
    ASSERT_LE(n, kLines);
    ASSERT_GT(n, before) << "record " << records;
    before = n;
    ++seen[n];
  }
  EXPECT_EQ(records, size_t{kLines});
  for (int n = 1; n <= kLines; ++n) ASSERT_EQ(seen[n], 1) << "line " << n;
  ASSERT_TRUE(engine->Remove(*id));
  EXPECT_EQ(task.d().Stop(), std::optional<int>(0)) << task.d().Log();
}

TEST(DockerLogsE2E, ALongLineComesAsOneRecordUpToTheLongestLine) {
  // The engine cuts a line into frames of 16 KiB; the collector joins them up to its line feed.
  // A line past the longest one (1 MiB) comes in pieces of that size.
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  TempDir dir;
  ExampleTask task(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto id = engine->Run(
      "zelk-e2e-long",
      {"sh", "-c",
       "head -c 1048576 /dev/zero | tr '\\0' a; echo; head -c 40000 /dev/zero | tr '\\0' b; "
       "echo; echo short; head -c 1048581 /dev/zero | tr '\\0' c; echo; echo end"});
  ASSERT_TRUE(id) << id.error().Text();
  const std::string ns = "/docker-logs/[container=zelk-e2e-long]/string_line";
  ASSERT_TRUE(Eventually([&] { return CountOf(task.out(), ns) >= 6; }, 60s)) << [&] {
    std::string got;
    for (const auto& r : Records(task.out())) {
      const std::string v = r["data"];
      got += std::to_string(v.size()) + " bytes: " + v.substr(0, 10) + "\n";
    }
    return got + task.d().Log();
  }();
  ASSERT_TRUE(task.d().WaitForLog("Container pump closed", 20s)) << task.d().Log();
  std::vector<std::string> values;
  for (const auto& r : Records(task.out())) {
    if (r["namespace"] == ns) values.push_back(r["data"]);
  }
  const std::vector<std::string> want = {std::string(1 << 20, 'a'),
                                         std::string(40000, 'b'),
                                         "short",
                                         std::string(1 << 20, 'c'),
                                         "ccccc",
                                         "end"};
  ASSERT_EQ(values.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(values[i].size(), want[i].size()) << i;
    EXPECT_TRUE(values[i] == want[i]) << i << ": " << values[i].substr(0, 40);
  }
  ASSERT_TRUE(engine->Remove(*id));
  EXPECT_EQ(task.d().Stop(), std::optional<int>(0)) << task.d().Log();
}

// The file publisher's output as a FIFO that a thread of the test reads, slowly or at full speed:
// one JSON array of records a line, each record's data a container line that begins with its
// number. The numbers must come once each, in order from 1.
class SlowOutput {
 public:
  explicit SlowOutput(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
      return;
    }
    // Open for writing too: the FIFO never reads as ended between two of the publisher's writes.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) ADD_FAILURE() << "open " << path_ << ": " << std::strerror(errno);
    reader_ = std::thread([this] { Read(); });
  }
  ~SlowOutput() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Records a second; 0: as fast as they come.
  void Pace(int per_second) {
    std::lock_guard lock(mu_);
    pace_ = per_second;
    since_ = std::chrono::steady_clock::now();
    paced_ = 0;
  }
  int64_t Records() const { return records_.load(); }
  std::string Fault() const {
    std::lock_guard lock(mu_);
    return fault_;
  }

 private:
  // Whether the pace set has been reached: the slow publisher then waits.
  bool Ahead() {
    std::lock_guard lock(mu_);
    if (pace_ <= 0) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - since_);
    return paced_ * 1000 / pace_ > ms.count();
  }
  void Read() {
    std::string pending;
    std::vector<char> buf(64 << 10);
    while (!stop_) {
      if (Ahead()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // A slow reader takes little at a time, so that the FIFO's buffer stays full.
      const bool slow = [&] {
        std::lock_guard lock(mu_);
        return pace_ > 0;
      }();
      const ssize_t n = ::read(fd_, buf.data(), slow ? 4096 : buf.size());
      if (n <= 0) continue;
      pending.append(buf.data(), size_t(n));
      size_t from = 0;
      for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        Check(std::string_view(pending).substr(from, nl - from));
      }
      pending.erase(0, from);
    }
  }
  void Check(std::string_view line) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_array()) return;
    std::lock_guard lock(mu_);
    for (const auto& r : doc) {
      const std::string data = r.value("data", "");
      const int64_t n = std::strtoll(data.c_str(), nullptr, 10);
      const int64_t want = records_.load() + 1;
      if (n != want && fault_.empty()) {
        fault_ = "record " + std::to_string(want) + " is \"" + data.substr(0, 20) + "\"";
      }
      ++records_;
      ++paced_;
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<int64_t> records_ = 0;
  mutable std::mutex mu_;
  int pace_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  int64_t paced_ = 0;
  std::string fault_;
  std::thread reader_;
};

TEST(DockerLogsE2E, AContainerFloodingASlowPublisherWaitsInItsLogAndLosesNothing) {
  // A container writes 300,000 lines of about 110 bytes at full speed while the file publisher's
  // output is read at 1,000 records a second for 20 s: the daemon reads the container's stream no
  // faster than the publisher takes its lines, so its memory stays within 64 MiB of what it held
  // with the task idle; then the output is read at full speed and every line arrives once, in
  // order.
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  constexpr int64_t kWarm = 1000, kLines = 300000;
  constexpr int64_t kBoundKiB = 64 * 1024;
  TempDir dir;
  const std::string fifo = dir.File("container-lines.fifo");
  SlowOutput out(fifo);
  // The sanitizer's quarantine of freed memory (256 MiB by default) would be measured as growth
  // whatever the daemon holds: the test keeps it small.
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"),
                   daemon::Env({::zelk::testing::support::SmallQuarantineEnv()}));
  ASSERT_TRUE(d.Started()) << d.Log();
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/docker-logs-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/container-lines.json", fifo);
  ReplaceAll(manifest, "unix:///var/run/docker.sock", "unix://" + engine->socket());
  ReplaceAll(manifest, "retry_interval: 60s", "retry_interval: 1s");
  auto created =
      d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", dir.Write("task.yaml", manifest)});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  ASSERT_TRUE(d.WaitForLog("Starting main pump", 20s)) << d.Log();
  // The task idle: a first container's lines have gone through, so the pump's threads and the
  // path's buffers have been made once.
  auto warm =
      engine->Run("zelk-e2e-warm", {"sh", "-c", "seq 1 " + std::to_string(kWarm) + "; sleep 3600"});
  ASSERT_TRUE(warm) << warm.error().Text();
  ASSERT_TRUE(Eventually([&] { return out.Records() >= kWarm; }, 60s)) << out.Records();
  const int64_t idle = ::zelk::testing::support::ResidentKiB(d.pid());
  ASSERT_GT(idle, 0);

  out.Pace(1000);
  auto id = engine->Run(
      "zelk-e2e-flood",
      {"sh", "-c",
       "seq " + std::to_string(kWarm + 1) + " " + std::to_string(kWarm + kLines) +
           " | sed 's/$/ "
           "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
           "xxxxxxxxxxxxxxxxxxxxxx/'; sleep 3600"});
  ASSERT_TRUE(id) << id.error().Text();
  int64_t peak = idle;
  const auto slow_until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < slow_until) {
    peak = std::max(peak, ::zelk::testing::support::ResidentKiB(d.pid()));
    std::this_thread::sleep_for(100ms);  // a sample of the daemon's memory every 100 ms
  }
  out.Pace(0);
  const bool all = Eventually(
      [&] {
        peak = std::max(peak, ::zelk::testing::support::ResidentKiB(d.pid()));
        return out.Records() >= kWarm + kLines;
      },
      240s);
  EXPECT_TRUE(all) << out.Records() << " of " << kWarm + kLines << " lines arrived";
  EXPECT_EQ(out.Records(), kWarm + kLines);
  EXPECT_EQ(out.Fault(), "");
  // What the daemon added while flooded: the lines waited in the container's log, not in the
  // daemon (the docker-logs side holds at most its reader's queue, 1,024 lines or 1 MiB, and the
  // collect context its bound). A reader that read on ahead of the metric path would add the
  // whole flood (above 200 MiB here).
  std::cout << "daemon RSS idle " << idle / 1024 << " MiB, peak while flooded " << peak / 1024
            << " MiB (+" << (peak - idle) / 1024 << " MiB)\n";
  EXPECT_LE(peak - idle, kBoundKiB) << "idle " << idle << " KiB, peak " << peak << " KiB";
  ASSERT_TRUE(engine->Remove(*id));
  ASSERT_TRUE(engine->Remove(*warm));
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::dockerlogs
