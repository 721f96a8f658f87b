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

#include <fmt/format.h>

#include "pkg/errors/errors.h"
#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::hostmetrics {
namespace {

using namespace std::chrono_literals;
namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::TempDir;

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The examples' host metrics task, writing into `out` every `interval` instead.
Result<std::string> ExampleTask(const std::string& out, std::string_view interval) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/host-metrics-file.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string manifest = text.str();
  const std::string example_out = "/var/log/Quorvel/Zelk/host-metrics.json";
  if (manifest.find(example_out) == std::string::npos) {
    return Failf("the example's output file is not {}", example_out);
  }
  for (size_t at; (at = manifest.find(example_out)) != std::string::npos;) {
    manifest.replace(at, example_out.size(), out);
  }
  const std::string example_interval = "  interval: 10s\n";
  const size_t at = manifest.find(example_interval);
  if (at == std::string::npos) return Fail("the example does not fire every 10 s");
  manifest.replace(at, example_interval.size(), fmt::format("  interval: {}\n", interval));
  return manifest;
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

  const std::string out = dir.File("host-metrics.json");
  auto manifest = ExampleTask(out, "10s");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  const std::string task_file = dir.Write("task.yaml", *manifest);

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

// A daemon as the README starts it, with tasks made by the client from manifests.
class HostFiguresTest : public ::testing::Test {
 protected:
  void StartDaemon(std::vector<std::string> more = {}) {
    daemon_.emplace(daemon::Args(ZELK_TOLZELKD_PATH, dir_.path(), std::move(more)),
                    dir_.File("z.sock"));
    ASSERT_TRUE(daemon_->Started()) << daemon_->Log();
  }

  void CreateTask(const std::string& name, const std::string& manifest) {
    auto created = daemon_->Client(ZELK_TOLZELK_PATH,
                                   {"task", "create", "-t", dir_.Write(name + ".yaml", manifest)});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << created->out << daemon_->Log();
  }

  // A task of nvsystem's `metrics` every `interval`, into the file `out`.
  static std::string Task(std::string_view interval, const std::vector<std::string>& metrics,
                          const std::string& out) {
    std::string text = fmt::format(
        "---\nversion: 2\nschedule:\n  type: simple\n  interval: {}\nplugins:\n"
        "  - plugin_name: nvsystem\n    config: {{}}\n    metrics:\n",
        interval);
    for (const std::string& m : metrics) text += "      - " + m + "\n";
    text += fmt::format(
        "    publish:\n      - plugin_name: file\n        config:\n          file: {}\n", out);
    return text;
  }

  TempDir dir_;
  std::optional<daemon::Daemon> daemon_;
};

// A block device without a mount point among the selected ones (a loop or zram device) is no
// fault: the line saying so is for debugging, never at the info level of an ordinary start.
TEST_F(HostFiguresTest, ABlockDeviceWithoutMountPointIsLoggedAtDebugLevelOnly) {
  StartDaemon({"--log-level", "debug"});
  const std::string out = dir_.File("io.json");
  CreateTask("io", Task("1s", {"/system/io/[mount_point]/bytes/read"}, out));
  ASSERT_TRUE(testing::support::Eventually([&] { return FileLines(out).size() >= 1; }, 60s))
      << daemon_->Log();
  ASSERT_TRUE(daemon_->WaitForLog("CollectMetrics took")) << daemon_->Log();
  std::vector<std::string> unmatched;
  for (const std::string& line : daemon_->Lines()) {
    if (line.find("Unable to match device and disk") != std::string::npos) {
      unmatched.push_back(line);
    }
  }
  if (unmatched.empty()) {
    GTEST_SKIP() << "every block device of this host has a selected mount point";
  }
  for (const std::string& line : unmatched) {
    EXPECT_NE(line.find("level=debug"), std::string::npos) << line;
  }
  EXPECT_EQ(daemon_->Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk::tests::hostmetrics
