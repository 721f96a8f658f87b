#include "control/v2/plugin/management/embedded/embedded.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "control/v2/metric/metric.h"
#include "control/v2/plugin/inprocess/registry.h"
#include "control/v2/plugin/inprocess/run.h"
#include "control/v2/plugin/inprocess/wrappers.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/registered.h"

namespace zelk::control::v2::plugin::management::embedded {
namespace {

using namespace std::chrono_literals;
using core::plugin::PluginState;
using core::plugin::PluginType;
using testing::support::Eventually;
namespace reg = testing::v2inprocess;
namespace lib = plugin_lib::v2::plugin;

std::shared_ptr<core::Details> Details(std::chrono::nanoseconds load_timeout = 20s) {
  auto d = std::make_shared<core::Details>();
  d->InProcess = true;
  d->LoadTimeout = load_timeout;
  d->LogLevel = pkg::log::Level::kInfo;
  d->PluginsHealthCheckTimeout = 6s;
  d->PluginsHealthCheckMaxTotalFailures = 3;
  d->PluginsHealthCheckMaxConsecutiveFailures = -1;
  return d;
}

std::shared_ptr<management::Plugin> Make(std::string_view name, PluginType type,
                                         std::shared_ptr<core::Details> details = Details()) {
  reg::RegisterTestPlugins();
  return NewPlugin(std::string(name), type, pkg::semverutil::Parse("1.2.3").value(),
                   std::move(details), nullptr);
}

// A collect of `count` metrics through the instance's collector client.
Result<size_t> CollectThrough(management::Plugin& p, int count) {
  auto collector = p.Collector();
  if (!collector) return Fail("no collector client");
  if (auto ok = collector->Load("t1", fmt::format(R"({{"count":{}}})", count), {}); !ok) {
    return Fail(ok.error());
  }
  auto got = collector->Collect("t1");
  if (got.error) return Fail(*got.error);
  return got.metrics.size();
}

TEST(EmbeddedTest, OptionsFollowTheDetails) {
  core::Details d;
  d.LogLevel = pkg::log::Level::kTrace;
  d.StatsEnabled = true;
  d.ProfilingEnabled = true;
  d.PluginsHealthCheckTimeout = 4s;
  d.CollectChunkSize = 7;
  d.TLSEnabled = true;
  d.CertPath = "/x/cert";
  const auto o = inprocessOptions(d);
  EXPECT_EQ(o.PluginIP, "127.0.0.1");
  EXPECT_EQ(o.GRPCPort, 0);
  EXPECT_EQ(o.GRPCPingTimeout, 4s);
  EXPECT_EQ(o.GRPCPingMaxMissed, 0u);
  EXPECT_FALSE(o.EnableTLS);
  EXPECT_EQ(o.TLSServerCertPath, "");
  EXPECT_EQ(o.LogLevel, pkg::log::Level::kTrace);
  EXPECT_TRUE(o.EnableProfiling);
  EXPECT_TRUE(o.EnableStats);
  EXPECT_TRUE(o.EnableStatsServer);
  EXPECT_EQ(o.StatsPort, 0);
  EXPECT_EQ(o.PProfPort, 0);
  EXPECT_TRUE(o.UseAPIv2);
  EXPECT_TRUE(o.AsThread);
  // Control's chunk size does not reach compiled-in plugins.
  EXPECT_EQ(o.CollectChunkSize, 0u);
  EXPECT_FALSE(o.DebugMode);
  EXPECT_FALSE(o.PrintVersion);
}

TEST(EmbeddedTest, ACompiledInCollectorRunsCollectsAndEndsOnKill) {
  auto sink = pkg::log::CaptureForTest();
  auto p = Make(reg::kMockCollector, PluginType::kCollector);
  EXPECT_EQ(p->RuntimeKind(), core::plugin::RuntimeKind::kEmbedded);
  EXPECT_FALSE(p->IsDead());
  // Compiled-in code is trusted at every level.
  ASSERT_TRUE(p->Verify(1, pkg::psigning::SigningManager({})));
  EXPECT_TRUE(p->PluginDetails()->Signed);

  ASSERT_TRUE(p->Run()) << "run";
  EXPECT_EQ(p->State(), PluginState::kRunning);
  ASSERT_TRUE(p->PluginResponse());
  EXPECT_EQ(p->PluginResponse()->Plugin.Name, "mock-v2");
  EXPECT_EQ(p->PluginResponse()->GRPC.IP, "channel");
  EXPECT_EQ(p->Key().String(), "collector/mock-v2/embedded/1.2.3");
  EXPECT_EQ(CollectThrough(*p, 250), 250u);
  EXPECT_FALSE(p->IsDead());

  p->Kill();
  EXPECT_TRUE(sink->Contains("Plugin terminated successfully"));
  ASSERT_TRUE(Eventually([&] { return p->IsDead(); }));
  const auto exited = sink->WithMessage("Plugin exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(exited[0].fields.at("error")), "");
  EXPECT_EQ(pkg::value::Sprint(exited[0].fields.at("plugin-runtime")), "embedded");
  // The connection went with the plugin.
  EXPECT_TRUE(CollectThrough(*p, 1).error().Text().find("in-process grpc shutdown") !=
              std::string::npos);
}

TEST(EmbeddedTest, ACompiledInPublisherWithStatisticsPublishesInChunks) {
  testing::support::TempDir dir;
  const std::string file = dir.File("out.jsonl");
  auto details = Details();
  details->LogLevel = pkg::log::Level::kTrace;
  details->StatsEnabled = true;
  auto p = Make(reg::kFilePublisher, PluginType::kPublisher, details);
  ASSERT_TRUE(p->Run());
  // The statistics server of an in-process plugin listens on loopback.
  EXPECT_TRUE(p->PluginResponse()->Stats.Enabled);
  EXPECT_EQ(p->PluginResponse()->Stats.IP, "127.0.0.1");
  EXPECT_NE(p->PluginResponse()->Stats.Port, 0);

  ASSERT_TRUE(p->Publisher()->Load("t1", R"({"file":")" + file + R"("})"));
  communication::CoreMetrics metrics;
  for (int i = 0; i < 250; ++i) {
    auto m = std::make_shared<metric::Metric>();
    m->Namespace_ = core::metric::Namespace().AddStaticElements(
        std::vector<std::string>{"bench", std::to_string(i)});
    m->Data_ = pkg::value::Value(i * 1.5);
    metrics.push_back(m);
  }
  auto warnings = p->Publisher()->Publish("t1", metrics);
  ASSERT_TRUE(warnings) << warnings.error().Text();
  // One publish of three chunks: the plugin writes one line with every metric.
  auto written = pkg::fileutils::ReadFile(file);
  ASSERT_TRUE(written);
  EXPECT_EQ(std::count(written->begin(), written->end(), '\n'), 1);
  EXPECT_NE(written->find("/bench/249"), std::string::npos);
  p->Kill();
  EXPECT_TRUE(Eventually([&] { return p->IsDead(); }));
}

TEST(EmbeddedTest, ARequestOfTheWrongTypeFailsWithAHintAndLeavesTheInstanceDead) {
  auto sink = pkg::log::CaptureForTest();
  auto p = Make(reg::kMockStreamingCollector, PluginType::kCollector);
  auto ran = p->Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(),
            "plugin not available in embedded runtime kind: collector/mock-streaming-v2, did you "
            "mean to set streaming-collector type instead?");
  EXPECT_TRUE(sink->Contains("running plugin failed"));
  EXPECT_TRUE(Eventually([&] { return p->IsDead(); }));
  EXPECT_FALSE(p->PluginResponse());
}

TEST(EmbeddedTest, ACrashOfThePluginThreadLeavesItDeadAndANewRunRevivesIt) {
  auto sink = pkg::log::CaptureForTest();
  // The runner of the first run throws once its plugin has ended.
  inprocess::Seams().start = [](PluginType type, const plugin_lib::v2::runner::PluginObject& o,
                                const std::string& name, const std::string& version,
                                const std::shared_ptr<const inprocess::inprocData>& data) {
    inprocess::startRunner(type, o, name, version, data);
    throw std::runtime_error("boom");
  };
  auto p = Make(reg::kMockCollector, PluginType::kCollector);
  ASSERT_TRUE(p->Run());
  inprocess::Seams().start = nullptr;
  EXPECT_EQ(CollectThrough(*p, 2), 2u);
  p->Kill();
  ASSERT_TRUE(Eventually([&] { return p->IsDead(); }));
  const auto exited = sink->WithMessage("Plugin exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(exited[0].fields.at("error")),
            "compiled-in plugin thread crashed: boom");
  EXPECT_TRUE(sink->Contains("panic from inprocess plugin Run"));

  // A restart, as the health check does it.
  (void)p->Close();
  ASSERT_TRUE(p->Run());
  EXPECT_FALSE(p->IsDead());
  EXPECT_EQ(CollectThrough(*p, 5), 5u);
  p->Kill();
  ASSERT_TRUE(Eventually([&] { return p->IsDead(); }));
  EXPECT_EQ(sink->WithMessage("Plugin exited").size(), 2u);
}

// A name no earlier registration of this process used (suites may run repeatedly).
std::string Unique(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}", stem, n++);
}

// A collector whose definition waits until the test lets it go.
class LateCollector final : public lib::Collector, public lib::DefinableCollector {
 public:
  explicit LateCollector(pkg::sync::Signal go) : go_(std::move(go)) {}
  Result<void> Collect(lib::CollectContext&) override { return {}; }
  Result<void> PluginDefinition(lib::CollectorDefinition&) override {
    go_.WaitFor(60s);
    return {};
  }

 private:
  pkg::sync::Signal go_;
};

TEST(EmbeddedTest, AStartPastTheLoadTimeOutFailsAndItsPluginEnds) {
  auto sink = pkg::log::CaptureForTest();
  pkg::sync::Signal go;
  const std::string late = Unique("late-embedded");
  inprocess::RegisterEmbeddedPlugin(
      late, PluginType::kCollector, "1.0.0", std::make_shared<reg::funcCreator>([go] {
        return std::static_pointer_cast<lib::Collector>(std::make_shared<LateCollector>(go));
      }));
  auto p = Make(late, PluginType::kCollector, Details(100ms));
  auto ran = p->Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "error starting plugin due to timeout");
  go.Close();
  // The late plugin is asked to end and the watcher of its run marks the instance dead.
  EXPECT_TRUE(Eventually([&] { return p->IsDead(); }));
  EXPECT_TRUE(sink->WaitForMessage("Plugin exited", 20s));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::management::embedded
