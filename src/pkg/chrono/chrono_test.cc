/*
 * Tests the adjustable daemon clock, then sleeping on the system clock, then sleeping on a fake
 * clock that moves only when told. A sleep returns true when its time came and false when a
 * context or stop token ended it. Tests that change the shared daemon clock reset it at the end.
 */
#include "pkg/chrono/chrono.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/chrono/clock.h"

namespace zelk::pkg::chrono {
namespace {

using namespace std::chrono_literals;

TimePoint SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

TEST(ChronoTest, FreezeOffsetUnfreezeAndReset) {
  Chrono c;
  TimePoint at = TimePoint(std::chrono::seconds(1700000000));
  c.Freeze(at);
  EXPECT_EQ(c.Now(), at);
  EXPECT_EQ(c.Now(), at);  // frozen: it does not move
  c.SetOffset(5s);
  EXPECT_EQ(c.Now(), at + 5s);
  c.SetOffset(-1min);
  EXPECT_EQ(c.Now(), at - 1min);

  // Unfrozen, the offset still applies to the running system time.
  c.SetOffset(1h);
  c.Unfreeze();
  auto before = SystemNow();
  auto now = c.Now();
  auto after = SystemNow();
  // A running clock cannot be compared for equality, so its reading is bracketed between two
  // system readings.
  EXPECT_GE(now, before + 1h);
  EXPECT_LE(now, after + 1h);

  c.Reset();
  before = SystemNow();
  now = c.Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, SystemNow());

  // Freeze without a time stops at the present.
  before = SystemNow();
  c.Freeze();
  now = c.Now();
  EXPECT_GE(now, before);
  EXPECT_EQ(c.Now(), now);
}

TEST(ChronoTest, DaemonClockIsSharedAndSafeToChangeWhileRead) {
  Freeze(TimePoint(std::chrono::seconds(100)));
  EXPECT_EQ(Default().Now(), TimePoint(std::chrono::seconds(100)));
  std::atomic<bool> stop = false;
  std::jthread reader([&] {
    while (!stop) (void)Now();
  });
  for (int i = 0; i < 1000; ++i) SetOffset(std::chrono::nanoseconds(i));
  stop = true;
  // The loop's last offset is 999, on top of the base frozen at 100 seconds.
  EXPECT_EQ(Now(), TimePoint(std::chrono::seconds(100)) + 999ns);
  Unfreeze();
  Reset();
  EXPECT_GE(Now(), SystemNow() - 1min);
}

TEST(SystemClockTest, SleepsEndOnTimeOrOnCancel) {
  Clock& clock = SystemClock();
  EXPECT_TRUE(clock.SleepFor(1ms, sync::Context::Background()));
  EXPECT_TRUE(clock.SleepUntil(clock.Now() - 1h, sync::Context::Background()));

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  // The cancel may land before or during the sleep; both must give false. The hour is long enough
  // that a missed cancel cannot pass for a normal end.
  EXPECT_FALSE(clock.SleepFor(1h, ctx));
  EXPECT_FALSE(clock.SleepFor(0ns, ctx));  // an ended context wins over a due time

  std::stop_source src;
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(clock.SleepFor(1h, src.get_token()));
  // A default stop_token has no stop state, so no stop can ever be requested and the sleep runs
  // its full time.
  EXPECT_TRUE(clock.SleepFor(1ms, std::stop_token()));
}

TEST(SystemClockTest, FrozenDaemonClockDoesNotStretchASleep) {
  Freeze();
  // A sleep measured against the frozen daemon clock would never come due.
  EXPECT_TRUE(SystemClock().SleepFor(2ms, sync::Context::Background()));
  Reset();
}

TEST(FakeClockTest, SleepersWakeWhenTheirTimeComes) {
  FakeClock clock;
  TimePoint start = clock.Now();
  std::atomic<int> woke_early = 0, woke_late = 0;
  std::jthread early([&] { woke_early += clock.SleepFor(10s, sync::Context::Background()); });
  std::jthread late([&] { woke_late += clock.SleepUntil(start + 30s, std::stop_token()); });
  // Both threads must be asleep before the clock moves; a SleepFor begun after an Advance would
  // count its 10 seconds from a later time.
  ASSERT_TRUE(clock.WaitForSleepers(2, 30s));

  clock.Advance(5s);
  EXPECT_EQ(clock.Sleepers(), 2u);
  clock.Advance(5s);  // exactly at the first sleeper's time
  early.join();
  EXPECT_EQ(woke_early, 1);
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(woke_late, 0);

  clock.Set(start + 1h);
  late.join();
  EXPECT_EQ(woke_late, 1);
  EXPECT_EQ(clock.Now(), start + 1h);
  // A time already reached does not sleep.
  EXPECT_TRUE(clock.SleepUntil(start, sync::Context::Background()));
}

TEST(FakeClockTest, CancelAndStopEndASleepWithoutTheClockMoving) {
  FakeClock clock;
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  // Starts at -1 so that a sleep that returned false (0) differs from one that never returned.
  std::atomic<int> result = -1;
  std::jthread sleeper([&, ctx = ctx] { result = clock.SleepFor(1h, ctx); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  cancel();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.Sleepers(), 0u);

  std::atomic<int> stopped_result = -1;
  {
    std::jthread stoppable(
        [&](std::stop_token st) { stopped_result = clock.SleepFor(1h, std::move(st)); });
    ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  }  // the jthread asks its sleeper to stop
  // The jthread's destructor has also joined the thread, so the result is final here.
  EXPECT_EQ(stopped_result, 0);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_FALSE(clock.WaitForSleepers(1, 1ms));
}

}  // namespace
}  // namespace zelk::pkg::chrono
