// The built daemon runs a version-2 task of the v2 test collector program into the `file`
// publisher compiled into it (runtime kind "embedded"), and the task's file gains one line per
// firing.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/paths/paths.h"
#include "testing/daemon/daemon.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::file {
namespace {

using namespace std::chrono_literals;
using zelk::testing::support::ReadAll;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FilePublisherE2ETest, AVersion2TaskAppendsOneLinePerFiringThroughTheCompiledInFile) {
  zelk::testing::support::TempDir dir;
  const std::string folder = pkg::paths::Dir(zelk::testing::plugins::v2::MockCollectorPath());
  const std::string config = dir.Write("config.yaml", "control:\n  plugin_path: " + folder + "\n");
  zelk::testing::daemon::Daemon d(
      zelk::testing::daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
      dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();

  std::filesystem::create_directories(dir.File("out"));
  const std::string out = dir.File("out/m.json");
  const std::string task =
      R"({"version":2,"schedule":{"type":"simple","interval":"1s"},"plugins":[)"
      R"({"plugin_name":"mock-v2","binary_name":"zelk-test-v2-collector-mock",)"
      R"("config":{"count":2},"publish":[{"plugin_name":"file",)"
      R"("config":{"file":)" +
      nlohmann::json(dir.path() + "//out/./m.json").dump() + "}}]}]}";
  auto created = d.Do("POST", "/v3/tasks", task);
  ASSERT_EQ(created.status, 201) << created.body << "\n" << d.Log();

  ASSERT_TRUE(
      zelk::testing::support::Eventually([&] { return Lines(ReadAll(out)).size() >= 3; }, 60s))
      << ReadAll(out) << "\n"
      << d.Log();
  for (const std::string& line : Lines(ReadAll(out))) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 2) << line;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(doc[i]["namespace"], "/mock/[index=" + std::to_string(i) + "]/value") << line;
      EXPECT_EQ(doc[i]["unit"], "B") << line;
      EXPECT_EQ(doc[i]["tags"]["collector_plugin"], "mock-v2") << line;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "group or others may write the output";

  auto plugins = d.Do("GET", "/v3/plugins");
  ASSERT_EQ(plugins.status, 200) << plugins.body;
  auto listed = nlohmann::json::parse(plugins.body, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << plugins.body;
  auto file = std::find_if(listed.begin(), listed.end(),
                           [](const nlohmann::json& p) { return p["name"] == "file"; });
  ASSERT_NE(file, listed.end()) << plugins.body;
  EXPECT_EQ((*file)["version"], "16.1.8") << plugins.body;
  EXPECT_EQ((*file)["type"], "publisher") << plugins.body;
  EXPECT_EQ((*file)["runtime"], "embedded") << plugins.body;

  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
  // While the task ran, every publish went through cleanly.
  bool running = false;
  for (const std::string& line : d.Lines()) {
    if (line.find("msg=\"task started\"") != std::string::npos) running = true;
    if (line.find("msg=\"shutting down modules\"") != std::string::npos) break;
    if (running) {
      EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(running) << d.Log();
}

}  // namespace
}  // namespace zelk::plugins::file
