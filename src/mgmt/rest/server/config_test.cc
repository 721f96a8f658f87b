#include "mgmt/rest/server/config.h"

#include <gtest/gtest.h>

namespace zelk::mgmt::rest::server {
namespace {

TEST(ConfigTest, DefaultsAndFlags) {
  Config c = GetDefaultConfig();
  EXPECT_TRUE(c.Enable);
  EXPECT_EQ(c.Port, 21413);
  EXPECT_EQ(c.Addr, "unix:///opt/Quorvel/Zelk/run/tolzelkd.sock");
  EXPECT_FALSE(c.HTTPS || c.RestAuth || c.Pprof);
  EXPECT_EQ(c.MaxUploadedFileSize, 67108864);
  EXPECT_EQ(c.PluginLoadTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.PluginLoadLocalWhitelist, std::vector<std::string>{"/opt/Quorvel/Zelk/bin"});
  EXPECT_EQ(c.UploadedFileTempDir, core::control::DefaultTempDirPath() + "/tolzelkd");

  std::vector<std::string> names;
  for (const auto& f : Flags()) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"disable-api", "api-addr", "api-port", "rest-https",
                                             "rest-cert", "rest-key", "rest-auth", "pprof",
                                             "allowed_origins"}));
  EXPECT_EQ(Flags()[2].Usage, "API port (default: 21413)");
  EXPECT_EQ(Flags()[2].EnvVar, "ZELK_PORT");
}

}  // namespace
}  // namespace zelk::mgmt::rest::server
