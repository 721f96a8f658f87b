// The built program as the daemon starts it: which plugin library its arguments choose and the
// version each announces in its handshake line.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/plugins/plugin_process.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::nuvalto {
namespace {

using namespace std::chrono_literals;
using testing::plugins::PluginProcess;

// The first line `path` prints with `args`, as JSON.
nlohmann::json Handshake(const std::string& path, const std::vector<std::string>& args) {
  auto p = PluginProcess::Start(path, args);
  EXPECT_TRUE(p) << p.error().Text();
  if (!p) return nullptr;
  std::optional<std::string> line = p->ReadLine(60s);
  p->Signal(SIGKILL);
  p->Wait(30s);
  EXPECT_TRUE(line) << p->Stderr();
  return line ? nlohmann::json::parse(*line, nullptr, false) : nullptr;
}

TEST(ProgramTest, TheArgumentsChooseThePluginLibraryAndItsVersion) {
  testing::support::TempDir dir;
  // A launcher whose own path holds the marker.
  const std::string launcher = dir.File("nuvalto-plugin-api-v2-launcher");
  ASSERT_EQ(::symlink(ZELK_PUBLISHER_PATH, launcher.c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    bool v2;
  };
  const Case cases[] = {
      {"the daemon's v2 flag", ZELK_PUBLISHER_PATH, {"--plugin-api-v2"}, true},
      {"the flag among options",
       ZELK_PUBLISHER_PATH,
       {"--log-level", "info", "--plugin-api-v2", "--grpc-ping-timeout", "6s"},
       true},
      {"the program's own path", launcher, {}, true},
      {"a v1 launch argument", ZELK_PUBLISHER_PATH, {R"({"LogLevel":2})"}, false},
  };
  for (const Case& c : cases) {
    const nlohmann::json h = Handshake(c.path, c.args);
    ASSERT_TRUE(h.is_object()) << c.name << ": " << h;
    if (c.v2) {
      EXPECT_EQ(h["Plugin"]["Name"], "publisher-nuvalto") << c.name << ": " << h;
      EXPECT_EQ(h["Plugin"]["Version"], "49.2.9") << c.name << ": " << h;
      EXPECT_EQ(h["Meta"]["RPCVersion"], "2.0.0") << c.name << ": " << h;
    } else {
      EXPECT_EQ(h["Meta"]["Name"], "publisher-nuvalto") << c.name << ": " << h;
      EXPECT_EQ(h["Meta"]["Version"], 49) << c.name << ": " << h;
      EXPECT_EQ(h["Meta"]["Type"], 2) << c.name << ": " << h;  // a publisher
      EXPECT_EQ(h["Meta"]["RPCVersion"], "1.0.1") << c.name << ": " << h;
    }
  }
}

TEST(ProgramTest, WithoutTheDashTheMarkerIsAV1LaunchArgumentThatFails) {
  auto p = PluginProcess::Start(ZELK_PUBLISHER_PATH, {"plugin-api-v2"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Wait(60s), std::optional<int>(1));
  EXPECT_NE(p->Stderr().find("_block=StartPublisher"), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("level=error"), std::string::npos) << p->Stderr();
}

TEST(ProgramTest, HelpAndVersionOfEitherLibrary) {
  auto help = PluginProcess::Start(ZELK_PUBLISHER_PATH, {"--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->Wait(60s), std::optional<int>(0));
  const std::string text = help->ReadAll(5s);
  EXPECT_NE(text.find("zelk-plugin-publisher-nuvalto - a Zelk publisher"), std::string::npos)
      << text;
  auto version = PluginProcess::Start(ZELK_PUBLISHER_PATH, {"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Wait(60s), std::optional<int>(0));
  EXPECT_EQ(version->ReadAll(5s), "zelk-plugin-publisher-nuvalto version 49\n");
  auto v2 = PluginProcess::Start(ZELK_PUBLISHER_PATH, {"--plugin-api-v2", "--version"});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Wait(60s), std::optional<int>(0));
  const std::string v2_text = v2->ReadAll(5s);
  EXPECT_TRUE(v2_text.starts_with("publisher-nuvalto version 49.2.9")) << v2_text;
}

}  // namespace
}  // namespace zelk::plugins::nuvalto
