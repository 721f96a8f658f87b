// zelk-plugin-collector-cri through the built daemon and client: the program loaded with
// `tolzelk plugin load`, the examples' task aimed at the test program's own containerd, its
// containers' values in the file publisher's output, and a containerd that goes away and comes
// back under the running task.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/containerd/containerd.h"
#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::cri {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::containerd::Containerd;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// The records of the output's lines, each line one publish.
std::vector<std::vector<nlohmann::json>> Publishes(const std::string& out) {
  std::vector<std::vector<nlohmann::json>> publishes;
  for (const nlohmann::json& doc :
       ::zelk::testing::support::JsonLines(::zelk::testing::support::ReadAll(out))) {
    if (doc.is_array()) publishes.emplace_back(doc.begin(), doc.end());
  }
  return publishes;
}

// The records of one container in one publish, by namespace.
std::map<std::string, nlohmann::json> OfContainer(const std::vector<nlohmann::json>& publish,
                                                  const std::string& id) {
  std::map<std::string, nlohmann::json> by_ns;
  for (const auto& r : publish) {
    if (r["tags"].value("id", "") == id) by_ns[r["namespace"].get<std::string>()] = r;
  }
  return by_ns;
}

// The last publish that holds `ns` for the container `id`, or an empty table.
std::map<std::string, nlohmann::json> Latest(const std::string& out, const std::string& id,
                                             const std::string& ns) {
  auto publishes = Publishes(out);
  for (auto it = publishes.rbegin(); it != publishes.rend(); ++it) {
    auto by_ns = OfContainer(*it, id);
    if (by_ns.count(ns)) return by_ns;
  }
  return {};
}

TEST(CriE2E, TheExampleTaskReportsContainersAndOutlivesARuntimeRestart) {
  auto* ctd = Containerd::Shared();
  if (!ctd->usable()) GTEST_SKIP() << ctd->why();
  auto web = ctd->Run(
      "zelk-cri-web",
      {.labels = {{"app", "web"}}, .annotations = {{"io.kubernetes.container.restartCount", "0"}}});
  ASSERT_TRUE(web) << web.error().Text();
  auto done = ctd->Run("zelk-cri-done");
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_TRUE(ctd->Stop(*done));

  TempDir dir;
  // The task's plugin is started from the plugin folder by its program's name.
  const std::string program(ZELK_CRI_PATH);
  const std::string config = dir.Write(
      "config.yaml", "control:\n  plugin_path: " + program.substr(0, program.rfind('/')) + "\n");
  daemon::Daemon d(daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
                   dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  ASSERT_TRUE(d.LoadPlugins(ZELK_TOLZELK_PATH, {ZELK_CRI_PATH}));

  const std::string out = dir.File("cri-containers.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/cri-file.yaml");
  ASSERT_NE(manifest.find("interval: 10s"), std::string::npos);
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/cri-containers.json", out);
  ReplaceAll(manifest, "unix:///run/containerd/containerd.sock", ctd->address());
  ReplaceAll(manifest, "interval: 10s", "interval: 1s");
  ReplaceAll(manifest, "timeout: 15s", "timeout: 5s");
  // The runtime's restart below fails a few collects; the task must not be disabled for them.
  ReplaceAll(manifest, "version: 2\n", "version: 2\nmax-failures: 1000\n");
  const std::string id = d.CreateTask(ZELK_TOLZELK_PATH, dir.File("task.yaml"), manifest);
  ASSERT_NE(id, "");
  ASSERT_EQ(d.TaskState(id), "Running");

  const std::string pids = "/cri/container/pids/current";
  ASSERT_TRUE(Eventually([&] { return !Latest(out, *web, pids).empty(); }, 60s)) << d.Log();
  auto running = Latest(out, *web, pids);
  for (const char* ns :
       {"uptime", "created_at", "started_at", "finished_at", "exit_code",
        "cpu/usage_core_nano_seconds/value", "memory/working_set_bytes/value", "pids/current",
        "attributes/annotations/io.kubernetes.container.restartcount"}) {
    EXPECT_EQ(running.count(std::string("/cri/container/") + ns), 1u) << ns;
  }
  // A value at zero is left out of the statistics: the first attempt's number gives nothing.
  EXPECT_EQ(running.count("/cri/container/attributes/metadata/attempt"), 0u);
  EXPECT_EQ(running.at("/cri/container/attributes/annotations/io.kubernetes.container.restartcount")
                .at("data"),
            0);
  EXPECT_GT(running.at("/cri/container/started_at").at("data").get<double>(), 0);
  EXPECT_GT(running.at("/cri/container/cpu/usage_core_nano_seconds/value").at("data").get<double>(),
            0);
  const nlohmann::json tags = running.at("/cri/container/uptime").at("tags");
  EXPECT_EQ(tags.value("runtime", ""), "containerd") << tags;
  EXPECT_EQ(tags.value("runtime-api-version", ""), "v1") << tags;
  EXPECT_EQ(tags.value("state", ""), "CONTAINER_RUNNING") << tags;
  EXPECT_EQ(tags.value("id", ""), *web) << tags;
  EXPECT_FALSE(tags.value("image", "").empty()) << tags;
  EXPECT_FALSE(tags.value("runtime-version", "").empty()) << tags;
  EXPECT_EQ(tags.value("app", ""), "web") << tags;
  EXPECT_EQ(tags.value("io.kubernetes.container.restartCount", ""), "0") << tags;

  // The stopped container: its end, and no statistics of a task that is gone.
  auto exited = Latest(out, *done, "/cri/container/finished_at");
  ASSERT_FALSE(exited.empty()) << d.Log();
  EXPECT_EQ(exited.at("/cri/container/finished_at").at("tags").value("state", ""),
            "CONTAINER_EXITED");
  EXPECT_GT(exited.at("/cri/container/finished_at").at("data").get<double>(), 0);
  EXPECT_EQ(exited.at("/cri/container/exit_code").at("data"), 137);

  // containerd goes away under the running task: collects fail, the task stays, and once the
  // runtime is back the same client reports again.
  ASSERT_TRUE(ctd->StopDaemon());
  EXPECT_TRUE(d.WaitForLog("failed to get version: ", 60s)) << d.Log();
  ASSERT_TRUE(ctd->StartDaemon());
  const size_t before = Publishes(out).size();
  EXPECT_TRUE(Eventually(
      [&] {
        auto publishes = Publishes(out);
        for (size_t i = before; i < publishes.size(); ++i) {
          if (OfContainer(publishes[i], *web).count(pids)) return true;
        }
        return false;
      },
      90s))
      << d.Log();
  EXPECT_EQ(d.TaskState(id), "Running");
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

TEST(CriE2E, HelpDescribesTheProgramAndItsOptions) {
  auto run = ::zelk::testing::process::Run({ZELK_CRI_PATH, "--help"}, {}, 60s);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_NE(run->out.find("zelk-plugin-collector-cri: the container-runtime collector \"cri\""),
            std::string::npos)
      << run->out;
  for (const char* key :
       {"address", "timeout", "insecure", "unix:///run/containerd/containerd.sock"}) {
    EXPECT_NE(run->out.find(key), std::string::npos) << key;
  }
  EXPECT_NE(run->err.find("-debug-mode"), std::string::npos) << run->err;
  auto version = ::zelk::testing::process::Run({ZELK_CRI_PATH, "--version"}, {}, 60s);
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(version->status, 0);
  EXPECT_TRUE(version->out.starts_with("cri version 1.1.3\n")) << version->out;
}

}  // namespace
}  // namespace zelk::tests::cri
