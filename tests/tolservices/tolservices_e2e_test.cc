// tol's service sub-collectors as a user runs them: the built tol loaded into the built daemon
// with the client, the example task examples/tasks/tol-services.yaml aimed at a haproxy and an
// apache2 of the test's own, published by the compiled-in file publisher; then each server taken
// away and (haproxy) brought back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/apache2/apache2.h"
#include "testing/daemon/daemon.h"
#include "testing/haproxy/haproxy.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::tolservices {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> FileLines(const std::string& path) {
  return ::zelk::testing::support::SplitLines(::zelk::testing::support::ReadAll(path));
}

struct Seen {
  bool apache = false;
  bool haproxy = false;
};
Seen Of(const std::string& line) {
  return {line.find("/BusyWorkers\"") != std::string::npos,
          line.find("[svname=FRONTEND]/status\"") != std::string::npos};
}

size_t Count(const std::vector<std::string>& lines, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(TolServicesE2E, TheExampleTaskCollectsBothAndSurvivesTheirFaults) {
  auto hp = ::zelk::testing::haproxy::Haproxy::Start();
  if (!hp && hp.error().Text().ends_with("is not installed")) GTEST_SKIP() << hp.error().Text();
  ASSERT_TRUE(hp) << hp.error().Text();
  auto web = ::zelk::testing::apache2::Apache2::Start();
  if (!web && web.error().Text().ends_with("is not installed")) GTEST_SKIP() << web.error().Text();
  ASSERT_TRUE(web) << web.error().Text();

  TempDir dir;
  const std::string config = dir.Write(
      "config.yaml", "control:\n  plugin_path: " +
                         std::filesystem::path(ZELK_TOL_PATH).parent_path().string() + "\n");
  daemon::Daemon d(daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
                   dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  ASSERT_TRUE(d.LoadPlugins(ZELK_TOLZELK_PATH, {ZELK_TOL_PATH}));

  std::string task = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                       "/examples/tasks/tol-services.yaml");
  const std::string out = dir.File("out.json");
  ReplaceAll(task, "interval: 10s", "interval: 1s");
  ReplaceAll(task, "/tmp/zelk-tol-services.json", out);
  ReplaceAll(task, "http://127.0.0.1:80/server-status?auto", (*web)->StatusURL());
  ReplaceAll(task, "http://127.0.0.1:8404/stats;csv", (*hp)->StatsURL());
  ReplaceAll(task, "CHANGE-ME", (*hp)->options().password);
  ReplaceAll(task, "/run/haproxy/admin.sock", (*hp)->Socket());
  ASSERT_NE(d.CreateTask(ZELK_TOLZELK_PATH, dir.File("task.yaml"), task), "");

  // Both sub-collectors' metrics arrive in one collection.
  const auto both_in_line = [&](size_t from) {
    const auto lines = FileLines(out);
    for (size_t i = from; i < lines.size(); ++i) {
      const Seen s = Of(lines[i]);
      if (s.apache && s.haproxy) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return both_in_line(0); }, 90s))
      << ::zelk::testing::support::ReadAll(out) << d.Log();
  const std::string first = FileLines(out).back();
  EXPECT_NE(first.find("\"collector_plugin\":\"apache\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"collector_plugin\":\"haproxy\""), std::string::npos) << first;
  EXPECT_EQ(Count(d.Lines(), (*hp)->options().password), 0u);

  // haproxy away: its endpoints fail while apache's metrics still arrive; back on the same port
  // and socket, the next collection is complete again.
  ASSERT_TRUE((*hp)->Stop());
  const size_t before = FileLines(out).size();
  ASSERT_TRUE(d.WaitFor([](const std::vector<std::string>& lines) {
    return Count(lines, "Fetching data failed") >= 2;
  })) << d.Log();
  ASSERT_TRUE(Eventually(
      [&] {
        const auto lines = FileLines(out);
        for (size_t i = before; i < lines.size(); ++i) {
          const Seen s = Of(lines[i]);
          if (s.apache && !s.haproxy) return true;
        }
        return false;
      },
      60s))
      << d.Log();
  ASSERT_TRUE((*hp)->Restart());
  const size_t restarted = FileLines(out).size();
  ASSERT_TRUE(Eventually([&] { return both_in_line(restarted); }, 60s)) << d.Log();

  // apache2 away: its server's line in the log, haproxy's metrics still there.
  ASSERT_TRUE((*web)->Stop());
  const size_t stopped = FileLines(out).size();
  ASSERT_TRUE(d.WaitForLog("webserver web1: ")) << d.Log();
  ASSERT_TRUE(Eventually(
      [&] {
        const auto lines = FileLines(out);
        for (size_t i = stopped; i < lines.size(); ++i) {
          const Seen s = Of(lines[i]);
          if (!s.apache && s.haproxy) return true;
        }
        return false;
      },
      60s))
      << d.Log();
  EXPECT_EQ(Count(d.Lines(), (*hp)->options().password), 0u);
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::tolservices
