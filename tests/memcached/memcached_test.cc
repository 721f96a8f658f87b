// The program zelk-plugin-collector-memcache under the built daemon: loaded with the client, its
// catalogue listed, and the example task (publishing through the test file publisher instead of
// the metrics service) delivering the requested statistics of a real memcached.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/memcached/memcached.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::memcached {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::JsonLines;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::SplitLines;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

TEST(MemcachedProgram, HelpNamesTheConfiguration) {
  auto r = testing::process::Run({ZELK_MEMCACHE_PATH, "--help"}, {}, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);
  EXPECT_NE(r->out.find("endpoints"), std::string::npos) << r->out;
}

TEST(MemcachedProgram, ExampleTaskDeliversTheRequestedStatistics) {
  if (!testing::memcached::Memcached::Program()) GTEST_SKIP() << "memcached is not installed";
  auto mc = testing::memcached::Memcached::Start();
  ASSERT_TRUE(mc) << mc.error().Text();
  TempDir dir;
  daemon::Daemon d(daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  ASSERT_TRUE(d.LoadPlugins(ZELK_TOLZELK_PATH,
                            {ZELK_MEMCACHE_PATH, testing::plugins::FilePublisherPath()}));

  auto listed = d.Client(ZELK_TOLZELK_PATH, {"metric", "list"});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->status, 0) << listed->out << listed->err;
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(listed->out)) {
    const size_t at = line.find("/memcached/");
    if (at == std::string::npos) continue;
    names.push_back(line.substr(at, line.find_first_of(" \t", at) - at));
  }
  EXPECT_EQ(names.size(), 181u) << listed->out;
  EXPECT_EQ(std::count(names.begin(), names.end(), "/memcached/*/uptime"), 1) << listed->out;
  // The client lists names sorted; the catalogue's own order is the unit tests'.
  EXPECT_EQ(std::count(names.begin(), names.end(), "/memcached/*/#"), 1) << listed->out;

  // The example task against this server, every second, into a file; a first server that is not
  // there shows that one failing server leaves the others.
  std::string task =
      testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/memcached.yaml");
  ReplaceAll(task, "interval: 60s", "interval: 1s");
  ReplaceAll(task, "          text|127.0.0.1:11211\n",
             "          127.0.0.1:1\n          Binary | " + mc->address() + "\n");
  const std::string out = dir.File("published.out");
  ASSERT_NO_FATAL_FAILURE(daemon::PublishToFile(task, out));
  ASSERT_NE(d.CreateTask(ZELK_TOLZELK_PATH, dir.File("mc.yaml"), task), "");

  nlohmann::json batch;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const nlohmann::json& j : JsonLines(testing::support::ReadAll(out))) {
          if (j.is_object() && j.contains("metrics") && j["metrics"].size() > 6) {
            batch = j;
            return true;
          }
        }
        return false;
      },
      60s))
      << testing::support::ReadAll(out) << d.Log();
  std::set<std::string> got;
  for (const auto& m : batch["metrics"]) got.insert(m.value("namespace", ""));
  const std::string base = "/memcached/" + mc->address();
  for (const char* stat : {"/uptime", "/curr_connections", "/get_hits", "/settings/maxconns"}) {
    EXPECT_TRUE(got.contains(base + stat)) << stat << "\n" << batch.dump();
  }
  EXPECT_FALSE(got.contains(base + "/pid")) << batch.dump();
  EXPECT_TRUE(d.WaitForLog("Could not gather metrics")) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::memcached
