#include "testing/daemon/daemon.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/yaml/yaml.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::daemon {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::support::ReadAll;
using ::zelk::testing::support::TempDir;

// The configuration file a command line names, as JSON.
nlohmann::json ConfigOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--config") continue;
    auto doc = pkg::yaml::ToJSON(ReadAll(args[i + 1]));
    EXPECT_TRUE(doc) << args[i + 1];
    return doc ? *doc : nlohmann::json();
  }
  ADD_FAILURE() << "no --config";
  return {};
}

// A daemon's settings for plugin uploads fill in only what the test's own configuration leaves
// unset, and leave its other settings alone; a plain daemon gets none of them.
TEST(ArgsTest, PluginArgsFillInTheUploadSettingsTheTestLeftUnset) {
  TempDir dir;
  const std::string uploads = dir.File("uploads");
  const nlohmann::json filled = {{"uploaded_file_temp_dir", uploads},
                                 {"max_uploaded_file_size", kMaxUpload},
                                 {"plugin_load_timeout", "60s"}};
  struct Case {
    std::string config;  // "" for none
    nlohmann::json restapi;
  };
  const Case cases[] = {
      {"", filled},
      {"control:\n  plugin_path: /opt/bin\n", filled},
      {"restapi:\n  max_uploaded_file_size: 5\n  plugin_load_timeout: 2s\n",
       {{"uploaded_file_temp_dir", uploads},
        {"max_uploaded_file_size", 5},
        {"plugin_load_timeout", "2s"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::vector<std::string> more;
    if (!c.config.empty()) more = {"--config", dir.Write("own.yaml", c.config)};
    const nlohmann::json config = ConfigOf(PluginArgs("tolzelkd", dir.path(), more));
    EXPECT_EQ(config["restapi"], c.restapi) << config.dump();
    EXPECT_EQ(config["control"].value("plugin_upload_path", ""), dir.File("uploaded"));
    if (c.config.find("plugin_path") != std::string::npos) {
      EXPECT_EQ(config["control"].value("plugin_path", ""), "/opt/bin");
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(uploads));
  EXPECT_FALSE(ConfigOf(Args("tolzelkd", dir.path())).contains("restapi"));

  // A configuration that already holds everything is passed as the test wrote it.
  const std::string whole =
      dir.Write("whole.yaml",
                "control:\n  tasks_autoload_path: /a\n  plugin_upload_path: /b\nrestapi:\n"
                "  uploaded_file_temp_dir: /c\n  max_uploaded_file_size: 1\n"
                "  plugin_load_timeout: 1s\n");
  const auto args = PluginArgs("tolzelkd", dir.path(), {"--config", whole});
  EXPECT_EQ(args.back(), whole);
}

TEST(PublishToFileTest, ReplacesThePublishSectionAtTheEnd) {
  std::string task =
      "version: 1\nworkflow:\n  collect:\n    metrics:\n      /a: {}\n    publish:\n"
      "      - plugin_name: publisher-nuvalto\n        config:\n          token: T\n";
  PublishToFile(task, "/tmp/d/out");
  EXPECT_EQ(task,
            "version: 1\nworkflow:\n  collect:\n    metrics:\n      /a: {}\n    publish:\n"
            "      - plugin_name: mock-file\n        config:\n          file: /tmp/d/out\n");
  EXPECT_FATAL_FAILURE(
      {
        std::string t = "version: 1\n";
        PublishToFile(t, "/tmp/d/out");
      },
      "the task has no publish section");
}

TEST(LinkProgramsTest, LinksEachProgramByItsFileName) {
  TempDir dir;
  const std::string a = dir.Write("a-prog", ""), b = dir.Write("b-prog", "");
  EXPECT_EQ(LinkPrograms(dir.File("bin"), {a, b}), dir.File("bin"));
  EXPECT_EQ(std::filesystem::read_symlink(dir.File("bin/a-prog")), a);
  EXPECT_EQ(std::filesystem::read_symlink(dir.File("bin/b-prog")), b);
}

// The client helpers against a stand-in daemon and a stand-in client that answers as the real
// one does: a load that fails and a task that is not created fail the test with what the client
// printed and the daemon's log; a created task gives its id.
TEST(ClientHelpersTest, LoadsAndCreatesAndReportWhatFailed) {
  TempDir dir;
  // The arguments after the client's own "-u URL --timeout 60s".
  const std::string client =
      dir.Write("tolzelk",
                "#!/bin/sh\nshift 4\n"
                "case \"$1 $2 $3\" in\n"
                "  'plugin load bad') echo 'bad: refused'; exit 1;;\n"
                "  'plugin load '*) echo loaded; exit 0;;\n"
                "  'task create -t')\n"
                "    grep -q fail \"$4\" && { echo 'Error: no such plugin'; exit 1; }\n"
                "    printf 'Task created\\nID: 3f1a\\nName: t\\n';;\n"
                "esac\n");
  ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
  Daemon d({"sh", "-c", "trap 'exit 0' TERM; echo service started; while :; do sleep 0.05; done"},
           "unused.sock");
  ASSERT_TRUE(d.Started()) << d.Log();

  EXPECT_TRUE(d.LoadPlugins(client, {"one", "two"}));
  const ::testing::AssertionResult bad = d.LoadPlugins(client, {"one", "bad", "three"});
  EXPECT_FALSE(bad);
  for (const char* part : {"bad did not load (status 1)", "bad: refused", "service started"}) {
    EXPECT_NE(std::string(bad.message()).find(part), std::string::npos) << bad.message();
  }

  EXPECT_EQ(d.CreateTask(client, dir.File("ok.yaml"), "version: 1\n"), "3f1a");
  EXPECT_EQ(ReadAll(dir.File("ok.yaml")), "version: 1\n");
  std::string id = "unset";
  EXPECT_NONFATAL_FAILURE(id = d.CreateTask(client, dir.File("no.yaml"), "name: fail\n"),
                          "Error: no such plugin");
  EXPECT_EQ(id, "");
}

// A stand-in daemon that leaves a process behind writing into its output at full speed when it
// stops, as a daemon would whose plugin or helper outlives it: the stop still ends, with the
// stand-in's own status, once what the stand-in wrote has been read.
TEST(DaemonTest, AStopEndsThoughWhatTheDaemonLeftBehindGoesOnWritingIntoItsOutput) {
  // The writer gives up by itself after a minute should the test fail to stop it.
  const std::string script =
      "timeout 60 sh -c 'while :; do echo tick; done' & echo writer $!; "
      "trap 'exit 0' TERM; echo service started; while :; do sleep 0.05; done";
  Daemon d({"sh", "-c", script}, "unused.sock");
  ASSERT_TRUE(d.Started()) << d.Log().substr(0, 200);
  ASSERT_TRUE(d.WaitFor([](const std::vector<std::string>& lines) { return lines.size() > 100; },
                        kDeadline));
  pid_t writer = 0;
  for (const std::string& l : d.Lines()) {
    if (l.starts_with("writer ")) writer = std::stoi(l.substr(7));
  }
  ASSERT_GT(writer, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { kill(pid, SIGTERM); }  // timeout passes it on; not ours to reap
  } stop{writer};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
  // Well inside the stop's own deadline, which would mark a stop that only ended by killing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2);
}

}  // namespace
}  // namespace zelk::testing::daemon
