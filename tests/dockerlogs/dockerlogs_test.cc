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

}  // namespace
}  // namespace zelk::tests::dockerlogs
