/*
 * Drives the registry with fake plugins and no daemon around it. The tests insert tasks, change
 * their status through the GroupedItem copies that Insert and FilterItems return, and run GC to
 * see what is dropped. Those copies share state with the registry, so a change made through one
 * shows in later queries.
 */
#include "control/v2/registry/internals/registry.h"

#include <gtest/gtest.h>

#include "testing/controlv2/fake_plugin.h"

namespace zelk::control::v2::registry::internals {
namespace {

using core::plugin::PluginType;
using core::plugin::RuntimeKind;
using testing::controlv2::FakePlugin;
using S = TaskAttachmentStatus;

// Limits of 0, the defaults, mean no limit. The fake is started here because Insert does not start
// what it is given.
std::shared_ptr<FakePlugin> Started(std::string version = "1.0.0", int instances = 0,
                                    int tasks = 0) {
  auto p = std::make_shared<FakePlugin>("mock", PluginType::kCollector, version,
                                        RuntimeKind::kLocal, instances, tasks);
  EXPECT_TRUE(p->Run());
  return p;
}

TEST(GroupedRegistryTest, TasksFillInstancesWithinTheLimits) {
  Registry reg;
  auto a = Started("1.0.0", 2, 2);
  auto b = Started("1.0.0", 2, 2);
  auto r1 = reg.Insert("t1", a);
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ((*r1)->Instance(), a);
  // The group holds one instance with one of its two places taken, so t2 goes there and b stays
  // free to be offered again for t3.
  auto r2 = reg.Insert("t2", b);  // room on a: b is not kept
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
  auto r3 = reg.Insert("t3", b);
  ASSERT_TRUE(r3 && *r3);
  EXPECT_EQ((*r3)->Instance(), b);
  auto r4 = reg.Insert("t4", Started("1.0.0", 2, 2));
  ASSERT_TRUE(r4);
  EXPECT_FALSE(*r4);
  // Two instances with two tasks each make four places, and t1 to t4 have filled them.
  auto r5 = reg.Insert("t5", Started("1.0.0", 2, 2));
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().Text(), "limits reached, can't handle more tasks with this plugin");
  EXPECT_EQ(reg.FilterItems("t2").at(0).Instance(), a);
  EXPECT_EQ(reg.FilterItems("t4").at(0).Instance(), b);
  // The group is full as well, yet the duplicate is what gets reported, because Insert looks for
  // the task before it considers the limits.
  auto again = reg.Insert("t1", Started());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "plugin already attached");
  EXPECT_EQ(reg.String(),
            "  collector/mock/local/1.0.0:\n"
            "    [0]:\n"
            "      t1: TaskAttachmentStatusNotYetAttached\n"
            "      t2: TaskAttachmentStatusNotYetAttached\n"
            "    [1]:\n"
            "      t3: TaskAttachmentStatusNotYetAttached\n"
            "      t4: TaskAttachmentStatusNotYetAttached\n\n\n");
}

TEST(GroupedRegistryTest, NewerVersionsJoinAnOlderGroup) {
  Registry reg;
  ASSERT_TRUE(reg.Insert("t1", Started("1.0.0")));
  auto key = [](std::string v, RuntimeKind k = RuntimeKind::kLocal) {
    return core::plugin::PluginKey(PluginType::kCollector, "mock",
                                   pkg::semverutil::Parse(v).value(), k);
  };
  EXPECT_TRUE(reg.HasItem(key("1.1.0")));
  // A runtime kind of unknown-v1 matches a group of a known kind, while embedded against local,
  // two lines down, does not.
  EXPECT_TRUE(reg.HasItem(key("1.0.0", RuntimeKind::kUnknownV1)));
  EXPECT_FALSE(reg.HasItem(key("0.9.0")));
  EXPECT_FALSE(reg.HasItem(key("1.1.0", RuntimeKind::kEmbedded)));
  auto joined = reg.Insert("t2", Started("1.1.0"));
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
  // 0.9.0 is below the only group's 1.0.0, so it opens a group of its own. That makes two
  // instances: one with t1 and t2, one with t3.
  auto apart = reg.Insert("t3", Started("0.9.0"));
  ASSERT_TRUE(apart && *apart);
  EXPECT_EQ(reg.FilterItems("any_task").size(), 2u);
}

TEST(GroupedRegistryTest, FilterAndCleanUp) {
  Registry reg;
  auto c = Started();
  // This plugin is not run: the registry needs just its identity, type and limits.
  auto pub = std::make_shared<FakePlugin>("file", PluginType::kPublisher);
  ASSERT_TRUE(reg.Insert("t1", c));
  ASSERT_TRUE(reg.Insert("t2", c));
  ASSERT_TRUE(reg.Insert("t1", pub));
  EXPECT_EQ(reg.FilterItems("t1").size(), 2u);
  EXPECT_EQ(reg.FilterItems("t1", {PluginType::kPublisher}).size(), 1u);
  EXPECT_EQ(reg.FilterItems("t9").size(), 0u);
  EXPECT_EQ(reg.FilterItems("any_task", {PluginType::kStreamingCollector}).size(), 0u);

  // The copy is used across both sweeps. It shares the tasks table, so "any_task" below affects
  // exactly the tasks that are still attached.
  auto g = reg.FilterItems("t1", {PluginType::kCollector}).at(0);
  EXPECT_EQ(g.TaskStatus("t1"), S::TaskAttachmentStatusNotYetAttached);
  EXPECT_FALSE(g.Lock("collect", "t9"));
  EXPECT_EQ(g.Lock("collect", "t9").error().Text(), "task not attached: t9");

  g.SetTaskStatus("t1", S::TaskAttachmentStatusDetached);
  auto removed = reg.GC();
  // t2 still holds the instance, so only the relation is dropped.
  EXPECT_TRUE(removed.items.empty());
  ASSERT_EQ(removed.relations.size(), 1u);
  EXPECT_EQ(removed.relations[0].second, "t1");
  EXPECT_EQ(reg.FilterItems("t2").size(), 1u);

  // t2 is the last task on the collector, so this sweep removes the instance and its group. The
  // publisher has its own table and keeps t1.
  g.SetTaskStatus("any_task", S::TaskAttachmentStatusDetached);
  removed = reg.GC();
  ASSERT_EQ(removed.items.size(), 1u);
  EXPECT_EQ(removed.items[0], c);
  EXPECT_FALSE(reg.HasItem(c->Key()));
  EXPECT_EQ(reg.FilterItems("any_task").size(), 1u);
}

TEST(GroupedRegistryTest, StatisticsReachTheInstanceAndTheTask) {
  Registry reg;
  auto c = Started();
  auto added = reg.Insert("t1", c);
  ASSERT_TRUE(added && *added);
  auto g = **added;
  // The first update names t1 and counts for both the task and the instance; the second counts for
  // the instance alone. Requests therefore come to 2 and 1.
  g.UpdateStats("t1",
                {{sync::stats::StatRequests, int64_t{1}}, {sync::stats::StatReloads, int64_t{1}}});
  g.UpdateStats("any_task", {{sync::stats::StatRequests, int64_t{1}}});
  auto inst = g.Statistics("any_task").value();
  auto task = g.Statistics("t1").value();
  EXPECT_EQ(std::any_cast<int64_t>(inst.at(sync::stats::StatRequests)), 2);
  // The instance's table has no entry for reloads, even though the first update carried one.
  EXPECT_EQ(inst.count(sync::stats::StatReloads), 0u);
  EXPECT_EQ(std::any_cast<int64_t>(task.at(sync::stats::StatRequests)), 1);
  EXPECT_EQ(std::any_cast<int64_t>(task.at(sync::stats::StatReloads)), 1);
  EXPECT_FALSE(g.Statistics("t2"));
}

}  // namespace
}  // namespace zelk::control::v2::registry::internals
