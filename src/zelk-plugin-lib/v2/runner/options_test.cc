#include "zelk-plugin-lib/v2/runner/options.h"

#include <gtest/gtest.h>

namespace zelk::plugin_lib::v2::runner {
namespace {

TEST(OptionsTest, JSONFormInRecordOrder) {
  Options o;
  o.PluginIP = "127.0.0.1";
  o.GRPCPort = 40123;
  o.GRPCPingTimeout = std::chrono::seconds(6);
  o.GRPCPingMaxMissed = 3;
  o.TLSClientCAPath = "/ca:/more";
  o.LogLevel = pkg::log::Level::kInfo;
  o.EnableStats = true;
  o.UseAPIv2 = true;
  o.CollectChunkSize = 100;
  // Never written.
  o.PrintExampleTask = true;
  o.DebugMode = true;
  o.PluginConfig = R"({"password":"x"})";
  o.PluginFilter = "/a/b";
  o.DebugCollectCounts = 5;
  o.DebugCollectInterval = std::chrono::seconds(5);
  o.PrintVersion = true;

  auto json = MarshalOptions(o);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json, R"({"PluginIP":"127.0.0.1","GRPCPort":40123,"GRPCPingTimeout":6000000000,)"
                   R"("GRPCPingMaxMissed":3,"EnableTLS":false,"TLSServerCertPath":"",)"
                   R"("TLSServerKeyPath":"","TLSClientCAPath":"/ca:/more","LogLevel":"info",)"
                   R"("EnableProfiling":false,"EnableStats":true,"EnableStatsServer":false,)"
                   R"("UseAPIv2":true,"AsThread":false,"CollectChunkSize":100})");

  o.PProfPort = 6060;
  o.StatsPort = 8080;
  o.EnableProfiling = true;
  o.EnableStatsServer = true;
  o.LogLevel = pkg::log::Level::kWarning;
  json = MarshalOptions(o);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("EnableProfiling":true,"PProfPort":6060,"EnableStats")"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"("EnableStatsServer":true,"StatsPort":8080,"UseAPIv2")"),
            std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"("LogLevel":"warning")"), std::string::npos) << *json;
}

TEST(OptionsTest, LevelWithoutAWordIsAnError) {
  Options o;
  o.LogLevel = static_cast<pkg::log::Level>(9);
  auto json = MarshalOptions(o);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Text(), "not a valid log level 9");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::runner
