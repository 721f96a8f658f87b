#include "scheduler/task_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

// The shared snapshot is the table in id order; readers share it until an add or a remove (a
// refused one included: nothing changed) makes the next one, and a snapshot taken before a
// removal still holds its task.
TEST_F(TaskCollectionTest, SharedSnapshotFollowsEveryChange) {
  taskCollection tasks;
  EXPECT_TRUE(tasks.Shared()->empty());
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(tasks.add(a));
  ASSERT_TRUE(tasks.add(b));
  auto first = tasks.Shared();
  EXPECT_EQ(tasks.Shared(), first);  // no change, no new snapshot
  const auto table = tasks.Table();
  ASSERT_EQ(first->size(), table.size());
  auto it = table.begin();
  for (const auto& [id, t] : *first) {
    EXPECT_EQ(id, it->first);
    EXPECT_EQ(t, it->second);
    ++it;
  }

  EXPECT_FALSE(tasks.add(a));
  EXPECT_FALSE(tasks.remove(Make()));
  EXPECT_EQ(tasks.Shared()->size(), 2u);

  ASSERT_TRUE(tasks.remove(a));
  auto second = tasks.Shared();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().second, b);
  EXPECT_EQ(first->size(), 2u);  // the earlier snapshot is unchanged
  ASSERT_TRUE(tasks.add(a));
  EXPECT_EQ(tasks.Shared()->size(), 2u);
}

// Readers of the snapshot while tasks come and go: each snapshot is whole and sorted (under
// ThreadSanitizer, no race between the readers and add or remove).
TEST_F(TaskCollectionTest, SharedSnapshotReadersBesideChanges) {
  taskCollection tasks;
  auto kept = Make();
  ASSERT_TRUE(tasks.add(kept));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto snap = tasks.Shared();
        bool found = false;
        for (size_t j = 0; j < snap->size(); ++j) {
          if ((*snap)[j].second == kept) found = true;
          if (j > 0 && !((*snap)[j - 1].first < (*snap)[j].first)) ++bad;
        }
        if (!found) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto t = Make();
    ASSERT_TRUE(tasks.add(t));
    ASSERT_TRUE(tasks.remove(t));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(tasks.Shared()->size(), 1u);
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
