#include "zelk-plugin-lib/v2/internal/plugins/common/context_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/eventually.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {
namespace {

using ::testing::StartsWith;

TEST(ContextManagerTest, OneOperationPerTaskAtATime) {
  ContextManager m;
  EXPECT_FALSE(m.TaskContext("t1"));
  EXPECT_TRUE(m.AcquireTask("t1"));
  EXPECT_FALSE(m.AcquireTask("t1"));
  EXPECT_TRUE(m.AcquireTask("t2"));  // other tasks are independent

  auto ctx = m.TaskContext("t1");
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->IsDone());
  m.ReleaseTask("t1");
  EXPECT_TRUE(ctx->IsDone());
  EXPECT_TRUE(m.TaskContext("t1"));  // the entry stays, cancelled
  EXPECT_TRUE(m.AcquireTask("t1"));
  auto fresh = m.TaskContext("t1");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->IsDone());

  m.MarkTaskAsCompleted("t1");
  EXPECT_TRUE(fresh->IsDone());
  EXPECT_FALSE(m.TaskContext("t1"));
  EXPECT_TRUE(m.AcquireTask("t1"));

  m.MarkTaskAsCompleted("unknown");  // no entry: nothing happens
  m.ReleaseTask("unknown");
  EXPECT_FALSE(m.TaskContext("unknown"));
}

TEST(ContextManagerTest, AnOperationCompletesOnlyItsOwnEntry) {
  ContextManager m;
  auto first = m.AcquireTaskOperation("t1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.AcquireTaskOperation("t1"));
  m.ReleaseTask("t1");  // an unload cancels the first operation and takes the task
  auto second = m.AcquireTaskOperation("t1");
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);

  m.MarkTaskAsCompleted("t1", first->id);  // the first operation ends late
  EXPECT_FALSE(second->ctx.IsDone());
  EXPECT_FALSE(m.AcquireTask("t1"));

  m.MarkTaskAsCompleted("t1", second->id);
  EXPECT_TRUE(second->ctx.IsDone());
  EXPECT_FALSE(m.TaskContext("t1"));
}

TEST(ContextManagerTest, OneOfManyConcurrentAcquiresWins) {
  ContextManager m;
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (m.AcquireTask("t")) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(ContextManagerTest, Limits) {
  ContextManager m;
  EXPECT_EQ(m.TasksLimit, 0);
  EXPECT_EQ(m.InstancesLimit, 0);
  EXPECT_TRUE(m.DefineInstancesLimit(-1));
  EXPECT_EQ(m.InstancesLimit, -1);
  auto bad_instances = m.DefineInstancesLimit(-2);
  ASSERT_FALSE(bad_instances);
  EXPECT_EQ(bad_instances.error().Text(), "invalid instances limit");
  EXPECT_EQ(m.InstancesLimit, -1);

  EXPECT_TRUE(m.DefineTasksPerInstanceLimit(5));
  EXPECT_EQ(m.TasksLimit, 5);
  auto bad_tasks = m.DefineTasksPerInstanceLimit(-3);
  ASSERT_FALSE(bad_tasks);
  EXPECT_EQ(bad_tasks.error().Text(), "invalid tasks limit");
}

TEST(ContextManagerTest, ExampleConfig) {
  ContextManager m;
  EXPECT_EQ(m.ExampleConfig, nullptr);
  const std::string example =
      "---\nversion: 2\n# a comment\nplugins:\n  - plugin_name: cpu\n    metrics: [/a/b]\n";
  ASSERT_TRUE(m.DefineExampleConfig(example));
  ASSERT_NE(m.ExampleConfig, nullptr);
  EXPECT_EQ((*m.ExampleConfig)["plugins"][0]["plugin_name"].as<std::string>(), "cpu");
  EXPECT_EQ(m.ExampleConfigText, example);

  auto bad = m.DefineExampleConfig("a: [b\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("invalid YAML provided by user: yaml: line "));
  EXPECT_EQ(m.ExampleConfigText, example);  // a refused example changes nothing
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::common
