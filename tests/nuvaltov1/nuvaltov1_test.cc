// The program zelk-plugin-publisher-nuvalto under the built daemon: loaded once with the client,
// it serves a version-1 task (the example nuvalto-v1.yaml) and a version-2 task naming
// publisher-nuvalto, both posting over HTTPS to a fake metrics service whose CA the daemon trusts
// through SSL_CERT_FILE; a third, version-1 task marks its one metric with `ignore_init_tag`.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/daemon/metrics_service.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/plugins/plugin_process.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::nuvaltov1 {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// Basic authentication with the user "token" and each task's own token.
const std::map<std::string, std::string> kTasksByAuthorization = {
    {"Basic dG9rZW46djEtdG9rZW4=", "v1"},        // token:v1-token
    {"Basic dG9rZW46djItdG9rZW4=", "v2"},        // token:v2-token
    {"Basic dG9rZW46aW5pdC10b2tlbg==", "init"},  // token:init-token
};

nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

TEST(NuvaltoV1Test, OneLoadServesAVersion1AndAVersion2Task) {
  TempDir dir;
  auto service = daemon::MetricsService::Start();
  ASSERT_TRUE(service) << service.error().Text();
  // The bodies posted so far, by task.
  const auto bodies = [&] {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const fakehttp::Request& r : (*service)->Requests()) {
      if (r.method != "POST") continue;
      auto task = kTasksByAuthorization.find(r.Header("authorization"));
      EXPECT_NE(task, kTasksByAuthorization.end()) << r.Header("authorization");
      if (task == kTasksByAuthorization.end()) continue;
      EXPECT_TRUE(r.Header("user-agent").starts_with("nuvalto-zelkctl-host-agent/"))
          << r.Header("user-agent");
      EXPECT_TRUE(r.Header("user-agent").ends_with("-49")) << r.Header("user-agent");
      out[task->second].push_back(Json(r.body));
    }
    return out;
  };

  // Version-2 plugins are found by their file names in the plugin folder: the program under the
  // name the daemon derives from "publisher-nuvalto", and the v2 test collector.
  const std::string bin = dir.Mkdir("bin");
  for (const auto& [name, program] : std::vector<std::pair<std::string, std::string>>{
           {"zelk-plugin-publisher-nuvalto", ZELK_PUBLISHER_PATH},
           {"zelk-test-v2-collector-mock", testing::plugins::v2::MockCollectorPath()}}) {
    const std::string launcher =
        dir.Write("bin/" + name, fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", program));
    ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  }
  const std::string config = dir.Write("zelkd.yaml", "control:\n  plugin_path: " + bin + "\n");
  const std::string keyring = dir.Write("tolzelk.gpg", "");
  std::vector<std::string> args =
      daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config});
  daemon::SetFlag(args, "--plugin-trust", "0");
  daemon::SetFlag(args, "--keyring-paths", keyring);
  daemon::Daemon d(args, dir.File("z.sock"), (*service)->Env());
  ASSERT_TRUE(d.Started()) << d.Log();

  // One load of the program: the daemon recognizes it on both plugin APIs.
  auto loaded = d.Client(ZELK_TOLZELK_PATH, {"plugin", "load", ZELK_PUBLISHER_PATH});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->status, 0) << loaded->out << loaded->err << d.Log();
  EXPECT_NE(loaded->out.find("publisher-nuvalto"), std::string::npos) << loaded->out;
  ASSERT_TRUE(d.LoadPlugins(ZELK_TOLZELK_PATH, {testing::plugins::MockCollectorPath()}));
  EXPECT_TRUE(d.WaitFor(
      [](const std::vector<std::string>& lines) {
        for (const std::string& l : lines) {
          if (l.find("Loading plugin (as PluginsV2)") != std::string::npos) return true;
        }
        return false;
      },
      10s))
      << d.Log();
  bool listed_v1 = false;
  for (const auto& p : Json(d.Do("GET", "/v3/plugins").body)) {
    listed_v1 = listed_v1 ||
                (p.value("name", "") == "publisher-nuvalto" &&
                 p.value("task_version", "") == "PluginsV1" && p.value("version", "") == "49.0.0");
  }
  EXPECT_TRUE(listed_v1) << d.Do("GET", "/v3/plugins").body;

  const std::string url = (*service)->URL() + "/v1/measurements";
  // The example version-1 task with its placeholders set, firing every second.
  std::string v1 = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                     "/examples/tasks/nuvalto-v1.yaml");
  ReplaceAll(v1, "https://METRICS-SERVICE-HOST/v1/measurements", url);
  ReplaceAll(v1, "YOUR-API-TOKEN", "v1-token");
  ReplaceAll(v1, "interval: 60s", "interval: 1s");
  // The same task with its one metric marked as an initialisation message.
  std::string init = v1;
  ReplaceAll(init, "v1-token", "init-token");
  ReplaceAll(init, "      /zelk/mock/foo: {}\n",
             "      /zelk/mock/foo: {}\n    tags:\n      /zelk/mock:\n        init: \"yes\"\n");
  ReplaceAll(init, "          # prefix: host.\n", "          ignore_init_tag: init\n");
  // A version-2 task of the v2 test collector naming the same publisher.
  const std::string v2 = fmt::format(
      "version: 2\nschedule:\n  type: simple\n  interval: 1s\nplugins:\n"
      "  - plugin_name: mock-v2\n    binary_name: zelk-test-v2-collector-mock\n"
      "    config:\n      count: 1\n"
      "    publish:\n      - plugin_name: publisher-nuvalto\n        config:\n"
      "          endpoint:\n            url: {}\n            token: v2-token\n",
      url);
  for (const auto& [name, manifest] : std::vector<std::pair<std::string, std::string>>{
           {"v1.yaml", v1}, {"init.yaml", init}, {"v2.yaml", v2}}) {
    auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", dir.Write(name, manifest)});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << name << ":\n" << manifest << created->out << d.Log();
    EXPECT_NE(created->out.find("State: Running"), std::string::npos) << created->out;
  }

  ASSERT_TRUE(Eventually(
      [&] {
        auto b = bodies();
        return b["v1"].size() >= 2 && b["v2"].size() >= 2 && b["init"].size() >= 2;
      },
      120s))
      << d.Log();

  // The version-2 task runs the program from the plugin folder, not the compiled-in publisher.
  bool local = false;
  for (const auto& p : Json(d.Do("GET", "/v3/plugins").body)) {
    if (p.value("name", "") != "publisher-nuvalto") continue;
    if (p.value("task_version", "") == "PluginsV2" || p.contains("runtime")) {
      EXPECT_NE(p.value("runtime", ""), "embedded") << p;
      local = local || p.value("runtime", "") == "local";
    }
  }
  EXPECT_TRUE(local) << d.Do("GET", "/v3/plugins").body;

  auto b = bodies();
  for (const std::string task : {"v1", "v2"}) {
    for (const nlohmann::json& body : b[task]) {
      ASSERT_TRUE(body.is_object()) << task;
      EXPECT_EQ(body.value("time", int64_t{1}) % 60, 0) << task << ": " << body;
      EXPECT_EQ(body.value("period", 0), 60) << task << ": " << body;
      ASSERT_TRUE(body.contains("measurements")) << task << ": " << body;
      EXPECT_FALSE(body["host_metadata"].value("host_hostname", "").empty()) << body;
    }
  }
  EXPECT_EQ(b["v1"][0]["measurements"][0]["name"], "zelk.mock.foo") << b["v1"][0];
  EXPECT_EQ(b["v1"][0]["measurements"][0]["value"], 7) << b["v1"][0];
  EXPECT_EQ(b["v2"][0]["measurements"][0]["name"], "mock.value") << b["v2"][0];
  // Both processes describe the same host.
  EXPECT_EQ(b["v1"][0]["host_metadata"]["host_hostname"],
            b["v2"][0]["host_metadata"]["host_hostname"]);
  // The marked metric sends only its second and the host.
  for (const nlohmann::json& body : b["init"]) {
    ASSERT_TRUE(body.is_object());
    EXPECT_FALSE(body.contains("measurements")) << body;
    EXPECT_FALSE(body.contains("period")) << body;
    EXPECT_GT(body.value("time", int64_t{0}), 0) << body;
    EXPECT_TRUE(body.contains("host_metadata")) << body;
  }
  // No token reached the daemon's log, which carries the plugins' lines too.
  for (const char* token : {"v1-token", "v2-token", "init-token"}) {
    EXPECT_EQ(d.Log().find(token), std::string::npos) << token;
  }
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk::tests::nuvaltov1
