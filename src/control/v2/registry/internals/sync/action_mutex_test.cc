/*
 * Exercises one action queue from the outside: the test thread takes slots itself and uses Holder
 * threads as competitors for the same name. Holders publish their progress through atomics, so a
 * test waits for a flag or a history size before its next step. The cases cover arrival order, the
 * wait limit, history filtering, clearing with waiters present, and statistics.
 */
#include "control/v2/registry/internals/sync/action_mutex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/eventually.h"

namespace zelk::control::v2::registry::internals::sync {
namespace {

using core::plugin::PluginType;
using history::ActionStatus;
using testing::support::Eventually;

std::shared_ptr<ActionMutex> Queue(std::chrono::nanoseconds timeout = kDefaultWaitTimeout) {
  return NewActionMutex(stats::NewTaskManager(PluginType::kCollector), timeout);
}

// A thread that takes `name`'s slot, notes that it has it and holds it until released.
struct Holder {
  // The thread starts in the constructor body, once the other members are initialised. Set release
  // before destroying a Holder: the jthread joins on destruction and, being declared last, goes
  // first, while the members its thread uses still exist.
  Holder(std::shared_ptr<ActionMutex> q, std::string name) : q_(std::move(q)) {
    thread_ = std::jthread([this, name] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      result = q_->LockAction(name);
      // Stored after result, so a test that has seen locked may read result; done covers unlocked
      // in the same way. It is set after a failed wait too.
      locked = true;
      while (!release) std::this_thread::yield();
      if (result) unlocked = q_->UnlockAction(name, std::nullopt);
      done = true;
    });
  }
  std::shared_ptr<ActionMutex> q_;
  // Asleep, as a thread waiting for its slot is (the state letter of its stat line).
  bool Asleep() const {
    if (tid.load() == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces or brackets, so the last ')' is the anchor:
    // in "123 (name) S 1" it is at index 9 and the state letter at 11.
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
  }
  std::atomic<pid_t> tid{0};
  std::atomic<bool> locked{false}, release{false}, done{false};
  Result<> result;
  Unlocked unlocked;
  std::jthread thread_;
};

TEST(ActionMutexTest, SameNamesQueueInOrderOtherNamesOverlap) {
  auto q = Queue();
  ASSERT_TRUE(q->LockAction("collect"));
  ASSERT_TRUE(q->LockAction("info"));  // another name: at once
  auto second = std::make_unique<Holder>(q, "collect");
  // A waiter enters the history before it gets the slot, so size 2 shows that second has arrived.
  // Only then may third start, which fixes the order checked below.
  EXPECT_TRUE(
      Eventually([&] { return q->ActionHistory("collect")["collect"]->Items().size() == 2; }));
  auto third = std::make_unique<Holder>(q, "collect");
  EXPECT_TRUE(
      Eventually([&] { return q->ActionHistory("collect")["collect"]->Items().size() == 3; }));
  EXPECT_FALSE(second->locked);
  auto first = q->UnlockAction("collect", std::nullopt);
  ASSERT_TRUE(first.item);
  EXPECT_EQ(first.item->Status(), ActionStatus::kSucceeded);
  EXPECT_TRUE(Eventually([&] { return second->locked.load(); }));
  EXPECT_FALSE(third->locked);
  second->release = true;
  EXPECT_TRUE(Eventually([&] { return third->locked.load(); }));
  third->release = true;
  EXPECT_TRUE(Eventually([&] { return third->done.load(); }));
  EXPECT_TRUE(q->UnlockAction("info", Error("bad")).item);
  EXPECT_EQ(q->ActionHistory("info")["info"]->LastFailure()->Err_, "bad");
}

TEST(ActionMutexTest, AWaitLongerThanTheLimitFails) {
  auto q = Queue(std::chrono::seconds(1));
  ASSERT_TRUE(q->LockAction("collect"));
  const auto start = std::chrono::steady_clock::now();
  auto r = q->LockAction("collect");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "action queue timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  auto items = q->ActionHistory("")["collect"]->Items();
  ASSERT_EQ(items.size(), 2u);
  // The newest entry comes first. The abandoned wait keeps its entry, still marked executing but
  // carrying the time-out error.
  EXPECT_EQ(items[0].Status(), ActionStatus::kExecuting);
  EXPECT_EQ(items[0].Err_, "action queue timed out");
  // The holder still gives its slot back, and the next wait succeeds.
  EXPECT_FALSE(q->UnlockAction("collect", std::nullopt).err);
  EXPECT_TRUE(q->LockAction("collect"));
}

TEST(ActionMutexTest, HistoriesByFilter) {
  auto q = Queue();
  for (std::string n : {"collect", "info", "load"}) {
    ASSERT_TRUE(q->LockAction(n));
    q->UnlockAction(n, std::nullopt);
  }
  auto coll = q->ActionHistory("COLL");
  ASSERT_EQ(coll.size(), 1u);
  EXPECT_TRUE(coll.count("collect"));
  EXPECT_EQ(q->ActionHistory("").size(), 3u);
}

TEST(ActionMutexTest, ClearLetsTheWaitersGoAndTheHolderFindsNoEntry) {
  auto sink = pkg::log::CaptureForTest();
  auto q = Queue();
  ASSERT_TRUE(q->LockAction("collect"));
  auto a = std::make_unique<Holder>(q, "collect");
  auto b = std::make_unique<Holder>(q, "collect");
  EXPECT_TRUE(Eventually([&] { return q->ActionHistory("")["collect"]->Items().size() == 3; }));
  // Both wait at the slot itself: one that reached it only after the clear would meet a closed
  // slot ("action queue canceled"), as it should.
  EXPECT_TRUE(Eventually([&] { return a->Asleep() && b->Asleep(); }));
  ASSERT_TRUE(q->Clear());
  EXPECT_TRUE(Eventually([&] { return a->locked && b->locked; }));
  EXPECT_TRUE(a->result);
  EXPECT_TRUE(b->result);
  auto holder = q->UnlockAction("collect", std::nullopt);
  EXPECT_FALSE(holder.item);
  ASSERT_TRUE(holder.err);
  EXPECT_EQ(holder.err->Text(), "invalid last entry");
  EXPECT_TRUE(sink->Contains("locked lockMap disappeared"));
  a->release = b->release = true;
  // Both must have finished their own UnlockAction first: slots are found by name, so a late call
  // would act on the slot taken next.
  EXPECT_TRUE(Eventually([&] { return a->done && b->done; }));

  // A cleared queue starts afresh.
  ASSERT_TRUE(q->LockAction("collect"));
  EXPECT_EQ(q->ActionHistory("")["collect"]->Items().size(), 1u);
  EXPECT_TRUE(q->UnlockAction("collect", std::nullopt).item);
}

TEST(ActionMutexTest, StatisticsPassToTheManager) {
  auto q = Queue();
  // any_cast wants the exact type, so the value goes in as int64_t; a bare 2 would be an int and
  // make the cast throw.
  q->UpdateStats({{stats::StatRequests, int64_t{2}}});
  EXPECT_EQ(std::any_cast<int64_t>(q->Stats().at(stats::StatRequests)), 2);
}

}  // namespace
}  // namespace zelk::control::v2::registry::internals::sync
