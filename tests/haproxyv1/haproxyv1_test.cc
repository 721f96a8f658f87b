// The program zelk-plugin-collector-haproxy under the built daemon: loaded with the client, its
// catalogue listed, and the example task (publishing through the test file publisher instead of
// the metrics service) delivering the requested statistics of a real haproxy over its stats
// socket and its statistics page.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/haproxy/haproxy.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::haproxyv1 {
namespace {

using namespace std::chrono_literals;
namespace daemon = ::zelk::testing::daemon;
namespace support = ::zelk::testing::support;

// A namespace text's elements: its first character is the separator.
std::vector<std::string> Elements(const std::string& ns) {
  std::vector<std::string> out;
  if (ns.empty()) return out;
  const char sep = ns[0];
  size_t start = 1;
  for (;;) {
    const size_t end = ns.find(sep, start);
    out.push_back(ns.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(HaproxyProgram, HelpNamesTheConfiguration) {
  auto r = testing::process::Run({ZELK_HAPROXY_PATH, "--help"}, {}, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);
  for (const char* word : {"endpoint", "timeout", "unix:///run/haproxy/admin.sock", "list:"}) {
    EXPECT_NE(r->out.find(word), std::string::npos) << word << "\n" << r->out;
  }
}

TEST(HaproxyProgram, ExampleTaskDeliversTheRequestedStatistics) {
  auto hp = testing::haproxy::Haproxy::Start();
  if (!hp && !std::filesystem::exists("/usr/sbin/haproxy")) GTEST_SKIP() << hp.error().Text();
  ASSERT_TRUE(hp) << hp.error().Text();
  support::TempDir dir;
  daemon::Daemon d(daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  // The client's output, once it succeeded.
  const auto tolzelk = [&](std::vector<std::string> args) -> std::optional<std::string> {
    auto r = d.Client(ZELK_TOLZELK_PATH, std::move(args));
    if (!r) ADD_FAILURE() << r.error().Text();
    if (!r) return std::nullopt;
    if (r->status != 0) ADD_FAILURE() << r->out << r->err << d.Log();
    if (r->status != 0) return std::nullopt;
    return r->out;
  };
  ASSERT_TRUE(
      d.LoadPlugins(ZELK_TOLZELK_PATH, {ZELK_HAPROXY_PATH, testing::plugins::FilePublisherPath()}));

  const auto listed = tolzelk({"metric", "list"});
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const std::string& line : support::SplitLines(*listed)) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.starts_with("/haproxy/")) names.push_back(word);
    }
  }
  EXPECT_EQ(names.size(), 74u) << *listed;
  EXPECT_EQ(std::count(names.begin(), names.end(), "/haproxy/*/*/*/scur"), 1) << *listed;
  EXPECT_EQ(std::count(names.begin(), names.end(), "/haproxy/*/*/*/pxname"), 0) << *listed;

  // The example task against this haproxy, every second, into a file; an endpoint before them
  // that cannot be read shows that one failing endpoint leaves the others.
  std::string task =
      support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/haproxy.yaml");
  const std::string sock = "unix://" + (*hp)->Socket();
  support::ReplaceAll(task, "interval: 60s", "interval: 1s");
  support::ReplaceAll(task, "            - endpoint: unix:///run/haproxy/admin.sock\n",
                      "            - endpoint: unix://" + dir.File("nobody.sock") +
                          "\n            - endpoint: " + sock + "\n");
  support::ReplaceAll(task, "http://127.0.0.1:8404/stats;csv", (*hp)->StatsURL());
  support::ReplaceAll(task, "CHANGE-ME", (*hp)->options().password);
  // The metrics service's publisher gives way to the test file publisher.
  const std::string out = dir.File("published.out");
  ASSERT_NO_FATAL_FAILURE(daemon::PublishToFile(task, out));
  ASSERT_NE(d.CreateTask(ZELK_TOLZELK_PATH, dir.File("hp.yaml"), task), "");

  // endpoint -> "proxy/service/column" -> the metric.
  std::map<std::string, std::map<std::string, nlohmann::json>> got;
  ASSERT_TRUE(support::Eventually(
      [&] {
        for (const nlohmann::json& j : support::JsonLines(support::ReadAll(out))) {
          if (!j.is_object() || !j.contains("metrics")) continue;
          got.clear();
          for (const auto& m : j["metrics"]) {
            const auto e = Elements(m.value("namespace", ""));
            if (e.size() != 5 || e[0] != "haproxy") continue;
            got[e[1]][e[2] + "/" + e[3] + "/" + e[4]] = m;
          }
          if (got.size() == 2) return true;
        }
        return false;
      },
      60s))
      << support::ReadAll(out) << d.Log();
  ASSERT_TRUE(got.contains(sock)) << support::ReadAll(out);
  ASSERT_TRUE(got.contains((*hp)->StatsURL())) << support::ReadAll(out);
  for (const auto& [endpoint, metrics] : got) {
    SCOPED_TRACE(endpoint);
    for (const char* name : {"web/FRONTEND/scur", "app/BACKEND/stot", "app/up/bin",
                             "app/down/check_status", "stats/FRONTEND/hrsp_5xx"}) {
      EXPECT_TRUE(metrics.contains(name)) << name;
    }
    EXPECT_FALSE(metrics.contains("app/up/addr"));
    ASSERT_TRUE(metrics.contains("web/FRONTEND/status"));
    const nlohmann::json& open = metrics.at("web/FRONTEND/status");
    EXPECT_EQ(open.value("data", nlohmann::json()), 4) << open.dump();
    EXPECT_EQ(open["tags"].value("status", ""), "open") << open.dump();
    EXPECT_EQ(endpoint.find((*hp)->options().password), std::string::npos);
  }
  EXPECT_TRUE(d.WaitForLog("Fetching data failed")) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::haproxyv1
