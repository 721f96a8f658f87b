// Plugin programs' log lines in the built daemon's log: the daemon at debug level runs a task of
// the API v1 test plugins (the examples' task file) and one of the API v2 test plugins, and logs
// each plugin line at the level the line names, so the plugins' heartbeats arrive at debug.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/paths/paths.h"
#include "pkg/yaml/yaml.h"
#include "testing/daemon/daemon.h"
#include "testing/plugins/plugin_process.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::plugin_log {
namespace {

// The daemon's command line at debug level on `dir`.
std::vector<std::string> DebugArgs(const testing::support::TempDir& dir,
                                   const std::string& config) {
  std::vector<std::string> args =
      testing::daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config});
  testing::daemon::SetFlag(args, "--log-level", "debug");
  return args;
}

// The daemon's own level of one of its key=value lines, or empty.
std::string DaemonLevel(const std::string& line) {
  std::string level;
  RE2::PartialMatch(line, R"(^time="[^"]*" level=([a-z]+) )", &level);
  return level;
}

// Lines of the daemon that carry a plugin's standard-error line holding `message`.
std::vector<std::string> PluginLines(const std::vector<std::string>& lines,
                                     const std::string& message) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.find("source-io=stderr") != std::string::npos &&
        line.find(message) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(PluginLogTest, HeartbeatsOfBothPluginAPIsArriveAtDebugNoneAtError) {
  testing::support::TempDir dir;
  const std::string v1_folder = pkg::paths::Dir(testing::plugins::MockCollectorPath());
  const std::string v2_folder = pkg::paths::Dir(testing::plugins::v2::MockCollectorPath());
  // Version-2 plugins are found by their program's name in the plugin folder; the health checks
  // ping every running plugin each second.
  const std::string config =
      dir.Write("config.yaml", "control:\n  plugin_path: " + v2_folder +
                                   "\n  plugins_healthcheck_frequency: 1s\n"
                                   "restapi:\n  plugin_load_local_whitelist:\n    - " +
                                   v1_folder + "\n");
  testing::daemon::Daemon d(DebugArgs(dir, config), dir.File("z.sock"));
  ASSERT_TRUE(d.WaitFor([](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("service started") != std::string::npos;
    });
  })) << d.Log();

  for (const std::string& program :
       {testing::plugins::MockCollectorPath(), testing::plugins::PassthroughProcessorPath(),
        testing::plugins::FilePublisherPath()}) {
    auto r = d.Do("POST", "/v3/plugins", "plugin_data=" + program,
                  {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(r.status, 201) << program << ": " << r.body << "\n" << d.Log();
  }

  // The examples' version-1 task, publishing into this test's folder.
  std::string manifest =
      testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/mock-file.yaml");
  const std::string example_out = "/tmp/zelk-mock-file.out";
  const size_t at = manifest.find(example_out);
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest.replace(at, example_out.size(), dir.File("v1.out"));
  auto v1_task = pkg::yaml::ToJSONText(manifest);
  ASSERT_TRUE(v1_task) << v1_task.error().Text();
  auto created = d.Do("POST", "/v3/tasks", *v1_task);
  ASSERT_EQ(created.status, 201) << created.body << "\n" << d.Log();
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(created.body, R"re("id":"([^"]+)")re", &id)) << created.body;
  auto started = d.Do("PUT", "/v3/tasks/" + id + "?action=start", "");
  ASSERT_EQ(started.status, 200) << started.body;

  const std::string v2_task =
      R"({"version":2,"schedule":{"type":"simple","interval":"1s"},"plugins":[)"
      R"({"plugin_name":"mock-v2","binary_name":"zelk-test-v2-collector-mock",)"
      R"("config":{"count":1},"publish":[{"plugin_name":"mock-file-v2",)"
      R"("binary_name":"zelk-test-v2-publisher-file","config":{"file":")" +
      dir.File("v2.out") + R"("}}]}]})";
  created = d.Do("POST", "/v3/tasks", v2_task);
  ASSERT_EQ(created.status, 201) << created.body << "\n" << d.Log();

  // Two heartbeats of each kind, so that plugins of both tasks have been pinged while running.
  ASSERT_TRUE(d.WaitFor([](const std::vector<std::string>& lines) {
    return PluginLines(lines, "Heartbeat received").size() >= 2 &&
           PluginLines(lines, "GRPC Ping() received").size() >= 2;
  })) << d.Log();

  const std::vector<std::string> lines = d.Lines();
  for (const std::string message : {"Heartbeat received", "GRPC Ping() received"}) {
    for (const std::string& line : PluginLines(lines, message)) {
      EXPECT_EQ(DaemonLevel(line), "debug") << line;
    }
  }
  // The terminal layout is for a person at a terminal; the daemon gets none of it.
  for (const std::string& line : lines) {
    if (line.find("source-io=stderr") == std::string::npos) continue;
    EXPECT_EQ(line.find("DEBU["), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zelk::tests::plugin_log
