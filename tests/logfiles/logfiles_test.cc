// The examples' log-files task through the built daemon and client, started once for
// the program: files in the test's folder are tailed by the compiled-in collector log-files and
// their new lines appear in the output file of the compiled-in publisher file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::logfiles {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Count;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

class LogFilesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    d_ = new daemon::Daemon(daemon::Args(ZELK_TOLZELKD_PATH, dir_->path()), dir_->File("z.sock"));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    }
    delete d_;
    delete dir_;
  }

  // The records of the publisher's output file so far.
  static std::vector<nlohmann::json> Records(const std::string& out) {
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

  static std::string Sh(const std::string& script) {
    auto r = testing::process::Run({"sh", "-c", script});
    return r ? r->out : r.error().Text();
  }

  static TempDir* dir_;
  static daemon::Daemon* d_;
};

TempDir* LogFilesE2E::dir_ = nullptr;
daemon::Daemon* LogFilesE2E::d_ = nullptr;

TEST_F(LogFilesE2E, TheExampleTaskStreamsNewLinesIntoTheFileAndThePluginIsListed) {
  const std::string logs = dir_->File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  { std::ofstream(logs + "/a.log") << "present before the task\n"; }
  const std::string out = dir_->File("log-lines.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/log-files-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/log-lines.json", out);
  ReplaceAll(manifest, "new_file_check_interval: 5s", "new_file_check_interval: 1s");
  ReplaceAll(manifest, "        - /var/log/zelk-example/*.log\n",
             "        - " + logs + "/*.log\n        - " + logs + "/a.log\n        - " + logs +
                 "/none/*.log\n");
  const std::string task_file = dir_->Write("task.yaml", manifest);
  auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d_->Log();
  ASSERT_TRUE(d_->WaitForLog("Forwarding logfile", 20s)) << d_->Log();

  const auto appended = std::chrono::steady_clock::now();
  ASSERT_EQ(Sh("echo x >> '" + logs + "/a.log'"), "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - appended, 3s);
  auto records = Records(out);
  ASSERT_EQ(records.size(), 1u) << records.size();
  EXPECT_EQ(records[0]["data"], "x") << records[0];
  EXPECT_EQ(records[0]["tags"]["source"], "a.log") << records[0];
  // The metric is added as |log-files|[file=<path>]|string_line; the file publisher writes every
  // namespace with "/" between the elements.
  EXPECT_EQ(records[0]["namespace"], "/log-files/[file=" + logs + "/a.log]/string_line")
      << records[0];

  // A later file comes from its first line, and the pass that finds it has not logged the
  // missing pattern again.
  { std::ofstream(logs + "/b.log") << "b 1\nb 2\n"; }
  ASSERT_TRUE(Eventually([&] { return Records(out).size() >= 3; }, 10s)) << d_->Log();
  records = Records(out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["data"], "b 1");
  EXPECT_EQ(records[2]["data"], "b 2");
  EXPECT_EQ(records[2]["tags"]["source"], "b.log");
  // a.log matched two patterns and is tailed once.
  EXPECT_EQ(Count(d_->Lines(), "Forwarding logfile"), 2u) << d_->Log();
  EXPECT_EQ(Count(d_->Lines(), "Cannot forward path, it may not exist"), 1u) << d_->Log();
  for (const auto& r : records) EXPECT_NE(r["data"], "present before the task");

  // The collector the task runs is listed with its version.
  auto listed = d_->Client(ZELK_TOLZELK_PATH, {"plugin", "list"});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->status, 0) << listed->out;
  std::istringstream lines(listed->out);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.find("log-files") != std::string::npos && line.find("17.4.8") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << listed->out;

  // Stopped and started again, the task loads its compiled-in plugins anew and tails again.
  const size_t at = created->out.find("ID: ");
  ASSERT_NE(at, std::string::npos) << created->out;
  const std::string id = created->out.substr(at + 4, created->out.find('\n', at) - at - 4);
  for (const char* verb : {"stop", "start"}) {
    auto r = d_->Client(ZELK_TOLZELK_PATH, {"task", verb, id});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->status, 0) << verb << ": " << r->out << d_->Log();
  }
  ASSERT_TRUE(Eventually([&] { return Count(d_->Lines(), "Forwarding logfile") >= 4; }, 20s))
      << d_->Log();
  ASSERT_EQ(Sh("echo again >> '" + logs + "/a.log'"), "");
  ASSERT_TRUE(Eventually([&] { return Records(out).size() >= 4; }, 10s)) << d_->Log();
  records = Records(out);
  EXPECT_EQ(records.back()["data"], "again");
  EXPECT_EQ(Count(d_->Lines(), "no plugins matched given action criteria"), 0u) << d_->Log();
}

// A value of /proc/<pid>/status, such as "Threads"; -1 when it cannot be read.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The inotify instances that `pid` holds open.
int InotifyInstances(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

TEST_F(LogFilesE2E, TenThousandFilesAreTailedByOneTaskWithAFewThreadsAndOneWatcher) {
  // Far past the inotify instances a user may hold by default (128): a task needs one.
  constexpr int kFiles = 10000;
  const std::string logs = dir_->File("many");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  auto name = [&](int i) { return fmt::format("{}/f{:05}.log", logs, i); };
  for (int i = 0; i < kFiles; ++i) std::ofstream(name(i)) << "present before the task\n";
  RecordProperty("max_user_instances",
                 ::zelk::testing::support::ReadAll("/proc/sys/fs/inotify/max_user_instances"));
  RecordProperty("max_user_watches",
                 ::zelk::testing::support::ReadAll("/proc/sys/fs/inotify/max_user_watches"));
  const int inotify_before = InotifyInstances(d_->pid());

  const std::string out = dir_->File("many-lines.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/log-files-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/log-lines.json", out);
  ReplaceAll(manifest, "new_file_check_interval: 5s", "new_file_check_interval: 1s");
  ReplaceAll(manifest, "        - /var/log/zelk-example/*.log\n", "        - " + logs + "/*.log\n");
  const std::string task_file = dir_->Write("many-task.yaml", manifest);
  auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d_->Log();
  ASSERT_TRUE(d_->WaitFor(
      [&](const std::vector<std::string>& lines) {
        return Count(lines, "Forwarding logfile") >= static_cast<size_t>(kFiles);
      },
      120s))
      << Count(d_->Lines(), "Forwarding logfile") << " files forwarded";
  // The files are taken up in name order, each from its end: once a line written into the last
  // one arrives, every file is followed.
  auto last_poke = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(Eventually(
      [&] {
        if (std::chrono::steady_clock::now() - last_poke >= 500ms) {
          last_poke = std::chrono::steady_clock::now();
          std::ofstream(name(kFiles - 1), std::ios::app) << "ready\n";
        }
        return ::zelk::testing::support::ReadAll(out).find("\"ready\"") != std::string::npos;
      },
      60s))
      << d_->Log();

  for (int i = 0; i < kFiles; ++i) std::ofstream(name(i), std::ios::app) << "line " << i << "\n";
  auto arrived = [&] {
    const std::string text = ::zelk::testing::support::ReadAll(out);
    size_t n = 0;
    for (size_t at = text.find("\"line "); at != std::string::npos;
         at = text.find("\"line ", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return arrived() >= static_cast<size_t>(kFiles); }, 120s))
      << arrived() << " of " << kFiles << " lines";
  const long threads = StatusField(d_->pid(), "Threads");
  RecordProperty("daemon_threads", std::to_string(threads));
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 100);
  EXPECT_EQ(InotifyInstances(d_->pid()) - inotify_before, 1);

  // Every line once, under its own file's namespace and name.
  std::map<std::string, int> seen;
  for (const auto& r : Records(out)) {
    const std::string data = r["data"];
    if (data == "ready") continue;
    ++seen[data];
    EXPECT_NE(data, "present before the task");
    if (!data.starts_with("line ")) continue;
    const std::string path = name(std::stoi(data.substr(5)));
    EXPECT_EQ(r["namespace"], "/log-files/[file=" + path + "]/string_line") << r;
    EXPECT_EQ(r["tags"]["source"], path.substr(logs.size() + 1)) << r;
  }
  int missing = 0, doubled = 0;
  for (int i = 0; i < kFiles; ++i) {
    const int n = seen["line " + std::to_string(i)];
    missing += n == 0 ? 1 : 0;
    doubled += n > 1 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(Count(d_->Lines(), "Creating follower failed"), 0u);
  EXPECT_EQ(Count(d_->Lines(), "follower error"), 0u);
}

class LogFilesRotationE2E : public LogFilesE2E, public ::testing::WithParamInterface<int> {};

TEST_P(LogFilesRotationE2E, EveryLineOnceWhenLogrotateRunsWhileTheTaskLags) {
  // Bursts far faster than the daemon reads them, real logrotate (create) after each: every
  // rotated file is found again under each new name it gets, and still every line comes once.
  const int rotations = GetParam();
  const std::string logs = dir_->File("rotating");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string app = logs + "/app.log";
  { std::ofstream(app) << ""; }
  const std::string conf =
      dir_->Write("rotate.conf", app + " {\n  rotate 9\n  create\n  missingok\n}\n");
  const std::string out = dir_->File("rotated-lines.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/log-files-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/log-lines.json", out);
  ReplaceAll(manifest, "new_file_check_interval: 5s", "new_file_check_interval: 1s");
  ReplaceAll(manifest, "        - /var/log/zelk-example/*.log\n", "        - " + app + "*\n");
  const std::string task_file = dir_->Write("rotating-task.yaml", manifest);
  auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d_->Log();
  ASSERT_TRUE(d_->WaitFor([&](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("Forwarding logfile") != std::string::npos &&
             line.find(app) != std::string::npos;
    });
  })) << d_->Log();
  // The follower starts at the end of the file: once a line written now arrives, it is there.
  auto last_poke = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(Eventually(
      [&] {
        if (std::chrono::steady_clock::now() - last_poke >= 500ms) {
          last_poke = std::chrono::steady_clock::now();
          Sh("echo ready >> '" + app + "'");
        }
        return ::zelk::testing::support::ReadAll(out).find("\"ready\"") != std::string::npos;
      },
      30s))
      << d_->Log();

  constexpr int kBurst = 50000;
  int next = 1;
  for (int r = 0; r <= rotations; ++r) {
    ASSERT_EQ(Sh("seq " + std::to_string(next) + " " + std::to_string(next + kBurst - 1) + " >> '" +
                 app + "'"),
              "");
    next += kBurst;
    if (r < rotations) {
      ASSERT_EQ(Sh("logrotate -f -s '" + dir_->File("rotate.state") + "' '" + conf + "' 2>&1"), "");
    }
  }
  const int total = next - 1;
  // A last line in every file, read once the follower of its name has read what is before it.
  std::vector<std::string> names = {app};
  for (int k = 1; k <= rotations; ++k) names.push_back(app + "." + std::to_string(k));
  for (const auto& name : names) ASSERT_EQ(Sh("echo 'marker " + name + "' >> '" + name + "'"), "");
  auto values = [&] {
    std::vector<std::string> v;
    for (const auto& r : Records(out)) v.push_back(r["data"]);
    return v;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = ::zelk::testing::support::ReadAll(out);
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
          return text.find("\"marker " + name + "\"") != std::string::npos;
        });
      },
      240s))
      << d_->Log();
  std::map<std::string, int> seen;
  const auto all = values();
  for (const auto& v : all) ++seen[v];
  int doubled = 0, missing = 0;
  for (int i = 1; i <= total; ++i) {
    const int n = seen[std::to_string(i)];
    doubled += n > 1 ? 1 : 0;
    missing += n == 0 ? 1 : 0;
  }
  EXPECT_EQ(doubled, 0) << "of " << total << " lines";
  EXPECT_EQ(missing, 0) << "of " << total << " lines";
  for (const auto& name : names) EXPECT_EQ(seen["marker " + name], 1) << name;
  EXPECT_EQ(all.size(), static_cast<size_t>(total) + names.size() + seen["ready"]);
}

INSTANTIATE_TEST_SUITE_P(RotationsBehind, LogFilesRotationE2E, ::testing::Values(2, 3));

}  // namespace
}  // namespace zelk::tests::logfiles
