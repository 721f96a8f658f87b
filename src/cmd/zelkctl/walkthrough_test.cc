// The whole road with the real daemon on a temporary socket: load the three test plugins, create
// a task from the examples' task file, watch it, see the publisher's file fill, stop and remove
// the task and unload the collector.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/daemon/daemon.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::cmd::zelkctl {
namespace {

namespace process = testing::process;
constexpr auto kDeadline = std::chrono::seconds(60);

class WalkthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = "http+unix://" + dir_.path() + "/z.sock";
    // Sanitizer builds of the test plugins are larger than the default upload limit. The
    // autoload folders exist and hold no task, so that only the walk through's own task runs.
    const std::string autoload = dir_.File("autoload");
    std::filesystem::create_directories(autoload);
    const std::string config =
        dir_.Write("config.yaml",
                   "restapi:\n  max_uploaded_file_size: 1073741824\n"
                   "control:\n  plugin_upload_path: " +
                       dir_.File("uploaded") + "\n  tasks_autoload_path: " + autoload + "\n");
    auto p = process::Process::Spawn(
        testing::daemon::Args(ZELK_TOLZELKD_PATH, dir_.path(),
                              {"--config", config, "--auto-discover", autoload}),
        testing::daemon::Env());
    ASSERT_TRUE(p) << p.error().Text();
    daemon_.emplace(std::move(*p));
    ASSERT_TRUE(testing::support::Eventually(
        [&] {
          return Run({"plugin", "list"}).status == 0;
        },
        kDeadline))
        << daemon_->ReadAll(std::chrono::seconds(1));
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(std::chrono::seconds(30));
    }
  }

  // Loads the three test plugins and creates the examples' task, publishing into this test's
  // folder; returns the task's id.
  std::string LoadAndCreate() {
    for (const std::string& plugin :
         {testing::plugins::MockCollectorPath(), testing::plugins::PassthroughProcessorPath(),
          testing::plugins::FilePublisherPath()}) {
      // A load starts the plugin under the sanitizers, which on a busy machine can take longer
      // than the client's default limit of 10 s.
      auto load = Run({"--timeout", "60s", "plugin", "load", plugin});
      EXPECT_EQ(load.status, 0) << load.out;
      auto result = nlohmann::json::parse(load.out, nullptr, false);
      if (!result.is_array() || result.empty()) {
        ADD_FAILURE() << load.out;
        return "";
      }
      EXPECT_TRUE(result[0].contains("loaded_plugin"));
      EXPECT_TRUE(result[0].contains("plugin_api_version"));
      EXPECT_TRUE(result[0].contains("Err"));
    }
    auto list = Run({"plugin", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.out.starts_with("NAME \t"));
    for (const char* column :
         {"TYPE", "API", "VERSION", "RUNTIME", "SIGNED", "STATUS", "LOADED TIME"}) {
      EXPECT_NE(list.out.find(column), std::string::npos) << list.out;
    }

    auto metrics = Run({"metric", "list"});
    EXPECT_EQ(metrics.status, 0);
    EXPECT_NE(metrics.out.find("/zelk/mock/foo"), std::string::npos) << metrics.out;

    // The examples' task file, publishing into this test's folder.
    std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/mock-file.yaml");
    std::stringstream text;
    text << in.rdbuf();
    out_file_ = dir_.path() + "/published.out";
    std::string manifest = text.str();
    const std::string example_out = "/tmp/zelk-mock-file.out";
    if (manifest.find(example_out) == std::string::npos) {
      ADD_FAILURE() << "the example's output file is not " << example_out;
      return "";
    }
    manifest.replace(manifest.find(example_out), example_out.size(), out_file_);
    const std::string task_file = dir_.Write("task.yaml", manifest);
    auto created = Run({"task", "create", "-t", task_file});
    EXPECT_EQ(created.status, 0) << created.out;
    EXPECT_NE(created.out.find("Task created\nID: "), std::string::npos) << created.out;
    EXPECT_NE(created.out.find("\nName: "), std::string::npos);
    EXPECT_NE(created.out.find("\nState: Running\n"), std::string::npos);
    const size_t at = created.out.find("ID: ") + 4;
    return created.out.substr(at, created.out.find('\n', at) - at);
  }

  // Waits until the file publisher has written its first batch of the collector's metric.
  bool Published() const {
    return testing::support::Eventually(
        [&] {
          std::ifstream f(out_file_);
          std::string first;
          return std::getline(f, first) && first.find("/zelk/mock/foo") != std::string::npos;
        },
        kDeadline);
  }

  // Waits until the daemon has no child process left: the instances of the task's plugins have
  // ended. Removing a task only starts their end: plugin control stops and kills each instance
  // on a thread of its own and then looks its plugin up, and a plugin unloaded (or a daemon
  // stopped) before that lookup is logged as an error. A user who unloads after the walk's
  // listing finds the instances gone.
  bool InstancesEnded() const {
    const std::string parent = std::to_string(daemon_->pid());
    return testing::support::Eventually(
        [&] {
          for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state, ppid;
            rest >> state >> ppid;
            if (ppid == parent) return false;
          }
          return true;
        },
        kDeadline);
  }

  // Moves what the daemon has written so far into log_, so that its pipe never fills.
  void Drain() {
    while (auto line = daemon_->ReadLine(std::chrono::milliseconds(0))) log_.push_back(*line);
  }

  process::Output Run(std::vector<std::string> args) {
    args.insert(args.begin(), {ZELK_TOLZELK_PATH, "-u", url_});
    auto out = process::Run(args, {.env = {"TZ=UTC", "ZELK_URL", "ZELK_REST_PASSWORD"}}, kDeadline);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : process::Output{};
  }

  testing::support::TempDir dir_;
  std::string url_;
  std::string out_file_;
  std::optional<process::Process> daemon_;
  std::vector<std::string> log_;
};

TEST_F(WalkthroughTest, LoadCreateWatchStopRemoveUnload) {
  const std::string id = LoadAndCreate();
  if (HasFailure()) return;

  // The watch prints lines until the daemon ends the stream; stop reading after a few.
  auto watch = process::Process::Spawn({ZELK_TOLZELK_PATH, "-u", url_, "task", "watch", id},
                                       {.env = {"TZ=UTC"}});
  ASSERT_TRUE(watch);
  auto line = watch->ReadLine(kDeadline);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("[") && line->ends_with("] /zelk/mock/foo = 7")) << *line;
  watch->Kill();

  ASSERT_TRUE(Published());

  auto stop = Run({"task", "stop", id});
  EXPECT_EQ(stop.out, "Task stopped\n");
  auto remove = Run({"task", "remove", id});
  EXPECT_EQ(remove.out, "Task removed\n");

  auto config = Run({"plugin", "config", "get", "collector:mock:1"});
  EXPECT_EQ(config.status, 1);
  EXPECT_NE(config.out.find("Unknown API response: "), std::string::npos) << config.out;
  EXPECT_NE(config.out.find("----- IMPLEMENT ME -----"), std::string::npos);

  auto unload = Run({"plugin", "unload", "collector", "mock", "1"});
  EXPECT_EQ(unload.status, 0) << unload.out;
  EXPECT_EQ(unload.out, "Plugin unloaded\nName: mock\nVersion: 1.0.0\nType: collector\n");
}

// The README's walk through, step by step, ends with a daemon log that holds no warning and no
// error: every outcome of it is the expected one.
TEST_F(WalkthroughTest, TheReadmeWalkThroughLogsNoWarningOrError) {
  const std::string id = LoadAndCreate();
  if (HasFailure()) return;
  Drain();
  EXPECT_EQ(Run({"plugin", "list"}).status, 0);
  EXPECT_EQ(Run({"metric", "list"}).status, 0);
  EXPECT_EQ(Run({"task", "list"}).status, 0);

  // The watch runs until Ctrl-C.
  auto watch = process::Process::Spawn({ZELK_TOLZELK_PATH, "-u", url_, "task", "watch", id},
                                       {.env = {"TZ=UTC"}});
  ASSERT_TRUE(watch);
  for (int i = 0; i < 2; ++i) {
    auto line = watch->ReadLine(kDeadline);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with("] /zelk/mock/foo = 7")) << *line;
  }
  watch->Signal(SIGINT);
  EXPECT_TRUE(watch->Wait(kDeadline).has_value());
  ASSERT_TRUE(Published());
  Drain();

  EXPECT_EQ(Run({"task", "stop", id}).out, "Task stopped\n");
  EXPECT_EQ(Run({"task", "remove", id}).out, "Task removed\n");
  EXPECT_TRUE(InstancesEnded());
  EXPECT_EQ(Run({"plugin", "unload", "collector", "mock", "1"}).status, 0);
  Drain();
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(kDeadline), std::optional<int>(0));
  const std::string rest = daemon_->ReadAll(kDeadline);
  std::istringstream lines(rest);
  for (std::string line; std::getline(lines, line);) log_.push_back(line);
  daemon_.reset();

  std::string bad;
  for (const std::string& line : log_) {
    for (const char* level : {"level=warning", "level=error", "level=fatal", "level=panic"}) {
      if (line.find(level) != std::string::npos) bad += line + "\n";
    }
  }
  EXPECT_EQ(bad, "");
  EXPECT_GT(log_.size(), 20u);
}

TEST_F(WalkthroughTest, ListAndDetailsOfARunningTask) {
  const std::string id = LoadAndCreate();
  if (HasFailure()) return;
  auto table = Run({"task", "list"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find(" TASK ID / PLUGIN "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(id), std::string::npos);

  auto details = Run({"task", "details", id});
  EXPECT_EQ(details.status, 0) << details.out;
  EXPECT_NE(details.out.find("\"plugins_used\""), std::string::npos);
}

}  // namespace
}  // namespace zelk::cmd::zelkctl
