#include "scheduler/task_collection.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/gomit/event_controller.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "testing/scheduler/fake_controller.h"
#include "testing/scheduler/scripted_schedule.h"
#include "testing/support/eventually.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::scheduler::FakeController;
using testing::scheduler::ScriptedSchedule;

class TaskCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override { wm_->Start(); }
  void TearDown() override {
    release_.Close();
    wm_->Stop();
    EXPECT_TRUE(wm_->WaitWorkers(30s));
  }
  std::shared_ptr<task> Make(taskTimings timings = {}) {
    workflow::SchedulerWorkflow wf;
    return newTask(sched_, wf, wm_, ctrl_, bus_, {}, nullptr, timings).value();
  }

  std::shared_ptr<pkg::gomit::EventController> bus_ =
      std::make_shared<pkg::gomit::EventController>();
  std::shared_ptr<workManager> wm_ = newWorkManager();
  std::shared_ptr<FakeController> ctrl_ = std::make_shared<FakeController>();
  std::shared_ptr<ScriptedSchedule> sched_ = std::make_shared<ScriptedSchedule>();
  pkg::sync::Signal release_;
};

TEST_F(TaskCollectionTest, AddGetRemoveAndTable) {
  taskCollection tasks;
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(tasks.add(a));
  auto before = tasks.Table();
  ASSERT_TRUE(tasks.add(b));
  EXPECT_EQ(before.size(), 1u);  // a copy
  EXPECT_EQ(tasks.Table().size(), 2u);
  EXPECT_EQ(tasks.Get(a->ID()), a);
  EXPECT_EQ(tasks.Get("nope"), nullptr);
  EXPECT_EQ(tasks.add(a).error().Text(), "Task has already been added");

  // Only tasks that do not run leave.
  ASSERT_TRUE(a->Spin());
  EXPECT_EQ(tasks.remove(a).error().Text(), "Task must be stopped");
  EXPECT_EQ(tasks.Get(a->ID()), a);
  a->Stop();
  ASSERT_TRUE(testing::support::Eventually([&] { return a->State() == TaskState::kStopped; }));
  EXPECT_TRUE(tasks.remove(a));
  EXPECT_EQ(tasks.remove(a).error().Text(), "Task not found");
  EXPECT_EQ(tasks.Table().size(), 1u);
}

TEST_F(TaskCollectionTest, KillAllStopsDetachesAndKillsEveryTask) {
  auto sink = pkg::log::CaptureForTest();
  taskCollection empty;
  empty.KillAll();
  EXPECT_TRUE(sink->Contains("All tasks killed"));

  // One task in a long firing, one idle: the long one times out, both are detached.
  pkg::sync::Signal entered;
  ctrl_->on_collect = [&](const std::string&) {
    entered.Close();
    release_.Wait();
    return plugin::MetricsAndErrors{};
  };
  taskCollection tasks;
  auto busy = Make({.killTimeout = 100ms});
  auto idle = Make();
  ASSERT_TRUE(tasks.add(busy));
  ASSERT_TRUE(tasks.add(idle));
  ASSERT_TRUE(busy->Spin());
  sched_->Fire();
  ASSERT_TRUE(entered.WaitFor(30s));
  sink->Clear();
  tasks.KillAll();
  EXPECT_EQ(sink->WithMessage("Timed out waiting for task to be killed").size(), 1u);
  EXPECT_EQ(ctrl_->Count("DetachPlugins"), 2);
  EXPECT_EQ(tasks.Table().size(), 2u);
  release_.Close();
  ASSERT_TRUE(testing::support::Eventually([&] { return busy->State() == TaskState::kStopped; }));
}

}  // namespace
}  // namespace zelk::scheduler
