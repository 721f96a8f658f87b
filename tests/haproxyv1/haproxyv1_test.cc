// The program zelk-plugin-collector-haproxy under the built daemon: loaded with the client, its
// catalogue listed, and the example task (publishing through the test file publisher instead of
// the metrics service) delivering the requested statistics of a real haproxy over its stats
// socket and its statistics page.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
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

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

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
  TempDir dir;
  // The sanitized program is larger than the default upload limit.
  const std::string config = dir.Write(
      "zelkd.yaml", fmt::format("restapi:\n  uploaded_file_temp_dir: {}\n"
                                "  max_uploaded_file_size: {}\n  plugin_load_timeout: 60s\n",
                                dir.Mkdir("uploads"), int64_t{1} << 31));
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
                   dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  for (const std::string& program :
       {std::string(ZELK_HAPROXY_PATH), testing::plugins::FilePublisherPath()}) {
    auto loaded = d.Client(ZELK_TOLZELK_PATH, {"plugin", "load", program});
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_EQ(loaded->status, 0) << loaded->out << loaded->err << d.Log();
  }

  auto listed = d.Client(ZELK_TOLZELK_PATH, {"metric", "list"});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->status, 0) << listed->out << listed->err;
  std::vector<std::string> names;
  for (const std::string& line : Lines(listed->out)) {
    const size_t at = line.find("/haproxy/");
    if (at == std::string::npos) continue;
    names.push_back(line.substr(at, line.find_first_of(" \t", at) - at));
  }
  EXPECT_EQ(names.size(), 74u) << listed->out;
  EXPECT_EQ(std::count(names.begin(), names.end(), "/haproxy/*/*/*/scur"), 1) << listed->out;
  EXPECT_EQ(std::count(names.begin(), names.end(), "/haproxy/*/*/*/pxname"), 0) << listed->out;

  // The example task against this haproxy, every second, into a file; an endpoint before them
  // that cannot be read shows that one failing endpoint leaves the others.
  std::string task =
      testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/haproxy.yaml");
  const std::string sock = "unix://" + (*hp)->Socket();
  ReplaceAll(task, "interval: 60s", "interval: 1s");
  ReplaceAll(task, "            - endpoint: unix:///run/haproxy/admin.sock\n",
             "            - endpoint: unix://" + dir.File("nobody.sock") +
                 "\n            - endpoint: " + sock + "\n");
  ReplaceAll(task, "http://127.0.0.1:8404/stats;csv", (*hp)->StatsURL());
  ReplaceAll(task, "CHANGE-ME", (*hp)->options().password);
  const std::string out = dir.File("published.out");
  const size_t publish = task.find("    publish:\n");
  ASSERT_NE(publish, std::string::npos) << task;
  task = task.substr(0, publish) +
         fmt::format(
             "    publish:\n      - plugin_name: mock-file\n        config:\n"
             "          file: {}\n",
             out);
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", dir.Write("hp.yaml", task)});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << task << created->out << created->err << d.Log();

  // endpoint -> "proxy/service/column" -> the metric.
  std::map<std::string, std::map<std::string, nlohmann::json>> got;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& line : Lines(testing::support::ReadAll(out))) {
          auto j = nlohmann::json::parse(line, nullptr, false);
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
      << testing::support::ReadAll(out) << d.Log();
  ASSERT_TRUE(got.contains(sock)) << testing::support::ReadAll(out);
  ASSERT_TRUE(got.contains((*hp)->StatsURL())) << testing::support::ReadAll(out);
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
