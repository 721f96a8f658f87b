#include "control/v2/plugin/management/instance.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/plugin/key.h"
#include "pkg/log/log.h"

namespace zelk::control::v2::plugin::management {
namespace {

using core::plugin::PluginState;
using core::plugin::PluginType;
using core::plugin::RuntimeKind;

// The smallest kind: only what every kind shares.
class TestKind final : public Instance {
 public:
  TestKind(data::PluginBase base, core::plugin::RuntimeKind kind, bool monitor)
      : Instance(std::move(base), kind, monitor), kind_(kind) {}
  Result<> Run() override { return {}; }
  Result<> Verify(int, const pkg::psigning::SigningManager&) override { return {}; }
  void Kill() override {}
  bool IsDead() const override { return false; }
  core::plugin::RuntimeKind RuntimeKind() const override { return kind_; }

 private:
  const core::plugin::RuntimeKind kind_;
};

pkg::semverutil::Version V(std::string_view t) { return pkg::semverutil::Parse(t).value(); }

std::shared_ptr<core::Details> Limits(int64_t missed, int64_t consecutive) {
  auto d = std::make_shared<core::Details>();
  d->PluginsHealthCheckMaxTotalFailures = missed;
  d->PluginsHealthCheckMaxConsecutiveFailures = consecutive;
  return d;
}

TEST(InstanceTest, ANewInstanceReportsTheRequest) {
  TestKind p(data::PluginBase("cpu", PluginType::kCollector, V("1.2.3"), Limits(3, -1)),
             RuntimeKind::kEmbedded, true);
  EXPECT_EQ(p.State(), PluginState::kInitialized);
  EXPECT_EQ(p.InstancesLimit(), 0);
  EXPECT_EQ(p.TasksLimit(), 0);
  EXPECT_EQ(p.Name(), "cpu");
  EXPECT_EQ(p.TypeName(), "collector");
  EXPECT_EQ(p.Version().String(), "1.2.3");
  EXPECT_FALSE(p.PluginResponse());
  EXPECT_EQ(p.Key().String(), "collector/cpu/embedded/1.2.3");
  EXPECT_EQ(p.Collector(), nullptr);
  EXPECT_EQ(p.Controller()->Kill().error().Text(), "No controller");
  EXPECT_EQ(p.Close().error().Text(), "no connection to close");
  p.SetState(PluginState::kStarting);
  EXPECT_EQ(p.State(), PluginState::kStarting);
}

TEST(InstanceTest, KeysKeepFourParts) {
  struct Case {
    std::string name;
    PluginType type;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"my plugin/v1", PluginType::kPublisher, "publisher/my-plugin-v1/local/2.0.0"},
      {"a  b\\c", PluginType::kStreamingCollector, "streaming-collector/a-b-c/local/2.0.0"},
      {"x", static_cast<PluginType>(7), "invalid/x/local/2.0.0"},
  };
  for (const auto& c : cases) {
    TestKind p(data::PluginBase(c.name, c.type, V("2.0.0"), nullptr), RuntimeKind::kLocal, false);
    const auto key = p.Key();
    EXPECT_EQ(key.String(), c.key) << c.name;
    if (c.type == static_cast<PluginType>(7)) {
      EXPECT_EQ(key.Type(), PluginType::kInvalid);
    } else {
      auto parsed = core::plugin::ParseKey(key.String());
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_TRUE(parsed->Equals(key));
    }
  }
}

TEST(InstanceTest, TheHandshakeNamesTheInstanceOnceItIsThere) {
  auto response = std::make_shared<data::Response>();
  response->Plugin = {.Name = "cpu\nx", .Version = V("3.0.0"), .Type = PluginType::kPublisher};
  response->Constraints = {.InstancesLimit = 2, .TasksLimit = 9};
  TestKind p(
      data::PluginBase("requested\r\nname", PluginType::kCollector, V("1.0.0"), nullptr, response),
      RuntimeKind::kRemote, false);
  EXPECT_EQ(p.Name(), "cpu\nx");
  EXPECT_EQ(p.InstancesLimit(), 2);
  EXPECT_EQ(p.TasksLimit(), 9);
  EXPECT_EQ(p.Key().String(), "publisher/cpu\nx/remote/3.0.0");
  // The logger's texts carry no line breaks.
  const auto& f = p.logF().fields();
  EXPECT_EQ(pkg::value::Sprint(f.at("plugin-name")), "cpux");
  EXPECT_EQ(pkg::value::Sprint(f.at("plugin-type")), "publisher");
  EXPECT_EQ(pkg::value::Sprint(f.at("plugin-runtime")), "remote");
  EXPECT_EQ(pkg::value::Sprint(f.at("plugin-version")), "3.0.0");
  EXPECT_EQ(pkg::value::Sprint(f.at("_module")), "plugin");

  TestKind q(data::PluginBase("requested\r\nname", PluginType::kCollector, V("1.0.0"), nullptr),
             RuntimeKind::kLocal, false);
  EXPECT_EQ(pkg::value::Sprint(q.logF().fields().at("plugin-name")), "requestedname");
}

TEST(InstanceTest, HealthChecksGoToTheMonitorOfTheDetailsLimits) {
  TestKind watched(data::PluginBase("p", PluginType::kCollector, {}, Limits(1, 2)),
                   RuntimeKind::kLocal, true);
  const Result<> failed = Fail("ping failed");
  auto first = watched.HandleHealthCheck(failed);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(healthcheck::ErrMissedLimit()));
  auto second = watched.HandleHealthCheck(failed);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(healthcheck::ErrFailureLimit()));

  // Kinds without a monitor never report a limit.
  TestKind unwatched(data::PluginBase("p", PluginType::kCollector, {}, Limits(1, 2)),
                     RuntimeKind::kRemote, false);
  EXPECT_TRUE(unwatched.HandleHealthCheck(failed));
  EXPECT_TRUE(unwatched.HandleHealthCheck(failed));
}

TEST(StartHandOverTest, OutcomeInTimeOrAbandoned) {
  auto in_time = std::make_shared<startHandOver>();
  std::thread starter([in_time] { EXPECT_TRUE(in_time->Finish(Fail("cannot start"))); });
  auto got = in_time->Wait(std::chrono::seconds(30));
  starter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().Text(), "cannot start");

  auto late = std::make_shared<startHandOver>();
  EXPECT_FALSE(late->Wait(std::chrono::milliseconds(1)));
  // The start that ends afterwards learns that nobody waits any more.
  EXPECT_FALSE(late->Finish({}));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::management
