#include "zelk-plugin-lib/v2/runner/resources.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace zelk::plugin_lib::v2::runner {
namespace {

using internal::PluginType;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Options Defaults() {
  Options o;
  o.PluginIP = "127.0.0.1";
  return o;
}

TEST(HandshakeTest, ThePublisherExampleLine) {
  Options o = Defaults();
  auto res = acquireResources(pkg::sync::Context(), o);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_TRUE(res->grpcListener);
  EXPECT_FALSE(res->pprofListener);
  EXPECT_FALSE(res->statsListener);
  const int port = res->grpcListenerAddr().Port;
  std::string written;
  auto line = metaInformation(pkg::sync::Context(), "example", "1.0.0", PluginType::kPublisher, o,
                              *res, 0, 0, [&](std::string_view s) { written += s; });
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(written, *line + "\n");
  EXPECT_EQ(Replace(*line, std::to_string(port), "40123"),
            R"({"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"example","Version":"1.0.0",)"
            R"("Type":2},"GRPC":{"IP":"127.0.0.1","Port":40123,"TLSEnabled":false},)"
            R"("Constraints":{"InstancesLimit":0,"TasksLimit":0},"Profiling":{"Enabled":false,)"
            R"("Location":""},"Stats":{"Enabled":false,"IP":"","Port":0}})");
}

TEST(HandshakeTest, ServersLimitsTLSAndEscaping) {
  Options o = Defaults();
  o.EnableTLS = true;
  o.EnableProfiling = true;
  o.EnableStats = true;
  o.EnableStatsServer = true;
  auto res = acquireResources(pkg::sync::Context(), o);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_TRUE(res->pprofListener && res->statsListener);
  auto line = metaInformation(pkg::sync::Context(), "<a&b>", "1", PluginType::kStreamingCollector,
                              o, *res, -1, 4, [](std::string_view) {});
  ASSERT_TRUE(line);
  const std::string grpc = std::to_string(res->grpcListenerAddr().Port);
  const std::string pprof = std::to_string(res->pprofListener->Port());
  const std::string stats = std::to_string(res->statsListener->Port());
  EXPECT_EQ(*line, R"({"Meta":{"RPCVersion":"2.0.0"},"Plugin":{"Name":"\u003ca\u0026b\u003e",)"
                   R"("Version":"1","Type":3},"GRPC":{"IP":"127.0.0.1","Port":)" +
                       grpc +
                       R"(,"TLSEnabled":true},"Constraints":{"InstancesLimit":4,"TasksLimit":-1},)"
                       R"("Profiling":{"Enabled":true,"Location":"127.0.0.1:)" +
                       pprof + R"("},"Stats":{"Enabled":true,"IP":"127.0.0.1","Port":)" + stats +
                       "}}");
}

TEST(HandshakeTest, InProcessHasNoGRPCListenerAndNoProfiling) {
  Options o = Defaults();
  o.AsThread = true;
  o.EnableProfiling = true;
  o.EnableStats = true;
  o.EnableStatsServer = true;
  auto res = acquireResources(pkg::sync::Context(), o);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_FALSE(res->grpcListener);
  EXPECT_FALSE(o.EnableProfiling);
  EXPECT_FALSE(res->pprofListener);
  ASSERT_TRUE(res->statsListener);
  auto line = metaInformation(pkg::sync::Context(), "cpu", "1", PluginType::kCollector, o, *res, 0,
                              0, [](std::string_view) {});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("GRPC":{"IP":"channel","Port":0,"TLSEnabled":false})"), std::string::npos)
      << *line;
  EXPECT_NE(line->find(R"("Profiling":{"Enabled":false,"Location":""})"), std::string::npos);
  EXPECT_NE(line->find(R"("Stats":{"Enabled":true,"IP":"127.0.0.1","Port":)" +
                       std::to_string(res->statsListener->Port()) + "}"),
            std::string::npos)
      << *line;
}

TEST(HandshakeTest, DebugModeOpensNoGRPCListener) {
  Options o = Defaults();
  o.DebugMode = true;
  auto res = acquireResources(pkg::sync::Context(), o);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->grpcListener);
}

TEST(ResourcesTest, PagesStayOnLoopbackAndFailuresNameTheListener) {
  auto sink = pkg::log::CaptureForTest();
  Options o = Defaults();
  o.PluginIP = "0.0.0.0";
  o.EnableProfiling = true;
  auto res = acquireResources(pkg::sync::Context(), o);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->grpcListenerAddr().IP, "0.0.0.0");
  EXPECT_EQ(res->pprofListener->Host(), "127.0.0.1");
  auto warned = sink->WithMessage(
      "Profiling and statistics servers listen on the loopback "
      "address only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, pkg::log::Level::kWarning);

  Options taken = Defaults();
  taken.GRPCPort = res->grpcListenerAddr().Port;
  auto again = acquireResources(pkg::sync::Context(), taken);
  ASSERT_FALSE(again);
  EXPECT_TRUE(
      again.error().Text().starts_with("can't create tcp connection for GRPC server "
                                       "(listen tcp 127.0.0.1:"))
      << again.error().Text();

  Options pprof = Defaults();
  pprof.EnableProfiling = true;
  pprof.PProfPort = res->pprofListener->Port();
  auto busy = acquireResources(pkg::sync::Context(), pprof);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Text().starts_with("can't create tcp connection for PProf server ("))
      << busy.error().Text();
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::runner
