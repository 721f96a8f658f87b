// tol's docker sub-collector through the built daemon and client: tol loaded with `tolzelk plugin
// load`, the examples' task aimed at the test program's own dockerd, its containers' values in
// the file publisher's output beside their cgroup files and `docker stats`, containers that come
// and go under the running task, and a dockerd that goes away and comes back.
#include <fstream>
#include <map>
#include <set>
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

namespace zelk::tests::toldocker {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::docker::Engine;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

using Publish = std::map<std::string, nlohmann::json>;  // namespace -> record

std::vector<Publish> Publishes(const std::string& out) {
  std::vector<Publish> publishes;
  for (const nlohmann::json& doc :
       ::zelk::testing::support::JsonLines(::zelk::testing::support::ReadAll(out))) {
    if (!doc.is_array()) continue;
    Publish p;
    for (const auto& r : doc) p[r["namespace"].get<std::string>()] = r;
    publishes.push_back(std::move(p));
  }
  return publishes;
}

// The last publish holding `ns`, or an empty one.
Publish Latest(const std::string& out, const std::string& ns, size_t from = 0) {
  auto publishes = Publishes(out);
  for (size_t i = publishes.size(); i > from; --i) {
    if (publishes[i - 1].count(ns)) return publishes[i - 1];
  }
  return {};
}

// A container's names in the output, where the catalogue's dynamic element shows its value.
std::string Base(const std::string& id) { return "/docker/[container_id=" + id + "]"; }

// Some names of the output's last publish, for a failure's message.
std::string Sample(const std::string& out) {
  auto publishes = Publishes(out);
  if (publishes.empty()) return "no publish in " + out;
  std::string names;
  int n = 0;
  for (const auto& [ns, r] : publishes.back()) {
    if (n++ < 12) names += ns + " ";
  }
  return std::to_string(publishes.back().size()) + " names: " + names;
}

// A container's cgroup v1 file of `controller`, found through its main process.
std::string CgroupFile(const std::string& pid, const std::string& controller,
                       const std::string& file) {
  std::ifstream in("/proc/" + pid + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    std::stringstream names(line.substr(a + 1, b - a - 1));
    for (std::string n; std::getline(names, n, ',');) {
      if (n == controller) {
        std::string v = ::zelk::testing::support::ReadAll("/sys/fs/cgroup/" + controller +
                                                          line.substr(b + 1) + "/" + file);
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        return v;
      }
    }
  }
  return "";
}

class TolDocker : public ::testing::Test {
 protected:
  void StartTask(bool stream) {
    engine_ = Engine::Shared();
    if (!engine_->usable()) GTEST_SKIP() << engine_->why();
    const std::string program(ZELK_TOL_PATH);
    const std::string config = dir_.Write(
        "config.yaml", "control:\n  plugin_path: " + program.substr(0, program.rfind('/')) + "\n");
    d_ = std::make_unique<daemon::Daemon>(
        daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir_.path(), {"--config", config}),
        dir_.File("z.sock"));
    ASSERT_TRUE(d_->Started()) << d_->Log();
    ASSERT_TRUE(d_->LoadPlugins(ZELK_TOLZELK_PATH, {ZELK_TOL_PATH}));

    out_ = dir_.File("tol-docker.json");
    std::string manifest = ::zelk::testing::support::ReadAll(
        std::string(ZELK_SOURCE_DIR) + "/examples/tasks/tol-docker-file.yaml");
    ReplaceAll(manifest, "/var/log/Quorvel/Zelk/tol-docker.json", out_);
    ReplaceAll(manifest, "unix:///var/run/docker.sock", "unix://" + engine_->socket());
    ReplaceAll(manifest, "interval: 10s", "interval: 1s");
    if (stream) ReplaceAll(manifest, "stream_stats: false", "stream_stats: true");
    // dockerd's stop below fails a few collects' parts; the task must not be disabled.
    ReplaceAll(manifest, "version: 2\n", "version: 2\nmax-failures: 1000\n");
    task_ = d_->CreateTask(ZELK_TOLZELK_PATH, dir_.File("t.yaml"), manifest);
    ASSERT_NE(task_, "");
  }

  std::string TaskState() { return d_->TaskState(task_); }

  Engine* engine_ = nullptr;
  TempDir dir_;
  std::unique_ptr<daemon::Daemon> d_;
  std::string out_;
  std::string task_;
};

TEST_F(TolDocker, PolledValuesMatchTheCgroupsAndFollowContainersAndTheEngine) {
  if (!Engine::Shared()->usable()) GTEST_SKIP() << Engine::Shared()->why();
  auto web = Engine::Shared()->RunWith("zelk-tol-web", {.env = {},
                                                        .labels = {"app=web"},
                                                        .tty = false,
                                                        .log_driver = "",
                                                        .memory = "64m",
                                                        .pids_limit = 50,
                                                        .cpu_shares = 512,
                                                        .cpuset_cpus = "0"});
  ASSERT_TRUE(web) << web.error().Text();
  StartTask(false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string base = Base(*web);

  // Values beside the cgroup files and `docker stats`.
  ASSERT_TRUE(Eventually([&] { return !Latest(out_, base + "/pids/current").empty(); }, 90s))
      << Sample(out_);
  auto p = Latest(out_, base + "/pids/current");
  auto pid = engine_->Docker({"inspect", "-f", "{{.State.Pid}}", *web});
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(p.at(base + "/memory/usage/limit").at("data").get<uint64_t>(), 64u << 20);
  EXPECT_EQ(std::to_string(p.at(base + "/memory/usage/limit").at("data").get<uint64_t>()),
            CgroupFile(*pid, "memory", "memory.limit_in_bytes"));
  EXPECT_EQ(std::to_string(p.at(base + "/cpu/cpu_shares").at("data").get<uint64_t>()),
            CgroupFile(*pid, "cpu", "cpu.shares"));
  EXPECT_EQ(p.at(base + "/cpu/cpu_shares").at("data").get<uint64_t>(), 512u);
  EXPECT_EQ(p.at(base + "/cpuset/cpus").at("data").get<std::string>(),
            CgroupFile(*pid, "cpuset", "cpuset.cpus"));
  EXPECT_EQ(p.at(base + "/pids/limit").at("data").get<uint64_t>(), 50u);
  auto stats =
      engine_->Docker({"stats", "--no-stream", "--format", "{{.PIDs}} {{.MemUsage}}", *web});
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_NE(stats->find("/ 64MiB"), std::string::npos) << *stats;
  EXPECT_EQ(std::to_string(p.at(base + "/pids/current").at("data").get<uint64_t>()),
            stats->substr(0, stats->find(' ')));
  const auto tags = p.at(base + "/pids/current").at("tags");
  EXPECT_EQ(tags.value("app", ""), "web") << tags;
  EXPECT_EQ(tags.value("docker_id", ""), web->substr(0, 12)) << tags;
  EXPECT_EQ(tags.value("status", ""), "running") << tags;
  EXPECT_EQ(tags.value("collector_plugin", ""), "docker") << tags;
  EXPECT_FALSE(tags.value("image_name", "").empty()) << tags;
  EXPECT_EQ(p.at("/docker/[container_id=all]/container/running").at("data").get<int64_t>() >= 1,
            true);
  EXPECT_EQ(p.count(base + "/cpu/cpu_usage/total_min"), 0u);

  // A container started under the task is tracked from its event on; a removed one is left out.
  auto late = engine_->Run("zelk-tol-late");
  ASSERT_TRUE(late) << late.error().Text();
  ASSERT_TRUE(Eventually([&] { return !Latest(out_, Base(*late) + "/pids/current").empty(); }, 60s))
      << Sample(out_);
  ASSERT_TRUE(engine_->Remove(*late));
  size_t after = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        auto all = Publishes(out_);
        if (after == 0) after = all.size() + 1;
        return all.size() > after && !all.back().count(Base(*late) + "/pids/current");
      },
      60s))
      << Sample(out_);

  // dockerd goes away: collections go on from the cache; once it is back, a new container is
  // tracked again.
  ASSERT_TRUE(engine_->StopDaemon());
  EXPECT_TRUE(d_->WaitForLog("Could not count docker containers", 60s)) << d_->Log();
  EXPECT_EQ(TaskState(), "Running");
  ASSERT_TRUE(engine_->StartDaemon());
  auto again = engine_->Run("zelk-tol-again");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(
      Eventually([&] { return !Latest(out_, Base(*again) + "/pids/current").empty(); }, 120s))
      << Sample(out_);
  EXPECT_EQ(TaskState(), "Running");
  engine_->Remove(*again);
  engine_->Remove(*web);
}

TEST_F(TolDocker, StreamedValuesCarryTheirMinimumAndMaximum) {
  if (!Engine::Shared()->usable()) GTEST_SKIP() << Engine::Shared()->why();
  auto id = Engine::Shared()->Run("zelk-tol-stream");
  ASSERT_TRUE(id) << id.error().Text();
  StartTask(true);
  ASSERT_FALSE(HasFatalFailure());
  const std::string base = Base(*id);
  ASSERT_TRUE(
      Eventually([&] { return !Latest(out_, base + "/memory/usage/usage_max").empty(); }, 90s))
      << Sample(out_);
  auto p = Latest(out_, base + "/memory/usage/usage_max");
  for (const char* ns : {"/memory/usage/usage", "/memory/usage/usage_min", "/cpu/cpu_usage/total",
                         "/cpu/cpu_usage/total_min", "/cpu/cpu_usage/total_max", "/pids/current"}) {
    EXPECT_EQ(p.count(base + ns), 1u) << ns;
  }
  EXPECT_EQ(p.count(base + "/pids/current_max"), 0u);
  EXPECT_LE(p.at(base + "/memory/usage/usage_min").at("data").get<uint64_t>(),
            p.at(base + "/memory/usage/usage_max").at("data").get<uint64_t>());
  Engine::Shared()->Remove(*id);
}

}  // namespace
}  // namespace zelk::tests::toldocker
