#include "scheduler/plugin/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/scheduler/fake_controller.h"

namespace zelk::scheduler::plugin {
namespace {

using core::plugin::RuntimeKind;
using ::testing::ElementsAre;
using testing::scheduler::FakeController;
using workflow::ProcessNode;
using workflow::PublishNode;

std::shared_ptr<PublishNode> Pub(std::string name, std::string target = "") {
  return std::make_shared<PublishNode>(std::move(name), "", RuntimeKind::kLocal,
                                       pkg::semverutil::Version{}, nullptr, std::move(target));
}
std::shared_ptr<ProcessNode> Proc(std::string name, std::string target = "") {
  return std::make_shared<ProcessNode>(std::move(name), "", RuntimeKind::kLocal,
                                       pkg::semverutil::Version{}, nullptr, std::move(target));
}

// Makes a fake proxy named "host:port" and counts the proxies made.
struct ProxyFactory {
  int made = 0;
  ControlProxyMaker Maker() {
    return [this](const std::string& host, int port) -> Result<std::shared_ptr<PluginsController>> {
      ++made;
      return std::make_shared<FakeController>(host + ":" + std::to_string(port));
    };
  }
};

std::string NameOf(const Controls& c, std::string_view target) {
  auto got = c.Get(target);
  if (!got) return got.error().Text();
  return static_cast<const FakeController&>(**got).name;
}

std::vector<std::string> Names(const core::SubscribedPlugins& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) out.push_back(p->Name());
  return out;
}
template <typename T>
std::vector<std::string> Names(const std::vector<std::shared_ptr<T>>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->Name());
  return out;
}

TEST(Controls, GetOfAMissingTargetFails) {
  Controls c;
  c.Add("", std::make_shared<FakeController>("local"));
  EXPECT_EQ(NameOf(c, ""), "local");
  EXPECT_EQ(NameOf(c, "10.1.1.1:1"), "controller not found for: 10.1.1.1:1");
  c.Add("", std::make_shared<FakeController>("other"));
  EXPECT_EQ(NameOf(c, ""), "other");
}

TEST(WalkWorkflowForDeps, LocalAndRemotePublishersGiveTwoGroups) {
  RequestedMetrics requested{nullptr};  // stands for the workflow's metrics
  depGroupMap groups{{"", depGroup{.requestedMetrics = requested,
                                   .subscribedPlugins = {},
                                   .subscribedPublishers = {},
                                   .subscribedProcessors = {}}}};
  workflow::PublishNodes pubs{Pub("local"), Pub("remote", "127.0.0.1:21415")};
  walkWorkflowForDeps({}, pubs, groups);

  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[""].requestedMetrics.size(), 1u);
  EXPECT_THAT(Names(groups[""].subscribedPlugins), ElementsAre("local"));
  EXPECT_THAT(Names(groups[""].subscribedPublishers), ElementsAre("local"));
  const depGroup& remote = groups["127.0.0.1:21415"];
  EXPECT_TRUE(remote.requestedMetrics.empty());
  EXPECT_THAT(Names(remote.subscribedPlugins), ElementsAre("remote"));
  EXPECT_THAT(Names(remote.subscribedPublishers), ElementsAre("remote"));
  EXPECT_TRUE(remote.subscribedProcessors.empty());
}

TEST(WalkWorkflowForDeps, NodesJoinTheGroupOfTheirOwnTargetDepthFirst) {
  auto p1 = Proc("p1", "t:1");
  auto p2 = Proc("p2");
  p1->ProcessNodes.push_back(p2);
  p1->PublishNodes.push_back(Pub("under-p1"));
  p2->PublishNodes.push_back(Pub("under-p2", "t:1"));
  auto p3 = Proc("p3", "t:1");

  depGroupMap groups{{"", depGroup{}}};
  walkWorkflowForDeps({p1, p3}, {Pub("top")}, groups);

  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(Names(groups["t:1"].subscribedPlugins), ElementsAre("p1", "under-p2", "p3"));
  EXPECT_THAT(Names(groups["t:1"].subscribedProcessors), ElementsAre("p1", "p3"));
  EXPECT_THAT(Names(groups["t:1"].subscribedPublishers), ElementsAre("under-p2"));
  EXPECT_THAT(Names(groups[""].subscribedPlugins), ElementsAre("p2", "under-p1", "top"));
  EXPECT_THAT(Names(groups[""].subscribedProcessors), ElementsAre("p2"));
  EXPECT_THAT(Names(groups[""].subscribedPublishers), ElementsAre("under-p1", "top"));
}

TEST(WalkWorkflow, AddsOneProxyPerTarget) {
  auto p = Proc("p", "10.0.0.1:21414");
  p->PublishNodes.push_back(Pub("child", "10.0.0.2:21414"));
  workflow::PublishNodes pubs{Pub("local"), Pub("again", "10.0.0.1:21414")};

  Controls c;
  c.Add("", std::make_shared<FakeController>("local"));
  ProxyFactory f;
  ASSERT_TRUE(walkWorkflow({p}, pubs, c, f.Maker()));
  EXPECT_EQ(f.made, 3);  // a later node of the same target replaces the proxy
  EXPECT_EQ(NameOf(c, ""), "local");
  EXPECT_EQ(NameOf(c, "10.0.0.1:21414"), "10.0.0.1:21414");
  EXPECT_EQ(NameOf(c, "10.0.0.2:21414"), "10.0.0.2:21414");
}

TEST(WalkWorkflow, BadTargetsEndTheWalk) {
  struct Case {
    const char* target;
    const char* err;
  } cases[] = {
      {"hostonly", "address hostonly: missing port in address"},
      {"host:x", R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"host:0", R"(invalid port "0": must be between 1 and 65535)"},
      {"host:65536", R"(invalid port "65536": must be between 1 and 65535)"},
      {"host:-21414", R"(invalid port "-21414": must be between 1 and 65535)"},
      {"a:b:1", "address a:b:1: too many colons in address"},
  };
  for (const auto& c : cases) {
    // The bad node is the child of a good one: the walk reaches it and stops there.
    auto p = Proc("p", "good:1");
    p->PublishNodes.push_back(Pub("bad", c.target));
    Controls ctrls;
    ProxyFactory f;
    auto r = walkWorkflow({p}, {Pub("after", "late:2")}, ctrls, f.Maker());
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(f.made, 1) << c.target;
    EXPECT_FALSE(ctrls.Get("late:2"));
  }

  Controls ctrls;
  ControlProxyMaker failing = [](const std::string&,
                                 int) -> Result<std::shared_ptr<PluginsController>> {
    return Fail("cannot parse target");
  };
  auto r = walkWorkflow({}, {Pub("x", "[::1]:21414")}, ctrls, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot parse target");
}

TEST(Controls, ReadersAndWritersShareTheRegistry) {
  Controls c;
  c.Add("", std::make_shared<FakeController>("local"));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&c, i] {
      for (int j = 0; j < 200; ++j) {
        c.Add("t:" + std::to_string(i), std::make_shared<FakeController>());
        EXPECT_TRUE(c.Get(""));
      }
    });
  }
  threads.clear();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.Get("t:" + std::to_string(i)));
}

}  // namespace
}  // namespace zelk::scheduler::plugin
