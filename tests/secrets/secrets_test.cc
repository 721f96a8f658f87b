// Secrets in task configurations through the built daemon at trace level: version-1 tasks whose
// publisher holds a password and an API key, created through REST API v1, v2 and v3, and a
// version-2 task holding the same in its collector and its publisher. The plugins get the real
// values; no task answer of any API version and no line of the daemon's log shows them.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/plugins/plugin_process.h"
#include "testing/plugins/v2/paths.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::resthttp::FetchResult;
using testing::support::TempDir;

constexpr auto kDeadline = 60s;
constexpr std::string_view kPassword = "s3cr3t";
constexpr std::string_view kApiKey = "k3y";

// The secret texts found in `text`, joined by a blank; empty when there are none.
std::string SecretsIn(std::string_view text) {
  std::string found;
  for (std::string_view s : {kPassword, kApiKey}) {
    if (text.find(s) != std::string_view::npos) found += std::string(found.empty() ? "" : " ") += s;
  }
  return found;
}

// The lines of `text` that hold a secret, for failure messages.
std::string LinesWithSecrets(const std::string& text) {
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + from, end - from);
    if (!SecretsIn(line).empty()) out += std::string(line) + "\n";
    from = end + 1;
  }
  return out;
}

// The daemon's command line at trace level in the log layout `format`.
std::vector<std::string> TraceArgs(const TempDir& dir, const std::string& config,
                                   const std::string& format) {
  std::vector<std::string> args = testing::daemon::Args(
      ZELK_TOLZELKD_PATH, dir.path(), {"--config", dir.Write("zelk.yaml", config)});
  testing::daemon::SetFlag(args, "--log-level", "trace");
  testing::daemon::SetFlag(args, "--log-format", format);
  return args;
}

nlohmann::json Json(const FetchResult& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// A version-1 manifest: the mock collector through the pass-through processor to the file
// publisher, whose configuration holds the secrets besides its file.
std::string V1Manifest(const std::string& out) {
  return fmt::format(
      R"({{"version":1,"start":true,"schedule":{{"type":"simple","interval":"200ms"}},)"
      R"("max-failures":100,"workflow":{{"collect":{{"metrics":{{"/zelk/mock/foo":{{}}}},)"
      R"("process":[{{"plugin_name":"passthrough","publish":[{{"plugin_name":"mock-file",)"
      R"("config":{{"file":"{}","password":"{}","api_key":"{}"}}}}]}}]}}}}}})",
      out, kPassword, kApiKey);
}

// A version-2 manifest with the secrets in the collector's and the publisher's configuration.
std::string V2Manifest(const std::string& out) {
  return fmt::format(
      R"({{"version":2,"schedule":{{"type":"simple","interval":"200ms"}},"plugins":[)"
      R"({{"plugin_name":"mock-v2","binary_name":"zelk-test-v2-collector-mock",)"
      R"("config":{{"count":1,"password":"{1}","api_key":"{2}"}},)"
      R"("publish":[{{"plugin_name":"mock-file-v2","binary_name":"zelk-test-v2-publisher-file",)"
      R"("config":{{"file":"{0}","password":"{1}","api_key":"{2}"}}}}]}}]}})",
      out, kPassword, kApiKey);
}

// True once `file` holds a line naming the secrets: the plugin got the real values.
bool PublishedWithSecrets(const std::string& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (SecretsIn(line) == fmt::format("{} {}", kPassword, kApiKey)) return true;
  }
  return false;
}

// A log layout and how its trace entries show their level.
struct Layout {
  std::string format;
  std::string trace_level;
};

// The JSON layout, in which the log filter sees no key word right before a member's value (so
// only masking where configuration is logged keeps a secret out), the key=value layout and the
// daemon's own text layout, which prints values in their plain form.
class SecretsTest : public ::testing::TestWithParam<Layout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, SecretsTest,
                         ::testing::Values(Layout{"json", R"("level":"trace")"},
                                           Layout{"logfmt", "level=trace "},
                                           Layout{"text", "TRAC["}),
                         [](const auto& info) { return info.param.format; });

TEST_P(SecretsTest, TaskAnswersAndTheTraceLogMaskConfigurationSecrets) {
  TempDir dir;
  // Local plugin loads from a folder of launchers for the built test programs; version-2
  // plugins are found by their binary names in the plugin path.
  const std::string allowed = dir.Mkdir("allowed");
  const std::vector<std::pair<std::string, std::string>> v1_plugins = {
      {"mock", testing::plugins::MockCollectorPath()},
      {"passthrough", testing::plugins::PassthroughProcessorPath()},
      {"file", testing::plugins::FilePublisherPath()}};
  for (const auto& [name, program] : v1_plugins) {
    const std::string launcher =
        dir.Write("allowed/" + name, fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", program));
    ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  }
  const std::string v2_folder =
      std::filesystem::path(testing::plugins::v2::MockCollectorPath()).parent_path().string();
  testing::daemon::Daemon d(
      TraceArgs(dir,
                fmt::format("control:\n  plugin_upload_path: {}\n  plugin_path: {}\n"
                            "restapi:\n  uploaded_file_temp_dir: {}\n"
                            "  plugin_load_local_whitelist:\n    - {}\n",
                            dir.File("uploaded"), v2_folder, dir.File("uploads"), allowed),
                GetParam().format),
      dir.File("z.sock"));
  ASSERT_TRUE(d.WaitForLog("service started")) << d.Log();
  for (const auto& [name, program] : v1_plugins) {
    auto r = d.Do("POST", "/v3/plugins", "plugin_data=" + allowed + "/" + name,
                  {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(r.status, 201) << name << ": " << r.body;
  }

  // Every answer seen, by request, to be searched for the secrets.
  std::vector<std::pair<std::string, FetchResult>> answers;
  auto ask = [&](const std::string& method, const std::string& target,
                 std::optional<std::string> body = {}) {
    FetchResult r = d.Do(method, target, std::move(body));
    answers.emplace_back(method + " " + target, r);
    return r;
  };

  // A version-1 task through each API version, and a version-2 task.
  struct Created {
    std::string id, out;
  };
  std::vector<Created> v1_tasks;
  for (const char* route : {"/v1/tasks", "/v2/tasks", "/v3/tasks"}) {
    const std::string out = dir.File(fmt::format("v1-{}.out", v1_tasks.size()));
    FetchResult r = ask("POST", route, V1Manifest(out));
    ASSERT_EQ(r.status, 201) << route << ": " << r.body;
    nlohmann::json j = Json(r);
    std::string id = route == std::string("/v1/tasks")   ? j["body"]["id"].get<std::string>()
                     : route == std::string("/v2/tasks") ? j["id"].get<std::string>()
                                                         : j[0]["id"].get<std::string>();
    v1_tasks.push_back({id, out});
  }
  const std::string v2_out = dir.File("v2.out");
  FetchResult r = ask("POST", "/v3/tasks", V2Manifest(v2_out));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string v2_id = Json(r)[0]["id"];

  // The plugins publish with the real values.
  for (const auto& t : v1_tasks) {
    EXPECT_TRUE(
        testing::support::Eventually([&] { return PublishedWithSecrets(t.out); }, kDeadline))
        << t.id << ": " << testing::support::ReadAll(t.out);
  }
  EXPECT_TRUE(testing::support::Eventually([&] { return PublishedWithSecrets(v2_out); }, kDeadline))
      << testing::support::ReadAll(v2_out);

  // Every task route that shows tasks, of every API version.
  std::vector<std::string> ids = {v2_id};
  for (const auto& t : v1_tasks) ids.push_back(t.id);
  for (const char* list : {"/v1/tasks", "/v2/tasks", "/v3/tasks"}) {
    EXPECT_EQ(ask("GET", list).status, 200) << list;
    for (const auto& id : ids) {
      EXPECT_EQ(ask("GET", std::string(list) + "/" + id).status, 200) << list << " " << id;
    }
  }
  // The plugin lists and details, which show what the tasks use.
  for (const char* plugins : {"/v1/plugins", "/v2/plugins", "/v3/plugins"}) ask("GET", plugins);
  // The version-1 task still shows its workflow, with the secrets masked; the version-2 task
  // details show its plugins' configurations, masked too.
  const nlohmann::json v1_details = Json(ask("GET", "/v1/tasks/" + v1_tasks[0].id));
  const nlohmann::json publisher = v1_details.value(
      nlohmann::json::json_pointer("/body/workflow/collect/process/0/publish/0/config"),
      nlohmann::json());
  EXPECT_EQ(publisher, nlohmann::json::parse(fmt::format(
                           R"({{"file":"{}","password":"<redacted>","api_key":"<redacted>"}})",
                           v1_tasks[0].out)))
      << v1_details.dump();
  const nlohmann::json v2_details = Json(ask("GET", "/v3/tasks/" + v2_id));
  ASSERT_TRUE(v2_details.is_array() && !v2_details.empty()) << v2_details.dump();
  size_t shown = 0;
  for (const auto& p : v2_details[0].value("plugins_used", nlohmann::json::array())) {
    if (!p.contains("configuration")) continue;
    shown++;
    EXPECT_EQ(p["configuration"].value("password", ""), "<redacted>") << p.dump();
    EXPECT_EQ(p["configuration"].value("api_key", ""), "<redacted>") << p.dump();
  }
  EXPECT_EQ(shown, 2u) << v2_details.dump();

  // Stopping and removing answer without them as well.
  for (const auto& t : v1_tasks) {
    ask("PUT", "/v1/tasks/" + t.id + "/stop");
    ask("DELETE", "/v1/tasks/" + t.id);
  }
  ask("PUT", "/v3/tasks/" + v2_id + "?action=stop");
  ask("DELETE", "/v3/tasks/" + v2_id);

  for (const auto& [request, answer] : answers) {
    EXPECT_EQ(SecretsIn(answer.body), "") << request << " answered " << answer.body;
  }

  d.Stop();
  const std::string log = d.Log();
  ASSERT_NE(log.find(GetParam().trace_level), std::string::npos) << "no trace entries:\n" << log;
  EXPECT_EQ(SecretsIn(log), "") << LinesWithSecrets(log);
  // Ids stay readable: every task's id is in the log.
  for (const auto& id : ids) EXPECT_NE(log.find(id), std::string::npos) << id << " not in the log";
}

}  // namespace
}  // namespace zelk
