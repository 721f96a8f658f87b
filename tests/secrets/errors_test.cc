// Errors that quote what a user wrote, through the built daemon at trace level in each of its
// log layouts: a publisher load that fails and quotes its configuration (with the daemon's own
// template for the plugin under "_v1_config_"), and a proxy URL whose password holds "#" and
// "/" so that it does not parse, show no secret in any answer or log line, while the errors stay
// readable. And the log keeps the prose after a word such as "password:".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/plugins/v2/paths.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::resthttp::FetchResult;
using testing::support::TempDir;

// The secrets of the task configurations and of the daemon's configuration file.
constexpr std::string_view kSecrets[] = {"tpw1", "ttk1", "tpp1", "dtok1", "dpp1", "TRICKY"};

std::string SecretsIn(std::string_view text) {
  std::string found;
  for (std::string_view s : kSecrets) {
    if (text.find(s) != std::string_view::npos) found += std::string(found.empty() ? "" : " ") += s;
  }
  return found;
}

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

// A version-2 task of the mock collector into one publisher with `publisher_config`.
std::string Manifest(const std::string& publisher, const std::string& publisher_config) {
  return fmt::format(
      R"({{"version":2,"schedule":{{"type":"simple","interval":"1s"}},"plugins":[)"
      R"({{"plugin_name":"mock-v2","binary_name":"zelk-test-v2-collector-mock",)"
      R"("config":{{"count":1}},"publish":[{{"plugin_name":"{}","config":{}}}]}}]}})",
      publisher, publisher_config);
}

class ConfigErrorsTest : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Layouts, ConfigErrorsTest, ::testing::Values("json", "logfmt", "text"),
                         [](const auto& info) { return info.param; });

TEST_P(ConfigErrorsTest, FailedLoadsQuoteConfigurationsWithoutTheirSecrets) {
  TempDir dir;
  const std::string v2_folder =
      std::filesystem::path(testing::plugins::v2::MockCollectorPath()).parent_path().string();
  // The daemon's template for the file publisher, which reaches it under "_v1_config_".
  const std::string config =
      dir.Write("zelk.yaml", fmt::format("control:\n  plugin_path: {}\n  plugins:\n    publisher:\n"
                                         "      file:\n        all:\n          token: dtok1\n"
                                         "          proxy_password: dpp1\n",
                                         v2_folder));
  std::vector<std::string> args =
      testing::daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config});
  testing::daemon::SetFlag(args, "--log-level", "trace");
  testing::daemon::SetFlag(args, "--log-format", GetParam());
  // The metrics publisher's host description asks a metadata address where nothing listens.
  testing::daemon::Daemon d(args, dir.File("z.sock"),
                            testing::daemon::Env({"ZELK_INSTANCE_METADATA_URL=http://127.0.0.1:" +
                                                  std::to_string(testing::support::FreePort())}));
  ASSERT_TRUE(d.Started()) << d.Log();

  std::vector<std::pair<std::string, FetchResult>> answers;
  auto ask = [&](const std::string& method, const std::string& target,
                 std::optional<std::string> body = {}) {
    FetchResult r = d.Do(method, target, std::move(body));
    answers.emplace_back(method + " " + target, r);
    return r;
  };
  // The file publisher without its file, and the metrics publisher with a proxy password that
  // holds "/" and "#" unescaped.
  ask("POST", "/v3/tasks",
      Manifest("file", R"({"path":"/tmp/x","password":"tpw1","token":"ttk1",)"
                       R"("proxy_url":"http://u:tpp1@127.0.0.1:3128"})"));
  ask("POST", "/v3/tasks",
      Manifest("publisher-nuvalto",
               R"({"endpoint":{"url":"http://127.0.0.1:9/v1/measurements","token":"ttk1",)"
               R"("proxy_url":"http://user:TRICKYc/x#y@127.0.0.1:3128"}})"));
  // Both loads fail with their reasons in the log.
  ASSERT_TRUE(d.WaitForLog("invalid configuration, no destination file, json: ")) << d.Log();
  ASSERT_TRUE(d.WaitForLog("invalid port")) << d.Log();
  const FetchResult tasks = ask("GET", "/v3/tasks");
  auto listed = nlohmann::json::parse(tasks.body, nullptr, false);
  if (listed.is_array()) {
    for (const auto& t : listed) ask("GET", "/v3/tasks/" + t.value("id", ""));
  }
  for (const auto& [request, answer] : answers) {
    EXPECT_EQ(SecretsIn(answer.body), "") << request << " answered " << answer.body;
  }

  d.Stop();
  const std::string log = d.Log();
  EXPECT_EQ(SecretsIn(log), "") << LinesWithSecrets(log);
  // What is wrong still reads: the configuration with its secrets masked, and the port that the
  // cut password made.
  for (const char* shown : {"/tmp/x", "invalid port"}) {
    EXPECT_NE(log.find(shown), std::string::npos) << shown << " not in\n" << log;
  }
}

// The prose after a key word stays whole: the warning about a REST API open to anyone on TCP.
TEST(LogProseTest, TheWordsAfterPasswordStay) {
  TempDir dir;
  std::vector<std::string> args = testing::daemon::Args(ZELK_TOLZELKD_PATH, dir.path());
  testing::daemon::SetFlag(args, "--api-addr",
                           "127.0.0.1:" + std::to_string(testing::support::FreePort()));
  testing::daemon::Daemon d(args, dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  d.Stop();
  EXPECT_NE(d.Log().find("without a password: whoever reaches it controls the agent"),
            std::string::npos)
      << d.Log();
}

}  // namespace
}  // namespace zelk
