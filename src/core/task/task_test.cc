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
