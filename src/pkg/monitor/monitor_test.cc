#include "pkg/monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

namespace zelk::pkg::monitor {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// Counts calls; may hold every call until released, or sleep on a clock for a while.
class Target final : public Monitorable {
 public:
  Target() = default;
  Target(chrono::Clock* clock, std::chrono::nanoseconds work) : clock_(clock), work_(work) {}

  void OnMonitor() override {
    std::unique_lock lock(mu_);
    ++calls_;
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (clock_ != nullptr) {
      lock.unlock();
      clock_->SleepFor(work_, std::stop_token());
      lock.lock();
    }
    --running_;
    cv_.notify_all();
  }

  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, pred);
  }
  bool WaitForCalls(int n) {
    return WaitFor([&] { return calls_ >= n; });
  }
  bool WaitForRunning(int n) {
    return WaitFor([&] { return running_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  chrono::Clock* clock_ = nullptr;
  std::chrono::nanoseconds work_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int running_ = 0;
  int max_running_ = 0;
  bool hold_ = false;
};

// Every call (and the monitor thread) shares the target: when only the test's reference is left,
// nothing runs it or can start it any more.
bool WaitForIdle(const std::shared_ptr<Target>& t) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (t.use_count() > 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MonitorTest, DurationOptionsAndTheirUndo) {
  PeriodicMonitor m;
  EXPECT_EQ(m.Duration(), 5s);
  EXPECT_FALSE(m.ApplyOption({}));

  Option undo = m.ApplyOption({MonitorDurationOption(1s), MonitorDurationOption(2s)});
  EXPECT_EQ(m.Duration(), 2s);
  ASSERT_TRUE(undo);
  Option redo = undo(m);  // back to the interval the last option replaced
  EXPECT_EQ(m.Duration(), 1s);
  redo(m);
  EXPECT_EQ(m.Duration(), 2s);

  PeriodicMonitor given({MonitorDurationOption(3ms)});
  EXPECT_EQ(given.Duration(), 3ms);
  std::unique_ptr<Monitor> as_interface = std::make_unique<PeriodicMonitor>();
  as_interface->ApplyOption({MonitorDurationOption(7s)});
  EXPECT_EQ(static_cast<PeriodicMonitor&>(*as_interface).Duration(), 7s);
  EXPECT_FALSE(Option()(m));
}

TEST(MonitorTest, TicksWithAShortRealInterval) {
  auto target = std::make_shared<Target>();
  {
    PeriodicMonitor m({MonitorDurationOption(2ms)});
    m.Start(target);
    ASSERT_TRUE(target->WaitForCalls(5));
    m.Stop();
    // Stop joined the monitor thread; the calls it started end on their own.
    ASSERT_TRUE(WaitForIdle(target));
  }
  int calls = target->Calls();
  EXPECT_GE(calls, 5);
}

TEST(MonitorTest, SlowCallsOverlap) {
  auto target = std::make_shared<Target>();
  target->Hold();
  PeriodicMonitor m({MonitorDurationOption(1ms)});
  m.Start(target);
  ASSERT_TRUE(target->WaitForRunning(3));
  m.Stop();
  target->Release();
  ASSERT_TRUE(WaitForIdle(target));
}

// A 5 s interval and a target that takes 12 s per call, on a clock the test moves: at most three
// calls run at once.
TEST(MonitorTest, FiveSecondTicksAndTwelveSecondCallsRunThreeAtOnce) {
  chrono::FakeClock clock;
  auto target = std::make_shared<Target>(&clock, 12s);
  PeriodicMonitor m({}, clock);
  m.Start(target);
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  for (int k = 1; k <= 6; ++k) {
    clock.Advance(5s);
    // The monitor asleep again, plus the calls still inside their 12 s.
    size_t want = 1 + static_cast<size_t>(std::min(k, 3));
    ASSERT_TRUE(clock.WaitForSleepers(want, kDeadline)) << "tick " << k;
    ASSERT_TRUE(target->WaitForCalls(k));
    EXPECT_EQ(clock.Sleepers(), want) << "tick " << k;
  }
  m.Stop();
  clock.Advance(12s);
  ASSERT_TRUE(WaitForIdle(target));
  EXPECT_EQ(target->Calls(), 6);
}

TEST(MonitorTest, MissedTicksAreDropped) {
  chrono::FakeClock clock;
  auto target = std::make_shared<Target>();
  PeriodicMonitor m({MonitorDurationOption(10s)}, clock);
  m.Start(target);
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  clock.Advance(35s);  // three ticks due at once: one call
  ASSERT_TRUE(target->WaitForCalls(1));
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  clock.Advance(4s);  // 39 s: the 40 s tick is not due yet
  clock.Advance(1s);  // 40 s: it is
  ASSERT_TRUE(target->WaitForCalls(2));
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  m.Stop();
  ASSERT_TRUE(WaitForIdle(target));
  EXPECT_EQ(target->Calls(), 2);
}

TEST(MonitorTest, StartAndStopOrder) {
  chrono::FakeClock clock;
  // Stop before Start does nothing; Start then runs.
  auto target = std::make_shared<Target>();
  PeriodicMonitor m({MonitorDurationOption(1s)}, clock);
  m.Stop();
  m.Start(target);
  // A second Start starts no second thread: each tick makes exactly one call.
  m.Start(target);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
    clock.Advance(1s);
    ASSERT_TRUE(target->WaitForCalls(k));
  }
  m.Stop();
  m.Stop();
  ASSERT_TRUE(WaitForIdle(target));
  EXPECT_EQ(target->Calls(), 3);

  // Start after Stop leaves the monitor stopped: it never takes the target.
  auto late = std::make_shared<Target>();
  m.Start(late);
  EXPECT_EQ(late.use_count(), 1);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(MonitorTest, DestroyingAStartedMonitorStopsIt) {
  chrono::FakeClock clock;
  auto target = std::make_shared<Target>();
  {
    PeriodicMonitor m({}, clock);
    m.Start(target);
    ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  }
  ASSERT_TRUE(WaitForIdle(target));
  EXPECT_EQ(target->Calls(), 0);
}

TEST(MonitorTest, RefusesNullTargetAndNonPositiveInterval) {
  auto logger = std::make_shared<log::Logger>();
  auto sink = log::CaptureForTest(logger);
  chrono::FakeClock clock;
  PeriodicMonitor none({}, clock, log::Entry(logger));
  none.Start(nullptr);
  EXPECT_EQ(sink->Records().size(), 1u);
  // Still unstarted: a real target starts it.
  auto target = std::make_shared<Target>();
  none.Start(target);
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  none.Stop();

  PeriodicMonitor zero({MonitorDurationOption(0s)}, clock, log::Entry(logger));
  auto other = std::make_shared<Target>();
  zero.Start(other);
  EXPECT_EQ(other.use_count(), 1);
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::kError);
  ASSERT_TRUE(WaitForIdle(target));
}

// The monitors of one clock share its timer: one sleeper for all of them. A call that hangs
// holds only its own thread, so the other monitor and the hung one's later ticks go on; a monitor
// started later with a shorter interval wakes the timer; the last Stop ends it and the next Start
// makes a new one.
TEST(MonitorTest, MonitorsOfOneClockShareATimerAndAHungCallStopsNoOther) {
  chrono::FakeClock clock;
  auto hung = std::make_shared<Target>();
  hung->Hold();
  auto other = std::make_shared<Target>();
  PeriodicMonitor a({MonitorDurationOption(1s)}, clock);
  PeriodicMonitor b({MonitorDurationOption(2s)}, clock);
  a.Start(hung);
  b.Start(other);
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline)) << "tick " << k;
    clock.Advance(1s);
    ASSERT_TRUE(hung->WaitForRunning(k)) << "tick " << k;
    ASSERT_TRUE(other->WaitForCalls(k / 2)) << "tick " << k;
  }
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(hung->Calls(), 4);
  EXPECT_EQ(other->Calls(), 2);

  // One monitor stopped, the other still ticks.
  b.Stop();
  ASSERT_TRUE(WaitForIdle(other));
  clock.Advance(2s);
  ASSERT_TRUE(hung->WaitForRunning(5));
  EXPECT_EQ(other->Calls(), 2);
  a.Stop();
  EXPECT_EQ(clock.Sleepers(), 0u);
  hung->Release();
  ASSERT_TRUE(WaitForIdle(hung));
  EXPECT_EQ(hung->Calls(), 5);

  auto slow = std::make_shared<Target>();
  auto quick = std::make_shared<Target>();
  PeriodicMonitor c({MonitorDurationOption(10s)}, clock);
  PeriodicMonitor d({MonitorDurationOption(1s)}, clock);
  c.Start(slow);
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  d.Start(quick);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
    clock.Advance(1s);
    ASSERT_TRUE(quick->WaitForCalls(k));
  }
  EXPECT_EQ(slow->Calls(), 0);
  d.Stop();
  c.Stop();
  ASSERT_TRUE(WaitForIdle(slow));
  ASSERT_TRUE(WaitForIdle(quick));
}

class Thrower final : public Monitorable {
 public:
  void OnMonitor() override {
    calls.fetch_add(1);
    throw std::runtime_error("check broke");
  }
  std::atomic<int> calls{0};
};

TEST(MonitorTest, CrashingCallIsGuardedAndTicksGoOn) {
  auto logger = std::make_shared<log::Logger>();
  auto sink = log::CaptureForTest(logger);
  chrono::FakeClock clock;
  auto target = std::make_shared<Thrower>();
  PeriodicMonitor m({MonitorDurationOption(1s)}, clock, log::Entry(logger));
  m.Start(target);
  for (int k = 1; k <= 2; ++k) {
    ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
    clock.Advance(1s);
    ASSERT_TRUE(sink->WaitFor(
        [&](const std::vector<log::Record>& rs) {
          return std::count_if(rs.begin(), rs.end(), [](const log::Record& r) {
                   return r.message == "Panic from monitor: check broke";
                 }) >= k;
        },
        kDeadline));
  }
  m.Stop();
  auto records = sink->WithMessage("Panic from monitor: check broke");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(value::Sprint(records[0].fields.at("function")), "Start");
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (target.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(target.use_count(), 1);
  EXPECT_EQ(target->calls.load(), 2);
}

}  // namespace
}  // namespace zelk::pkg::monitor
