// Version-2 tasks through the built daemon. A task with several publishers hands every batch once
// to each of them: a scheduled task of the test collector program and a streaming task of the
// compiled-in log-files collector, each with two and with four publishers (the compiled-in file
// publisher and test publisher programs under names of their own), checked in what the
// publishers wrote and in the task's per-plugin counters. A stream that fails as soon as it opens
// is restarted after pauses that double, with no growth of the daemon's threads, and a stop ends
// such a pause at once. Neither run logs a failure that did not happen.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/timefmt/timefmt.h"
#include "testing/daemon/daemon.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::publishonce {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Count;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What one publisher wrote: its lines (one per publish) and the metrics in them. The compiled-in
// file publisher writes an array of metrics per line, the test publisher an object holding them
// under "metrics".
struct Written {
  size_t lines = 0;
  std::vector<json> metrics;
};

Written Read(const std::string& path) {
  Written w;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto doc = json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    ++w.lines;
    const json& list = doc.is_array() ? doc : doc.value("metrics", json::array());
    for (const auto& m : list) w.metrics.push_back(m);
  }
  return w;
}

size_t Threads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class PublishOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin folder: the test programs, and the test publisher under names of its own (a
    // program reports the name its settings give it, and the daemon checks it).
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(testing::plugins::v2::MockCollectorPath(),
                                    bin_ + "/zelk-test-v2-collector-mock");
    std::filesystem::create_symlink(testing::plugins::v2::MockStreamingCollectorPath(),
                                    bin_ + "/zelk-test-v2-streaming-collector-mock");
    for (const char* name : {"pub-b", "pub-c", "pub-d"}) {
      const std::string script = bin_ + "/" + name;
      std::ofstream(script) << "#!/bin/sh\nZELK_V2_FILE_PUBLISHER='{\"name\":\"" << name
                            << "\"}' exec '" << testing::plugins::v2::FilePublisherPath()
                            << "' \"$@\"\n";
      std::filesystem::permissions(script, std::filesystem::perms(0755));
    }
    d_.emplace(daemon::Args(ZELK_TOLZELKD_PATH, dir_.path(), {"--plugin-path", bin_}),
               dir_.File("z.sock"));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }

  // The first `n` publishers, each writing into a file of its own, named after it.
  json Publishers(size_t n) const {
    json list = json::array();
    for (const char* name : {"file", "pub-b", "pub-c", "pub-d"}) {
      if (list.size() == n) break;
      json p = {{"plugin_name", name}, {"config", {{"file", Out(name)}}}};
      if (std::string(name) != "file") p["binary_name"] = name;
      list.push_back(std::move(p));
    }
    return list;
  }
  std::string Out(const std::string& publisher) const { return dir_.File(publisher + ".out"); }

  std::string Create(const json& manifest) {
    auto r = d_->Do("POST", "/v3/tasks", manifest.dump());
    EXPECT_EQ(r.status, 201) << r.body << d_->Log();
    auto doc = json::parse(r.body, nullptr, false);
    if (!doc.is_array() || doc.empty()) return "";
    return doc[0].value("id", "");
  }

  json Details(const std::string& id) {
    auto doc = json::parse(d_->Do("GET", "/v3/tasks/" + id).body, nullptr, false);
    return doc.is_array() && !doc.empty() ? doc[0] : json::object();
  }

  // Plugin name to the metrics the task's details count for it.
  std::map<std::string, int64_t> Counters(const std::string& id) {
    std::map<std::string, int64_t> out;
    for (const auto& p : Details(id).value("plugins_used", json::array())) {
      out[p.value("name", "")] = p["counters"].value("total_metrics", int64_t{-1});
    }
    return out;
  }

  // Whether the task's collector and its `n` publishers have all counted `want` metrics (any
  // number of at least `want` when `at_least`), the same for each.
  bool Agree(const std::string& id, size_t n, int64_t want, bool at_least = false) {
    last_ = Counters(id);
    if (last_.size() != n + 1) return false;
    const int64_t first = last_.begin()->second;
    for (const auto& [name, count] : last_) {
      if (count != first) return false;
    }
    return at_least ? first >= want : first == want;
  }
  std::string LastCounters() const {
    std::string out;
    for (const auto& [name, count] : last_) out += name + "=" + std::to_string(count) + " ";
    return out;
  }

  void StopTask(const std::string& id) {
    auto r = d_->Do("PUT", "/v3/tasks/" + id + "?action=stop");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(Eventually([&] { return Details(id).value("task_state", "") == "Stopped"; }, 30s))
        << Details(id) << d_->Log();
  }

  // The daemon's end, after which its log holds no failure that did not happen: detaching a task
  // that nothing serves any more (every stop of the daemon does that) is none.
  void StopDaemonAndCheckTheLog() {
    EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    const auto lines = d_->Lines();
    EXPECT_EQ(Count(lines, "Failures while detaching plugins"), 0u) << d_->Log();
    for (const auto& line : lines) {
      if (line.find("level=error") == std::string::npos) continue;
      EXPECT_EQ(line.find("no plugins matched given action criteria"), std::string::npos) << line;
    }
    // Each batch shipped is no news at the info level.
    EXPECT_EQ(Count(lines, "Publishing metrics for the task"), 0u);
  }

  TempDir dir_;
  const std::string bin_ = dir_.File("bin");
  std::optional<daemon::Daemon> d_;
  std::map<std::string, int64_t> last_;
};

class ScheduledTask : public PublishOnceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ScheduledTask, EachFiringReachesEveryPublisherOnce) {
  const size_t n = GetParam();
  constexpr int64_t kPerFiring = 5;
  const std::string id = Create({{"version", 2},
                                 {"schedule", {{"type", "simple"}, {"interval", "300ms"}}},
                                 {"plugins",
                                  {{{"plugin_name", "mock-v2"},
                                    {"binary_name", "zelk-test-v2-collector-mock"},
                                    {"config", {{"count", kPerFiring}}},
                                    {"publish", Publishers(n)}}}}});
  ASSERT_FALSE(id.empty());
  // While it runs, the counters of the collector and of every publisher meet between firings.
  ASSERT_TRUE(Eventually([&] { return Agree(id, n, 3 * kPerFiring, true); }, 60s))
      << LastCounters() << d_->Log();

  StopTask(id);
  const int64_t hits = Details(id).value("hit_count", int64_t{0});
  ASSERT_GE(hits, 3);
  for (const auto& p : Publishers(n)) {
    const std::string name = p["plugin_name"];
    const std::string out = Out(name);
    // A publish of the last firing may still be writing.
    EXPECT_TRUE(Eventually(
        [&] { return Read(out).metrics.size() >= static_cast<size_t>(hits * kPerFiring); }, 10s))
        << name;
    const Written w = Read(out);
    EXPECT_EQ(w.lines, static_cast<size_t>(hits)) << name;
    EXPECT_EQ(w.metrics.size(), static_cast<size_t>(hits * kPerFiring)) << name;
  }
  StopDaemonAndCheckTheLog();
}

INSTANTIATE_TEST_SUITE_P(Publishers, ScheduledTask, ::testing::Values(2, 4));

class StreamingTask : public PublishOnceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StreamingTask, EachLineReachesEveryPublisherOnce) {
  const size_t n = GetParam();
  constexpr int kLines = 1000;
  const std::string logs = dir_.File("logs");
  std::filesystem::create_directories(logs);
  { std::ofstream(logs + "/app.log") << ""; }
  const std::string id =
      Create({{"version", 2},
              {"schedule", {{"type", "streaming"}}},
              {"plugins",
               {{{"plugin_name", "log-files"},
                 {"config", {{"new_file_check_interval", "1s"}, {"file_paths", {logs + "/*.log"}}}},
                 {"metrics", {"|log-files|[file]|string_line"}},
                 {"publish", Publishers(n)}}}}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(d_->WaitForLog("Forwarding logfile", 30s)) << d_->Log();
  auto append = [&](const std::string& line) {
    std::ofstream(logs + "/app.log", std::ios::app) << line << "\n";
  };
  // The collector reads what comes after the end it found: a line written until one arrives
  // shows that it has found it.
  ASSERT_TRUE(Eventually(
      [&] {
        append("ready");
        return !Read(Out("file")).metrics.empty();
      },
      30s))
      << d_->Log();
  {
    std::ofstream log(logs + "/app.log", std::ios::app);
    for (int i = 0; i < kLines; ++i) log << "line " << i << "\n";
  }
  // The lines of the burst, as text, each as often as the publisher got it.
  auto burst = [&](const std::string& publisher) {
    std::multiset<std::string> lines;
    for (const auto& m : Read(Out(publisher)).metrics) {
      const std::string text = m.contains("data") ? m.value("data", "") : m.value("value", "");
      if (text.starts_with("line ")) lines.insert(text);
    }
    return lines;
  };
  std::map<std::string, size_t> readies;
  for (const auto& p : Publishers(n)) {
    const std::string name = p["plugin_name"];
    ASSERT_TRUE(Eventually([&] { return burst(name).size() >= kLines; }, 60s))
        << name << ": " << burst(name).size() << "\n"
        << d_->Log();
    readies[name] = Read(Out(name)).metrics.size() - burst(name).size();
  }
  // The collector's counters follow every few seconds; they count the ready lines too.
  const int64_t total = kLines + static_cast<int64_t>(readies["file"]);
  EXPECT_TRUE(Eventually([&] { return Agree(id, n, total); }, 60s)) << LastCounters();
  for (const auto& p : Publishers(n)) {
    const std::string name = p["plugin_name"];
    const auto lines = burst(name);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kLines)) << name;
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), static_cast<size_t>(kLines))
        << name;
    EXPECT_EQ(readies[name], readies["file"]) << name;
  }
  StopTask(id);
  StopDaemonAndCheckTheLog();
}

INSTANTIATE_TEST_SUITE_P(Publishers, StreamingTask, ::testing::Values(2, 4));

// The times at which the daemon logged `message`, in order.
std::vector<pkg::timefmt::TimePoint> LoggedAt(const std::vector<std::string>& lines,
                                              const std::string& message) {
  std::vector<pkg::timefmt::TimePoint> out;
  for (const auto& line : lines) {
    if (line.find("msg=\"" + message + "\"") == std::string::npos) continue;
    const size_t from = line.find("time=\"");
    if (from == std::string::npos) continue;
    const size_t to = line.find('"', from + 6);
    if (auto t = pkg::timefmt::ParseRFC3339Nano(line.substr(from + 6, to - from - 6))) {
      out.push_back(*t);
    }
  }
  return out;
}

TEST_F(PublishOnceTest, AStreamThatFailsAtOnceIsRestartedAfterGrowingPausesAndStopsPromptly) {
  const std::string id = Create({{"version", 2},
                                 {"schedule", {{"type", "streaming"}}},
                                 {"plugins",
                                  {{{"plugin_name", "mock-streaming-v2"},
                                    {"binary_name", "zelk-test-v2-streaming-collector-mock"},
                                    {"config", {{"fail_collect", "cannot bind"}}},
                                    {"publish",
                                     {{{"plugin_name", "pub-b"},
                                       {"binary_name", "pub-b"},
                                       {"config", {{"file", Out("pub-b")}}}}}}}}}});
  ASSERT_FALSE(id.empty());
  auto failures = [&] { return LoggedAt(d_->Lines(), "Error while streaming").size(); };
  ASSERT_TRUE(Eventually([&] { return failures() >= 2; }, 60s)) << d_->Log();
  const size_t threads = Threads(d_->pid());
  // Pauses of 0.5 s, 1 s, 2 s and 4 s: five failures take at least 7.5 s.
  ASSERT_TRUE(Eventually([&] { return failures() >= 5; }, 90s)) << d_->Log();
  const auto at = LoggedAt(d_->Lines(), "Error while streaming");
  const std::vector<std::chrono::milliseconds> least{500ms, 1s, 2s, 4s};
  for (size_t i = 0; i < least.size(); ++i) {
    EXPECT_GE(at[i + 1] - at[i], least[i]) << "restart " << i + 1 << "\n" << d_->Log();
  }
  EXPECT_EQ(failures(), 5u) << d_->Log();
  // Every restart left nothing running behind (a parked pool thread or two may come and go).
  EXPECT_LE(Threads(d_->pid()), threads + 4);
  EXPECT_EQ(Details(id).value("task_state", ""), "Running");

  // The task now waits 8 s: a stop ends the pause at once.
  const auto stopping = std::chrono::steady_clock::now();
  StopTask(id);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
  EXPECT_EQ(failures(), 5u);
  StopDaemonAndCheckTheLog();
}

}  // namespace
}  // namespace zelk::tests::publishonce
