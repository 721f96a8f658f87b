// The examples' docker-logs task through the built daemon and client, on the test program's own
// dockerd: a container's lines are followed by the compiled-in collector docker-logs and appear
// in the output file of the compiled-in publisher file.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/docker/engine.h"
#include "testing/support/eventually.h"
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

}  // namespace
}  // namespace zelk::tests::dockerlogs
