#include "core/task/task.h"

#include <gtest/gtest.h>

#include "testing/scheduler/recording_task_creator.h"

namespace zelk::core::task {
namespace {

TEST(TaskState, Texts) {
  struct Case {
    int state;
    const char* text;
  } cases[] = {{-1, "Disabled"}, {0, "Stopped"},  {1, "Running"}, {2, "Running"},
               {3, "Ended"},     {4, "Stopping"}, {5, ""},        {-2, ""}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<TaskState>(c.state)), c.text);
}

// A task that does not override the list view gets what its getters give, a reused view's texts
// overwritten.
TEST(ListView, TheDefaultReadsTheGetters) {
  testing::scheduler::FakeTask t(nullptr, {}, true);
  t.SetName("a name longer than the small-string buffer of a text");
  t.SetMasterID("master");
  t.SetDeadlineDuration(std::chrono::seconds(5));
  ListView v;
  t.ReadListView(v);
  EXPECT_EQ(v.name, t.GetName());
  EXPECT_EQ(v.master_id, "master");
  EXPECT_EQ(v.deadline, std::chrono::seconds(5));
  EXPECT_EQ(v.state, TaskState::kSpinning);
  EXPECT_EQ(v.creation_time, t.CreationTime());
  EXPECT_EQ(v.last_run_time, t.LastRunTime());

  t.SetName("b");
  t.SetMasterID("");
  t.ReadListView(v);
  EXPECT_EQ(v.name, "b");
  EXPECT_EQ(v.master_id, "");
}

// Sets the name and gives back the option that restores the previous one.
TaskOption Rename(std::string name) {
  return TaskOption([name](Task& t) {
    std::string old = t.GetName();
    t.SetName(name);
    return Rename(old);
  });
}

TEST(TaskOption, OptionAppliesInOrderAndGivesTheLastUndo) {
  testing::scheduler::FakeTask t(nullptr, {}, false);
  const std::string first = t.GetName();
  TaskOption none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none(t));
  EXPECT_FALSE(t.Option({}));

  TaskOption undo = t.Option({Rename("a"), none, Rename("b")});
  EXPECT_EQ(t.GetName(), "b");
  ASSERT_TRUE(undo);
  undo(t);
  EXPECT_EQ(t.GetName(), "a");
  EXPECT_NE(first, "a");
}

}  // namespace
}  // namespace zelk::core::task
