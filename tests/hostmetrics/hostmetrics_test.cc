// The examples' host metrics task through the built daemon and client: no plugin file, the
// default trust level, the compiled-in collector and file publisher.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::hostmetrics {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::TempDir;

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(HostMetricsTest, TheExampleTaskRunsOnTheCompiledInPluginsAndGrowsItsFile) {
  TempDir dir;
  // The default trust level needs a keyring; an empty one trusts no plugin file, and none is
  // needed.
  const std::string keyring = dir.Write("tolzelk.gpg", "");
  std::vector<std::string> args = daemon::Args(ZELK_TOLZELKD_PATH, dir.path());
  daemon::SetFlag(args, "--plugin-trust", "1");
  daemon::SetFlag(args, "--keyring-paths", keyring);
  daemon::Daemon d(args, dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();

  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/host-metrics-file.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string manifest = text.str();
  const std::string example_out = "/var/log/Quorvel/Zelk/host-metrics.json";
  ASSERT_NE(manifest.find(example_out), std::string::npos)
      << "the example's output file is not " << example_out;
  const std::string out = dir.File("host-metrics.json");
  for (size_t at; (at = manifest.find(example_out)) != std::string::npos;) {
    manifest.replace(at, example_out.size(), out);
  }
  const std::string task_file = dir.Write("task.yaml", manifest);

  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  EXPECT_NE(created->out.find("Task created"), std::string::npos) << created->out;
  EXPECT_NE(created->out.find("State: Running"), std::string::npos) << created->out;

  auto plugins = nlohmann::json::parse(d.Do("GET", "/v3/plugins").body, nullptr, false);
  ASSERT_TRUE(plugins.is_array()) << plugins;
  std::set<std::string> listed;
  for (const auto& p : plugins) {
    if (p.value("runtime", "") == "embedded") {
      listed.insert(p.value("name", "") + " " + p.value("version", ""));
    }
  }
  EXPECT_TRUE(listed.contains("nvsystem 59.3.3")) << plugins;
  EXPECT_TRUE(listed.contains("file 16.1.8")) << plugins;

  // One line per firing, every 10 s: two lines show that it goes on.
  ASSERT_TRUE(testing::support::Eventually([&] { return FileLines(out).size() >= 2; },
                                           std::chrono::seconds(90)))
      << FileLines(out).size() << " lines\n"
      << d.Log();
  for (const std::string& line : FileLines(out)) {
    auto batch = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(batch.is_array() && !batch.empty()) << line;
    std::set<std::string> families;
    for (const auto& m : batch) {
      const std::string ns = m.dump();
      for (const char* family :
           {"/system/cpu/", "/system/load/", "/system/mem/", "/system/swap/", "/system/net/"}) {
        if (ns.find(family) != std::string::npos) families.insert(family);
      }
    }
    EXPECT_EQ(families.size(), 5u) << line;
  }
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk::tests::hostmetrics
