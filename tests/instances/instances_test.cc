// The built daemon's running plugin instances and plugin processes, seen from outside: surplus
// instances go when tasks are removed side by side, a crashed collector is replaced at once, no
// plugin process outlives a killed daemon, and the exits the daemon asks for are not logged as
// failures.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/plugins/plugin_process.h"
#include "testing/plugins/v2/paths.h"
#include "testing/process/children.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "tests/instances/daemon.h"

namespace zelk::tests::instances {
namespace {

using namespace std::chrono_literals;
using testing::support::Eventually;
using testing::support::TempDir;

// The running instances the daemon lists (GET /v1/plugins?details).
size_t ListedInstances(Daemon& d) {
  auto j = nlohmann::json::parse(d.Do("GET", "/v1/plugins?details").body, nullptr, false);
  if (!j.is_object() || !j.contains("body")) return 0;
  const auto& list = j["body"].value("available_plugins", nlohmann::json::array());
  return list.is_array() ? list.size() : 0;
}

// Runs `work(i)` for i in [0, n) on `threads` threads side by side.
void InParallel(size_t n, size_t threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
  for (auto& t : pool) t.join();
}

// The lines of `log` at warning or error level that hold `needle`.
std::vector<std::string> WarningsWith(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool loud = line.find(" level=error ") != std::string::npos ||
                      line.find(" level=warning ") != std::string::npos;
    if (loud && line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(InstancesTest, TasksRemovedSideBySideLeaveNoInstanceBehind) {
  TempDir dir;
  Daemon d(dir);
  ASSERT_TRUE(d.Started()) << d.Log();
  ASSERT_TRUE(d.Load("mock", testing::plugins::MockCollectorPath()));
  ASSERT_TRUE(d.Load("file", testing::plugins::FilePublisherPath()));

  // Four rounds remove their tasks by 20 requests side by side, the last one all of them with
  // one request; removing a task lets its instances go on the event bus, many at the same time.
  for (int round = 0; round < 5; ++round) {
    const bool at_once = round == 4;
    const size_t tasks = at_once ? 100 : 60;
    std::vector<std::string> ids(tasks);
    InParallel(tasks, 20, [&](size_t i) {
      auto id = d.CreateTask(CollectToFileTask(dir.File(fmt::format("out-{}-{}", round, i))));
      EXPECT_TRUE(id) << id.error().Text();
      if (id) ids[i] = *id;
    });
    ASSERT_FALSE(::testing::Test::HasFailure()) << d.Log();
    // Every task has fired: all its plugins have their instances.
    ASSERT_TRUE(Eventually(
        [&] {
          auto list = nlohmann::json::parse(d.Do("GET", "/v3/tasks").body, nullptr, false);
          return list.is_array() && list.size() == tasks &&
                 std::all_of(list.begin(), list.end(),
                             [](const auto& t) { return t.value("hit_count", 0) >= 1; });
        },
        kDeadline))
        << "round " << round << "\n"
        << d.Do("GET", "/v3/tasks").body;
    ASSERT_FALSE(d.Children().empty()) << "round " << round;

    if (at_once) {
      auto r = d.Do("DELETE", "/v3/tasks/-");
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      InParallel(tasks, 20, [&](size_t i) {
        auto r = d.Do("DELETE", "/v3/tasks/" + ids[i]);
        EXPECT_EQ(r.status, 200) << ids[i] << ": " << r.body;
      });
    }
    EXPECT_EQ(d.Do("GET", "/v3/tasks").body, "null") << "round " << round;
    EXPECT_TRUE(
        Eventually([&] { return ListedInstances(d) == 0 && d.Children().empty(); }, kDeadline))
        << "round " << round << ": " << ListedInstances(d) << " instances and "
        << d.Children().size() << " plugin processes left\n"
        << d.Do("GET", "/v1/plugins?details").body;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(WarningsWith(d.Log(), "grpc: the client connection is closing"),
            std::vector<std::string>{});
}

TEST(InstancesTest, ACrashedCollectorIsReplacedAtOnceAndItsTaskGoesOn) {
  TempDir dir;
  // The health check keeps its usual period: the replacement must not wait for it.
  Daemon d(dir);
  ASSERT_TRUE(d.Started()) << d.Log();
  ASSERT_TRUE(d.Load("mock", testing::plugins::MockCollectorPath()));
  ASSERT_TRUE(d.Load("passthrough", testing::plugins::PassthroughProcessorPath()));
  ASSERT_TRUE(d.Load("file", testing::plugins::FilePublisherPath()));

  // The examples' task: every second through the processor to the file publisher, disabled
  // after 10 failures in a row.
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/mock-file.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string manifest = text.str();
  const std::string example_out = "/tmp/zelk-mock-file.out";
  const size_t at = manifest.find(example_out);
  ASSERT_NE(at, std::string::npos) << manifest;
  const std::string out = dir.File("published.out");
  manifest.replace(at, example_out.size(), out);
  auto id = d.CreateTask(manifest);
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(Eventually([&] { return LineCount(out) >= 2; }, kDeadline)) << d.Log();

  const auto collectors = d.ChildrenNamed("zelk-test-collector-mock");
  ASSERT_EQ(collectors.size(), 1u) << d.Log();
  ASSERT_EQ(::kill(collectors[0], SIGKILL), 0);
  // Ten missed health checks would take close to a minute; the end of the process is seen at
  // once.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto now = d.ChildrenNamed("zelk-test-collector-mock");
        return now.size() == 1 && now[0] != collectors[0];
      },
      20s))
      << d.Log();
  // The task goes on for 15 more firings and is still running.
  const size_t before = LineCount(out);
  EXPECT_TRUE(Eventually([&] { return LineCount(out) >= before + 15; }, kDeadline))
      << LineCount(out) << " lines\n"
      << d.Log();
  EXPECT_EQ(d.TaskState(*id), "Running");
  // The crash itself is a failure and logged as one.
  EXPECT_NE(d.Log().find("level=error msg=\"Plugin exited\" error=\"signal: killed\""),
            std::string::npos)
      << d.Log();
  EXPECT_TRUE(d.WaitForLog("msg=\"plugin restarted\"")) << d.Log();
}

TEST(InstancesTest, NoPluginProcessOutlivesAKilledDaemon) {
  TempDir dir;
  Daemon d(
      dir,
      fmt::format(
          "  plugin_path: {}\n",
          std::filesystem::path(testing::plugins::v2::MockCollectorPath()).parent_path().string()));
  ASSERT_TRUE(d.Started()) << d.Log();
  ASSERT_TRUE(d.Load("mock", testing::plugins::MockCollectorPath()));
  ASSERT_TRUE(d.Load("file", testing::plugins::FilePublisherPath()));

  const std::string v1_out = dir.File("v1.out");
  ASSERT_TRUE(d.CreateTask(CollectToFileTask(v1_out)));
  const std::string v2_out = dir.File("v2.out");
  auto v2 = d.CreateTask(R"({"version":2,"schedule":{"type":"simple","interval":"1s"},"plugins":[)"
                         R"({"plugin_name":"mock-v2","binary_name":"zelk-test-v2-collector-mock",)"
                         R"("config":{"count":1},"publish":[{"plugin_name":"mock-file-v2",)"
                         R"("binary_name":"zelk-test-v2-publisher-file","config":{"file":)" +
                         nlohmann::json(v2_out).dump() + "}}]}]}");
  ASSERT_TRUE(v2) << v2.error().Text();
  ASSERT_TRUE(
      Eventually([&] { return LineCount(v1_out) >= 1 && LineCount(v2_out) >= 1; }, kDeadline))
      << d.Log();
  const std::vector<pid_t> plugins = d.Children();
  ASSERT_FALSE(d.ChildrenNamed("zelk-test-collector-mock").empty()) << d.Log();
  ASSERT_FALSE(d.ChildrenNamed("zelk-test-v2-collector-mock").empty()) << d.Log();

  d.Kill();
  auto left = [&] {
    std::vector<pid_t> alive;
    for (pid_t pid : plugins) {
      if (testing::process::Alive(pid)) alive.push_back(pid);
    }
    return alive;
  };
  EXPECT_TRUE(Eventually([&] { return left().empty(); }, 2s))
      << left().size() << " of " << plugins.size() << " plugin processes still run";
  // Nothing of this test may stay behind whatever the outcome.
  for (pid_t pid : left()) ::kill(pid, SIGKILL);
}

TEST(InstancesTest, ExitsTheDaemonAskedForAreNoFailures) {
  TempDir dir;
  Daemon d(dir);
  ASSERT_TRUE(d.Started()) << d.Log();
  // A load starts the program to read its handshake and ends it; a task's instances are stopped
  // when the task goes.
  ASSERT_TRUE(d.Load("mock", testing::plugins::MockCollectorPath()));
  ASSERT_TRUE(d.Load("file", testing::plugins::FilePublisherPath()));
  const std::string out = dir.File("out");
  auto id = d.CreateTask(CollectToFileTask(out));
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(Eventually([&] { return LineCount(out) >= 1; }, kDeadline)) << d.Log();
  ASSERT_EQ(d.Do("DELETE", "/v3/tasks/" + *id).status, 200);
  ASSERT_TRUE(Eventually([&] { return d.Children().empty(); }, kDeadline)) << d.Log();

  const std::string log = d.Log();
  EXPECT_EQ(WarningsWith(log, "signal: terminated"), std::vector<std::string>{}) << log;
  // What the loads and stops did is still there, at info level.
  EXPECT_NE(log.find("level=info msg=\"Plugin exited\" error=\"signal: terminated\""),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zelk::tests::instances
