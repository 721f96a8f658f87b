#include "control/v2/plugin/action/history/history.h"

#include <gtest/gtest.h>

#include <string>

#include "core/task_details.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::control::v2::plugin::action::history {
namespace {

using pkg::timefmt::IsZero;

// One run through the three steps the queue makes.
Item RunOnce(ActionHistory& h, std::optional<Error> action_err = std::nullopt,
             std::optional<Error> release_err = std::nullopt) {
  h.UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kWaiting);
  h.UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kExecuting);
  return h.UpdateEntry(release_err, action_err, ActionStatus::kCompleted);
}

TEST(HistoryTest, CompletionTurnsTheErrorsIntoTheFinalStatus) {
  struct Case {
    std::string name;
    std::optional<Error> action_err, release_err;
    ActionStatus want;
    std::string want_err;
  };
  for (const Case& c : std::vector<Case>{
           {"success", std::nullopt, std::nullopt, ActionStatus::kSucceeded, "<nil>"},
           {"failure", Error("boom"), std::nullopt, ActionStatus::kFailed, "boom"},
           {"queue time-out", Error("boom"), ErrActionQueueTimedOut(), ActionStatus::kTimedOut,
            "action queue timed out"},
           {"queue canceled", std::nullopt, ErrActionQueueCanceled(), ActionStatus::kCanceled,
            "action queue canceled"},
           {"release failure wins", Error("boom"), Error("other"), ActionStatus::kFailed, "other"},
       }) {
    SCOPED_TRACE(c.name);
    auto h = NewActionHistory();
    Item done = RunOnce(*h, c.action_err, c.release_err);
    EXPECT_EQ(done.Status(), c.want);
    EXPECT_EQ(done.Err_, c.want_err);
    EXPECT_FALSE(IsZero(done.LockingTime_));
    EXPECT_FALSE(IsZero(done.LockedTime_));
    EXPECT_FALSE(IsZero(done.UnlockedTime_));
    EXPECT_GE(done.ExecutionDuration().count(), 0);
    ASSERT_EQ(h->Items().size(), 1u);
    auto snap = h->Snapshot();
    if (c.want == ActionStatus::kSucceeded) {
      EXPECT_TRUE(snap.RecentErrors.empty());
      EXPECT_FALSE(h->LastFailure());
    } else {
      ASSERT_EQ(snap.RecentErrors.size(), 1u);
      EXPECT_EQ(h->LastFailure()->Err_, c.want_err);
    }
  }
}

TEST(HistoryTest, AFailedWaitStaysExecutingWithTheQueueError) {
  auto h = NewActionHistory();
  h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kWaiting);
  Item i = h->UpdateEntry(ErrActionQueueTimedOut(), std::nullopt, ActionStatus::kExecuting);
  EXPECT_EQ(i.Status(), ActionStatus::kExecuting);
  EXPECT_EQ(i.Err_, "action queue timed out");
  EXPECT_TRUE(h->Snapshot().RecentErrors.empty());
  // The next run opens an entry of its own.
  RunOnce(*h);
  ASSERT_EQ(h->Items().size(), 2u);
  EXPECT_EQ(h->Items()[0].Status(), ActionStatus::kSucceeded);
}

TEST(HistoryTest, OverlappingRunsOfOneActionEachKeepTheirOwnTimes) {
  auto h = NewActionHistory();
  h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kWaiting);    // a waits
  h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kExecuting);  // a holds the slot
  h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kWaiting);    // b waits for it
  h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kWaiting);    // c too
  Item a = h->UpdateEntry(std::nullopt, Error("a failed"), ActionStatus::kCompleted);
  EXPECT_EQ(a.Status(), ActionStatus::kFailed);
  EXPECT_EQ(a.Err_, "a failed");
  EXPECT_FALSE(IsZero(a.LockedTime_));
  EXPECT_GE(a.ExecutionDuration().count(), 0);
  EXPECT_LT(a.ExecutionDuration(), std::chrono::hours(1));
  auto items = h->Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Status(), ActionStatus::kWaiting);
  EXPECT_EQ(items[1].Status(), ActionStatus::kWaiting);

  // The slot goes to b, the older waiter; c still waits.
  h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kExecuting);
  Item b = h->UpdateEntry(std::nullopt, std::nullopt, ActionStatus::kCompleted);
  EXPECT_EQ(b.Status(), ActionStatus::kSucceeded);
  EXPECT_EQ(b.LockingTime_, items[1].LockingTime_);
  EXPECT_GE(b.ExecutionDuration().count(), 0);
  EXPECT_LT(b.ExecutionDuration(), std::chrono::hours(1));
  EXPECT_EQ(h->Items()[0].Status(), ActionStatus::kWaiting);
  EXPECT_EQ(h->Snapshot().RecentErrors.size(), 1u);
}

TEST(HistoryTest, KeepsTheTenNewestRuns) {
  auto h = NewActionHistory();
  RunOnce(*h);  // the oldest success, pushed out later
  RunOnce(*h, Error("e1"));
  Item newest_success = RunOnce(*h);
  for (int i = 0; i < 8; ++i) RunOnce(*h, Error("e" + std::to_string(i + 2)));
  auto items = h->Items();
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().Err_, "e9");
  EXPECT_EQ(items.back().Err_, "e1");
  ASSERT_TRUE(h->LastSuccess());
  EXPECT_EQ(h->LastSuccess()->LockingTime_, newest_success.LockingTime_);
  EXPECT_EQ(h->Snapshot().RecentErrors.size(), 9u);
  EXPECT_EQ(h->LastFailure()->Err_, "e9");

  auto clean = NewActionHistory();
  for (int i = 0; i < 12; ++i) RunOnce(*clean);
  EXPECT_EQ(clean->Items().size(), 10u);
  EXPECT_FALSE(clean->LastFailure());
}

TEST(HistoryTest, StatusesReadFromJson) {
  struct Case {
    std::string json;
    int want;
  };
  for (const Case& c : std::vector<Case>{{R"("timed out")", 6},
                                         {R"("waiting")", 1},
                                         {R"("unknown")", 8},
                                         {R"("nonsense")", 8},
                                         {"4.9", 4},
                                         {"7", 7},
                                         {"true", 3},
                                         {"null", 3}}) {
    SCOPED_TRACE(c.json);
    ActionStatus s = ActionStatus::kCompleted;
    ASSERT_TRUE(UnmarshalStatusJSON(c.json, s));
    EXPECT_EQ(static_cast<int>(s), c.want);
  }
  ActionStatus s{};
  EXPECT_FALSE(UnmarshalStatusJSON("{", s));
  EXPECT_EQ(core::plugin::String(static_cast<ActionStatus>(8)), "unknown");
}

TEST(HistoryTest, SnapshotsWriteTheHistoryJson) {
  ActionsHistory live{{"collect", NewActionHistory()}};
  RunOnce(*live["collect"], Error("x"));
  auto json = core::MarshalJSON(Snapshot(live));
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("status":"failed","err":"x")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("recent_errors":[{)"), std::string::npos) << *json;
}

}  // namespace
}  // namespace zelk::control::v2::plugin::action::history
