#include "scheduler/work_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/chrono/chrono.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "testing/scheduler/fake_controller.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::scheduler::FakeController;

std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

class WorkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first collect call blocks until the test releases it; later ones answer at once.
    ctrl_->on_collect = [this](const std::string&) {
      if (calls_.fetch_add(1) == 0) {
        entered_.Close();
        release_.Wait();
      }
      return plugin::MetricsAndErrors{};
    };
  }
  void TearDown() override {
    release_.Close();
    pkg::chrono::Reset();
    if (wm_) {
      wm_->Stop();
      EXPECT_TRUE(wm_->WaitWorkers(30s));
    }
  }

  std::shared_ptr<job> Collect(std::chrono::nanoseconds deadline = 55s) {
    return newCollectorJob({}, deadline, ctrl_, nullptr, "t1", {}, std::string(kCollectorJobName));
  }
  std::shared_ptr<job> Publish(const std::shared_ptr<job>& parent) {
    return newPublishJob(parent, "file", pkg::semverutil::Version{}, {}, ctrl_, "t1");
  }

  // One collect worker whose queue holds one job, busy in a job that waits for release_.
  void StartWithBlockedWorker() {
    wm_ = newWorkManager({CollectQSizeOption(1), CollectWkrSizeOption(1), PublishWkrSizeOption(1),
                          ProcessWkrSizeOption(1)});
    wm_->Start();
    blocked_ = wm_->Work(Collect());
    ASSERT_TRUE(entered_.WaitFor(30s));
  }

  std::shared_ptr<FakeController> ctrl_ = std::make_shared<FakeController>();
  std::atomic<int> calls_{0};
  pkg::sync::Signal entered_;
  pkg::sync::Signal release_;
  std::shared_ptr<workManager> wm_;
  std::shared_ptr<queuedJob> blocked_;
};

TEST_F(WorkManagerTest, FullQueueRefusesAtOnceWhileOtherQueuesRun) {
  auto sink = pkg::log::CaptureForTest();
  StartWithBlockedWorker();
  auto queued = wm_->Work(Collect());
  EXPECT_FALSE(queued->Promise()->IsComplete());

  auto refused = wm_->Work(Collect());
  ASSERT_TRUE(refused->Promise()->IsComplete());
  EXPECT_EQ(Texts(refused->Promise()->Await()), std::vector<std::string>{"limit exceeded"});
  auto logged = sink->WithMessage("Error adding job to queue");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("job_name")), "<collector-job-name>");
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("error")), "limit exceeded");

  // Publish jobs have queue and workers of their own.
  auto published = wm_->Work(Publish(blocked_->Job()));
  EXPECT_TRUE(published->Promise()->Await().empty());

  release_.Close();
  EXPECT_TRUE(blocked_->Promise()->Await().empty());
  EXPECT_TRUE(queued->Promise()->Await().empty());
  EXPECT_EQ(ctrl_->Count("CollectMetrics"), 2);
}

TEST_F(WorkManagerTest, OverdueJobIsRefusedByTheWorker) {
  wm_ = newWorkManager();
  wm_->Start();
  auto j = Collect(55s);
  pkg::chrono::SetOffset(56s);
  auto qj = wm_->Work(j);
  EXPECT_EQ(Texts(qj->Promise()->Await()),
            std::vector<std::string>{"worker refused to run overdue job."});
  EXPECT_EQ(ctrl_->Count("CollectMetrics"), 0);
}

TEST_F(WorkManagerTest, StopClosesTheManagerAndDrainsTheQueues) {
  StartWithBlockedWorker();
  auto queued = wm_->Work(Collect());
  wm_->Stop();

  auto late = wm_->Work(Collect());
  ASSERT_TRUE(late->Promise()->IsComplete());
  EXPECT_EQ(Texts(late->Promise()->Await()), std::vector<std::string>{"work manager is closed"});

  release_.Close();
  EXPECT_TRUE(blocked_->Promise()->Await().empty());
  // The worker finishes the job in its hands, then finds both its queue and the stop ready and
  // may take either first: the queued job is run or told the worker closed.
  auto errs = Texts(queued->Promise()->Await());
  EXPECT_TRUE(errs.empty() || errs == std::vector<std::string>{"worker closed"});
  EXPECT_TRUE(wm_->WaitWorkers(30s));

  // A new start serves again with new workers.
  wm_->Start();
  EXPECT_TRUE(wm_->Work(Collect())->Promise()->Await().empty());
}

TEST_F(WorkManagerTest, NeverStartedManagerIsClosed) {
  auto wm = newWorkManager();
  EXPECT_FALSE(wm->IsStarted());
  EXPECT_EQ(Texts(wm->Work(Collect())->Promise()->Await()),
            std::vector<std::string>{"work manager is closed"});
  wm->Stop();  // nothing to stop
}

TEST_F(WorkManagerTest, OptionsGiveBackTheirPreviousValue) {
  auto wm = newWorkManager();
  workManagerOption undo = CollectQSizeOption(1)(*wm);
  CollectWkrSizeOption(1)(*wm);
  undo(*wm);  // the queue holds 25 again
  wm->Start();
  wm_ = wm;
  blocked_ = wm->Work(Collect());
  ASSERT_TRUE(entered_.WaitFor(30s));
  std::vector<std::shared_ptr<queuedJob>> queued;
  for (int i = 0; i < 25; ++i) queued.push_back(wm->Work(Collect()));
  for (const auto& q : queued) EXPECT_FALSE(q->Promise()->IsComplete());
  EXPECT_EQ(Texts(wm->Work(Collect())->Promise()->Await()),
            std::vector<std::string>{"limit exceeded"});
  release_.Close();
  for (const auto& q : queued) EXPECT_TRUE(q->Promise()->Await().empty());
}

}  // namespace
}  // namespace zelk::scheduler
