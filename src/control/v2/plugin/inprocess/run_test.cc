#include "control/v2/plugin/inprocess/run.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "control/v2/plugin/inprocess/registry.h"
#include "control/v2/plugin/inprocess/wrappers.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "testing/plugins/v2/mock_plugins.h"
#include "testing/v2inprocess/registered.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::control::v2::plugin::inprocess {
namespace {

using namespace std::chrono_literals;
using core::plugin::PluginType;
using testing::v2inprocess::funcCreator;
namespace mocks = testing::plugins::v2;
namespace rpc = plugin_lib::v2::pluginrpc;

pkg::sync::Context Deadline() {
  static auto* keep = new std::vector<pkg::sync::CancelFunc>();
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 20s);
  keep->push_back(cancel);
  return ctx;
}

runner::Options Options() {
  runner::Options o;
  o.PluginIP = "127.0.0.1";
  o.UseAPIv2 = true;
  o.AsThread = true;
  o.LogLevel = pkg::log::Level::kDebug;
  return o;
}

// Everything the exit queue carries until it is closed, or none when it stays open past 20 s.
std::optional<std::vector<std::string>> DrainExits(const pkg::sync::Channel<Error>& exits) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::optional<Error> e;
    bool closed = false;
    if (pkg::sync::Select()
            .Recv(exits,
                  [&](std::optional<Error> v) { v ? (void)(e = *v) : (void)(closed = true); })
            .Until(deadline)
            .Run() != 0) {
      return std::nullopt;
    }
    if (closed) return got;
    got.push_back(e->Text());
  }
}

// A name no earlier registration of this process used (suites may run repeatedly).
std::string Unique(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}", stem, n++);
}

// A collector whose definition waits until the test lets it go, so its handshake comes late.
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

TEST(RunTest, ARegisteredCollectorHandsItsHandshakeAndChannelAndEndsOnKill) {
  testing::v2inprocess::RegisterTestPlugins();
  auto sink = pkg::log::CaptureForTest();
  pkg::sync::Channel<Error> exits(0);
  std::shared_ptr<const data::Response> handshake;
  auto channel = inprocess::Run(testing::v2inprocess::kMockCollector, PluginType::kCollector, 20s,
                                handshake, Options(), exits);
  ASSERT_TRUE(channel) << channel.error().Text();
  ASSERT_NE(*channel, nullptr);
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->Plugin.Name, "mock-v2");
  EXPECT_EQ(handshake->Plugin.Type, PluginType::kCollector);
  EXPECT_EQ(handshake->Plugin.Version.String(), "1.2.3");
  EXPECT_EQ(handshake->GRPC.IP, "channel");

  auto collector = rpc::NewCollectorChannelClient(*channel);
  rpc::LoadCollectorRequest load;
  load.set_task_id("t1");
  load.set_json_config(R"({"count":3})");
  ASSERT_TRUE(collector->Load(Deadline(), load, {}));
  rpc::CollectRequest req;
  req.set_task_id("t1");
  auto stream = collector->Collect(Deadline(), req, {});
  ASSERT_TRUE(stream);
  int metrics = 0;
  for (auto msg = (*stream)->Recv(); msg; msg = (*stream)->Recv())
    metrics += msg->metric_set_size();
  EXPECT_EQ(metrics, 3);

  // The plugin logs through the daemon's logger for it.
  const auto received = sink->WithMessage("GRPC Collect() received");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(pkg::value::Sprint(received[0].fields.at("module")), "plugin-rpc");
  EXPECT_EQ(pkg::value::Sprint(received[0].fields.at("plugin-runtime")), "2");
  EXPECT_EQ(pkg::value::Sprint(received[0].fields.at("plugin-type")), "collector");
  EXPECT_TRUE(received[0].fields.contains("plugin-ptr"));

  ASSERT_TRUE(rpc::NewControllerChannelClient(*channel)->Kill(Deadline(), {}, {}));
  EXPECT_EQ(DrainExits(exits), std::vector<std::string>{});
}

TEST(RunTest, AStartThatCannotBeginClosesTheExitQueue) {
  testing::v2inprocess::RegisterTestPlugins();
  pkg::sync::Channel<Error> exits(0);
  std::shared_ptr<const data::Response> handshake;
  auto channel =
      inprocess::Run("not-compiled-in", PluginType::kPublisher, 1s, handshake, Options(), exits);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().Text(),
            "plugin not available in embedded runtime kind: publisher/not-compiled-in");
  EXPECT_TRUE(exits.IsClosed());
  EXPECT_EQ(handshake, nullptr);
}

TEST(RunTest, AProcessorCrashesItsThreadAndTheCrashReachesBothWaiters) {
  auto sink = pkg::log::CaptureForTest();
  RegisterEmbeddedPlugin("proc", PluginType::kProcessor, "1.0.0", std::make_shared<funcCreator>([] {
                           return std::static_pointer_cast<lib::Collector>(
                               std::make_shared<mocks::MockCollector>(mocks::ProcessSettings{}));
                         }));
  pkg::sync::Channel<Error> exits(0);
  std::optional<std::vector<std::string>> exited;
  std::jthread reader([&] { exited = DrainExits(exits); });
  std::shared_ptr<const data::Response> handshake;
  auto channel = inprocess::Run("proc", PluginType::kProcessor, 20s, handshake, Options(), exits);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().Text(),
            "embedded plugin has crashed: compiled-in plugin thread crashed: implement me");
  reader.join();
  EXPECT_EQ(exited, std::vector<std::string>{"compiled-in plugin thread crashed: implement me"});
  const auto panics = sink->WithMessage("panic from inprocess plugin Run");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(panics[0].fields.at("error")),
            "compiled-in plugin thread crashed: implement me");
}

TEST(RunTest, ALateStartIsEndedOnceItHandsOver) {
  pkg::sync::Signal go;
  const std::string late = Unique("late");
  RegisterEmbeddedPlugin(
      late, PluginType::kCollector, "1.0.0", std::make_shared<funcCreator>([go] {
        return std::static_pointer_cast<lib::Collector>(std::make_shared<LateCollector>(go));
      }));
  pkg::sync::Channel<Error> exits(0);
  std::shared_ptr<const data::Response> handshake;
  auto channel = inprocess::Run(late, PluginType::kCollector, 50ms, handshake, Options(), exits);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().Text(), "timed out waiting for embedded plugin");
  // The plugin then hands over to nobody: it is asked to end and its thread ends.
  go.Close();
  EXPECT_EQ(DrainExits(exits), std::vector<std::string>{});
  EXPECT_EQ(handshake, nullptr);
}

TEST(RunTest, AnUnreadableHandshakeIsLoggedAndReturned) {
  auto sink = pkg::log::CaptureForTest();
  testing::v2inprocess::RegisterTestPlugins();
  Seams().start = [](PluginType, const runner::PluginObject&, const std::string&,
                     const std::string&, const std::shared_ptr<const inprocData>& data) {
    data->MetaChannel().Send("{not json");
    data->MetaChannel().Close();
  };
  pkg::sync::Channel<Error> exits(0);
  std::shared_ptr<const data::Response> handshake;
  auto channel = inprocess::Run(testing::v2inprocess::kMockCollector, PluginType::kCollector, 20s,
                                handshake, Options(), exits);
  Seams().start = nullptr;
  ASSERT_FALSE(channel);
  EXPECT_FALSE(channel.error().Text().empty());
  EXPECT_TRUE(sink->Contains("Failed to parse plugin metadata"));
  EXPECT_EQ(DrainExits(exits), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelk::control::v2::plugin::inprocess
