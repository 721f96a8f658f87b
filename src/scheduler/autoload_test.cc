#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"
#include "scheduler/scheduler.h"
#include "testing/scheduler/fake_controller.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::scheduler::FakeController;
using testing::support::Eventually;
using testing::support::TempDir;

constexpr std::string_view kCpuYaml = R"(
version: 1
schedule:
  type: simple
  interval: 1h
start: false
workflow:
  collect:
    metrics:
      /zelk/mock/foo: {}
    publish:
      - plugin_name: file
)";

constexpr std::string_view kCpuJson = R"({"version": 1, "name": "json-task",
  "schedule": {"type": "simple", "interval": "1h"},
  "workflow": {"collect": {"metrics": {"/zelk/mock/foo": {}}}}})";

class AutoloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary copies go to a folder of the test's own, set before any thread of the test runs.
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    sink_ = pkg::log::CaptureForTest();
  }
  void TearDown() override {
    if (s_) s_->Stop();
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  void StartScheduler(int64_t limit, std::chrono::nanoseconds unit,
                      const std::vector<std::string>& files) {
    Config cfg = GetDefaultConfig();
    cfg.TaskAutostartAttemptsLimit = limit;
    schedulerParameters params;
    params.autoloadDelayUnit = unit;
    s_ = New(cfg, params);
    s_->AddPluginsController(ctrl_, 1);
    s_->AddTasksAutoloadPaths(files);
    ASSERT_TRUE(s_->Start());
  }

  std::vector<pkg::log::Record> Attempts() const {
    return sink_->WithMessage("Processing task file...");
  }
  // The temporary copies left in the folder.
  int Leftovers() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      n += e.path().filename().string().starts_with("yaml2json") ? 1 : 0;
    }
    return n;
  }

  TempDir files_;
  TempDir tmp_;
  std::optional<std::string> oldTmp_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<FakeController> ctrl_ = std::make_shared<FakeController>();
  std::shared_ptr<scheduler> s_;
};

TEST_F(AutoloadTest, TaskOfAFileIsStartedAndNamedAfterIt) {
  // Autoload returns while the file's attempt is still in the controller.
  pkg::sync::Signal release;
  ctrl_->on_load = [&](const std::string&) -> std::optional<Error> {
    release.Wait();
    return std::nullopt;
  };
  StartScheduler(-1, 1ms, {files_.Write("cpu.yaml", kCpuYaml)});
  s_->Autoload();
  EXPECT_TRUE(sink_->Contains("Done"));
  EXPECT_TRUE(s_->GetTasks().empty());
  release.Close();

  ASSERT_TRUE(sink_->WaitForMessage("Created task", 30s));
  auto tasks = s_->GetTasks();
  ASSERT_EQ(tasks.size(), 1u);
  const auto& t = tasks.begin()->second;
  EXPECT_EQ(t->GetName(), "cpu.yaml-" + t->ID().substr(0, t->ID().find('-')));
  // Started although the file says "start": false.
  EXPECT_TRUE(t->State() == TaskState::kSpinning || t->State() == TaskState::kFiring);
  EXPECT_EQ(Attempts().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return Leftovers() == 0; }));
}

TEST_F(AutoloadTest, FileIsTriedAgainAfterGrowingDelays) {
  // The collector can be loaded from the third attempt on.
  std::atomic<int> collectorLoads{0};
  ctrl_->on_load = [&](const std::string& name) -> std::optional<Error> {
    if (name.empty() && collectorLoads.fetch_add(1) < 2) return Error("plugin not found");
    return std::nullopt;
  };
  StartScheduler(-1, 1ms, {files_.Write("cpu.yaml", kCpuYaml)});
  s_->Autoload();
  ASSERT_TRUE(sink_->WaitForMessage("Created task", 30s));
  std::vector<std::string> seen;
  for (const auto& r : Attempts()) {
    seen.push_back(pkg::value::Sprint(r.fields.at("attempt_no")) + "@" +
                   pkg::value::Sprint(r.fields.at("delay")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1@0", "2@20", "3@40"}));
  EXPECT_EQ(sink_->WithMessage("Failed to create task(s)").size(), 2u);
  EXPECT_EQ(s_->GetTasks().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return Leftovers() == 0; }));
}

TEST_F(AutoloadTest, AttemptsLimitAllowsOneAttemptFewerThanItSays) {
  ctrl_->load_error = Error("plugin not found");
  const std::string file = files_.Write("cpu.yaml", kCpuYaml);
  StartScheduler(1, 1ms, {file});
  s_->Autoload();
  s_->Stop();
  EXPECT_TRUE(Attempts().empty());

  sink_->Clear();
  StartScheduler(2, 1ms, {file});
  s_->Autoload();
  ASSERT_TRUE(sink_->WaitForMessage("Failed to create task(s)", 30s));
  // A second attempt would follow 20 ms later.
  EXPECT_FALSE(sink_->WaitFor(
      [](const auto& records) {
        int n = 0;
        for (const auto& r : records) n += r.message == "Processing task file..." ? 1 : 0;
        return n > 1;
      },
      300ms));
  EXPECT_TRUE(Eventually([&] { return Leftovers() == 0; }));
}

TEST_F(AutoloadTest, StopDuringADelayCancelsTheFile) {
  ctrl_->load_error = Error("plugin not found");
  StartScheduler(-1, 1s, {files_.Write("cpu.yaml", kCpuYaml)});
  s_->Autoload();
  ASSERT_TRUE(sink_->WaitForMessage("Failed to create task(s)", 30s));
  s_->Stop();
  ASSERT_TRUE(sink_->WaitForMessage("Tasks autodiscover canceled", 30s));
  EXPECT_EQ(Attempts().size(), 1u);
}

TEST_F(AutoloadTest, SuffixChoosesTheReaderAndBadFilesAreReported) {
  // Upper case ".JSON" takes the YAML road, which reads JSON as well.
  const std::string upper = files_.Write("tasks.JSON", kCpuJson);
  const std::string bad = files_.Write("bad.yaml", "version: [1\n");
  const std::string invalid = files_.Write("invalid.yml", "version: 1\nfoo: bar\n");
  const std::string json = files_.Write("plain.json", kCpuJson);
  StartScheduler(2, 1ms, {upper, bad, invalid, json, files_.File("missing.yaml")});
  s_->Autoload();
  ASSERT_TRUE(Eventually([&] { return s_->GetTasks().size() == 2; }));
  ASSERT_TRUE(sink_->WaitForMessage("Parsing Yaml file", 30s));
  ASSERT_TRUE(sink_->WaitForMessage("Failed to open a taskfile", 30s));
  ASSERT_TRUE(sink_->WaitFor(
      [](const auto& records) {
        for (const auto& r : records) {
          if (r.message == "Failed to create task(s)" &&
              pkg::value::Sprint(r.fields.at("error")).find("Unrecognized key 'foo'") !=
                  std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s));
  for (const auto& [id, t] : s_->GetTasks()) EXPECT_EQ(t->GetName(), "json-task");
  EXPECT_TRUE(Eventually([&] { return Leftovers() == 0; }));
}

}  // namespace
}  // namespace zelk::scheduler
