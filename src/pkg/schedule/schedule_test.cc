/*
 * Drives the windowed, cron and streaming schedules, mostly on a FakeClock, and checks when a Wait
 * wakes and what it reports. A sleeping Wait runs on a thread of its own; the test thread first
 * waits until that thread sleeps on the clock and only then moves time, because time moved earlier
 * would change the target the Wait computes. WaitSleeping packs up this order, WaitWaking turns a
 * wake time into a sleep length, and ExpectResponse checks the answer. Tests chain the calls by
 * passing LastTime of one response as the last firing of the next.
 */
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/schedule/cron_schedule.h"
#include "pkg/schedule/streaming.h"
#include "pkg/schedule/windowed.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::pkg::schedule {
namespace {

using namespace std::chrono_literals;
using chrono::FakeClock;
using timefmt::kZeroTime;

// Uses EXPECT because ASSERT cannot return from a function that gives a value; a text that does
// not parse fails the test and yields kZeroTime instead of throwing.
TimePoint Utc(std::string_view rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(kZeroTime);
}

// Runs Wait on a thread of its own and checks that it sleeps exactly `sleep` on the fake clock
// (returns at once for 0) before it answers.
Result<Response> WaitSleeping(FakeClock& clock, Schedule& s, TimePoint last,
                              std::chrono::nanoseconds sleep,
                              const sync::Context& ctx = sync::Context::Background()) {
  // The lambda holds references to the arguments, which is sound because get() below joins the
  // call before this function returns.
  auto waited = std::async(std::launch::async, [&] { return s.Wait(last, ctx); });
  if (sleep > 0ns) {
    EXPECT_TRUE(clock.WaitForSleepers(1, 10s)) << "Wait did not sleep";
    // Stops one nanosecond short of the due time to prove that the Wait does not wake early; the
    // last nanosecond below then has to wake it.
    clock.Advance(sleep - 1ns);
    EXPECT_EQ(clock.Sleepers(), 1u) << "Wait woke before " << sleep.count() << "ns";
    clock.Advance(1ns);
  }
  // This timeout is real time. With a `sleep` of 0 it is also the check that Wait did not sleep,
  // since nobody has moved the clock.
  if (waited.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Wait still asleep after " << sleep.count() << "ns";
    // Pushes the clock 100 years on so that a Wait with a wrong target still wakes; otherwise
    // get() would block and the test program would hang instead of failing.
    clock.Advance(std::chrono::hours(24 * 365 * 100));
  }
  return waited.get();
}

// Wait that wakes at `wake`.
Result<Response> WaitWaking(FakeClock& clock, Schedule& s, TimePoint last, TimePoint wake) {
  // The sleep is measured from the clock's present time, so `wake` must not lie before it: a
  // negative difference would be treated like 0.
  return WaitSleeping(clock, s, last, wake - clock.Now());
}

// Must return void for ASSERT_TRUE to compile. A failed assertion leaves only this helper, and the
// calling test goes on.
void ExpectResponse(const Result<Response>& r, ScheduleState state, uint64_t missed,
                    TimePoint last_time) {
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->State(), state);
  EXPECT_EQ(r->Missed(), missed);
  // Compared as text in UTC so that a failure prints readable times; the nanosecond format loses
  // no precision.
  EXPECT_EQ(timefmt::FormatRFC3339Nano(r->LastTime(), timefmt::Zone::kUTC),
            timefmt::FormatRFC3339Nano(last_time, timefmt::Zone::kUTC));
  // States kActive and kEnded carry no error, so responses with an error are checked by hand in
  // their own tests.
  EXPECT_FALSE(r->Error().has_value());
}

TEST(Windowed, SleepsToTheNextMultipleOfTheIntervalAndCountsTheMissedOnes) {
  FakeClock clock;
  auto s = NewWindowedSchedule(10s, std::nullopt, std::nullopt, 0, clock);
  ASSERT_TRUE(s->Validate().has_value());
  TimePoint t0 = clock.Now();
  // The first Wait of a run fires at once.
  ExpectResponse(WaitSleeping(clock, *s, kZeroTime, 0s), ScheduleState::kActive, 0, t0);

  struct Case {
    std::chrono::nanoseconds since_last, sleep;
    uint64_t missed;
  };
  // With a 10s interval, 25s since the last firing gives 25 / 10 = 2 missed and 10 - 5 = 5s to
  // sleep. At exactly 10s the multiple has already passed: 1 missed and a full interval to go. At
  // 9999ms it has not, so 1ms remains and nothing is missed. The -1h case puts the last firing in
  // the future.
  for (const Case& c : {Case{3s, 7s, 0}, Case{25s, 5s, 2}, Case{0s, 10s, 0}, Case{10s, 10s, 1},
                        Case{9999ms, 1ms, 0}, Case{-1h, 10s, 0}}) {
    SCOPED_TRACE(c.since_last.count());
    // Both times are taken before the Wait because each case moves the shared clock, and the next
    // case starts from wherever the last one ended.
    TimePoint last = clock.Now() - c.since_last;
    TimePoint wake = clock.Now() + c.sleep;
    ExpectResponse(WaitSleeping(clock, *s, last, c.sleep), ScheduleState::kActive, c.missed, wake);
  }
}

// Three intervals of 1s put the window's end at t0 + 3s. The firings come at t0, t0 + 1s and t0 +
// 2s; the fourth Wait wakes at t0 + 3s, which is the end, and reports kEnded rather than a fourth
// firing.
TEST(Windowed, CountEndsTheScheduleAtTheWaitAfterTheLastFiringAndARestartGivesItAgain) {
  FakeClock clock;
  auto s = NewWindowedSchedule(1s, std::nullopt, std::nullopt, 3, clock);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // On the second pass this call is what turns kEnded back into kActive; Wait itself does not.
    ASSERT_TRUE(s->Validate().has_value());
    EXPECT_EQ(s->GetState(), ScheduleState::kActive);
    TimePoint t0 = clock.Now();
    auto r = WaitSleeping(clock, *s, kZeroTime, 0s);
    ExpectResponse(r, ScheduleState::kActive, 0, t0);
    for (int firing = 2; firing <= 3; ++firing) {
      clock.Advance(100ms);  // the firing itself
      // The next firing is reckoned from the last one and not from the call, so 100ms spent firing
      // leaves 900ms and the rhythm does not drift.
      r = WaitSleeping(clock, *s, r->LastTime(), 900ms);
      ExpectResponse(r, ScheduleState::kActive, 0, t0 + std::chrono::seconds(firing - 1));
    }
    clock.Advance(100ms);
    r = WaitSleeping(clock, *s, r->LastTime(), 900ms);
    ExpectResponse(r, ScheduleState::kEnded, 0, t0 + 3s);
    EXPECT_EQ(s->GetState(), ScheduleState::kEnded);
    // Ended stays ended, without sleeping.
    ExpectResponse(WaitSleeping(clock, *s, r->LastTime(), 0s), ScheduleState::kEnded, 0, t0 + 3s);
    // Leaves the first run's end an hour behind, so the second run passes only if its first Wait
    // computes a new end.
    clock.Advance(1h);
  }
}

TEST(Windowed, StartTimeAheadIsWaitedForAndTheCountRunsFromIt) {
  FakeClock clock;
  TimePoint start = clock.Now() + 1min;
  // The end is reckoned from the start time: start + 2 * 10s = start + 20s. Reckoned from the
  // present time it would be over before the window opened.
  auto s = NewWindowedSchedule(10s, start, std::nullopt, 2, clock);
  ASSERT_TRUE(s->Validate().has_value());
  auto r = WaitSleeping(clock, *s, kZeroTime, 1min);
  ExpectResponse(r, ScheduleState::kActive, 0, start);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ExpectResponse(r, ScheduleState::kActive, 0, start + 10s);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ExpectResponse(r, ScheduleState::kEnded, 0, start + 20s);
}

// The stop time does not cut a sleep short. At t0 + 20s the window is still open, so the Wait
// sleeps its full 10s and reports kEnded at t0 + 30s, not at the stop time t0 + 25s.
TEST(Windowed, StopTimeEndsTheWaitThatSleepsPastIt) {
  FakeClock clock;
  TimePoint t0 = clock.Now();
  auto s = NewWindowedSchedule(10s, std::nullopt, t0 + 25s, 0, clock);
  ASSERT_TRUE(s->Validate().has_value());
  auto r = WaitSleeping(clock, *s, kZeroTime, 0s);
  ExpectResponse(r, ScheduleState::kActive, 0, t0);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ExpectResponse(r, ScheduleState::kActive, 0, t0 + 10s);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ExpectResponse(r, ScheduleState::kActive, 0, t0 + 20s);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ExpectResponse(r, ScheduleState::kEnded, 0, t0 + 30s);

  // A task started again after the stop time can neither start nor fire.
  auto v = s->Validate();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "Stop time is in the past");
  // The refused Validate left the state at kEnded, and with the stop time passed the Wait answers
  // without sleeping.
  ExpectResponse(WaitSleeping(clock, *s, kZeroTime, 0s), ScheduleState::kEnded, 0, t0 + 30s);
}

TEST(Windowed, CountGivenWithAStopTimeIsDroppedWithAWarning) {
  auto sink = log::CaptureForTest();
  FakeClock clock;
  TimePoint t0 = clock.Now();
  auto s = NewWindowedSchedule(10s, std::nullopt, t0 + 15s, 5, clock);
  // The count is cleared in the schedule itself, so a reader of the public field sees 0 and not
  // the 5 passed in.
  EXPECT_EQ(s->Count, 0u);
  auto warnings = sink->WithMessage(
      "The window stop timestamp and the count cannot be specified simultaneously. The parameter "
      "`count` has been ignored.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarning);
  EXPECT_EQ(warnings[0].fields.at("_block").AsString(), "NewWindowedSchedule");

  // Five intervals would reach to t0 + 50s; the end at t0 + 20s shows that the stop time t0 + 15s
  // decides.
  auto r = WaitSleeping(clock, *s, kZeroTime, 0s);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ExpectResponse(r, ScheduleState::kActive, 0, t0 + 10s);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ExpectResponse(r, ScheduleState::kEnded, 0, t0 + 20s);
}

TEST(Windowed, WaitLogsItsSteps) {
  auto sink = log::CaptureForTest();
  FakeClock clock;
  // A start time ahead together with a count of 1 takes two Waits through all three messages: the
  // first sleeps to the start, the second sleeps to the window's end at start + 10s.
  auto s = NewWindowedSchedule(10s, clock.Now() + 1min, std::nullopt, 1, clock);
  auto r = WaitSleeping(clock, *s, kZeroTime, 1min);
  r = WaitSleeping(clock, *s, r->LastTime(), 10s);
  ASSERT_EQ(r->State(), ScheduleState::kEnded);
  for (const char* message :
       {"Waiting for window to start", "Within window, calling interval", "schedule has ended"}) {
    auto entries = sink->WithMessage(message);
    ASSERT_FALSE(entries.empty()) << message;
    EXPECT_EQ(entries[0].level, log::Level::kDebug);
    EXPECT_EQ(entries[0].fields.at("_module").AsString(), "schedule");
    EXPECT_EQ(entries[0].fields.at("_block").AsString(), "windowed-wait");
  }
  EXPECT_EQ(
      sink->WithMessage("Waiting for window to start")[0].fields.at("sleep-duration").AsString(),
      "1m0s");
  // The first entry is written after the sleep to the start time, so the full window of one 10s
  // interval still lies ahead.
  EXPECT_EQ(sink->WithMessage("Within window, calling interval")[0]
                .fields.at("time-before-stop")
                .AsString(),
            "10s");
}

TEST(Windowed, Validate) {
  FakeClock clock;
  TimePoint now = clock.Now();
  struct Case {
    std::chrono::nanoseconds interval;
    std::optional<TimePoint> start, stop;
    const char* error;
  };
  // The second case also has a bad interval, yet the window error is given, which pins the order
  // of the checks. A stop time equal to now or to the start time is accepted, as both comparisons
  // are strict.
  for (const Case& c : {
           Case{10s, std::nullopt, now - 1s, "Stop time is in the past"},
           Case{0s, now + 10s, now + 5s, "Stop time cannot occur before start time"},
           Case{0s, std::nullopt, std::nullopt, "Interval must be greater than 0"},
           Case{-1s, std::nullopt, std::nullopt, "Interval must be greater than 0"},
           Case{1ns, now + 5s, now + 5s, nullptr},
           Case{10s, std::nullopt, now, nullptr},
       }) {
    // Built with the constructor, so only Validate judges the values; each case gets a fresh
    // schedule on the same unmoved clock.
    WindowedSchedule s(c.interval, c.start, c.stop, 0, clock);
    auto v = s.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(v.has_value()) << v.error().Text();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
}

TEST(Windowed, WindowEndOutOfRangeIsNoEnd) {
  FakeClock clock;
  // The largest count times 10s does not fit in 64-bit nanoseconds. A wrapped product could give
  // an end in the past, and the schedule would stop at its first firing.
  auto s = NewWindowedSchedule(10s, std::nullopt, std::nullopt,
                               std::numeric_limits<uint64_t>::max(), clock);
  auto r = WaitSleeping(clock, *s, kZeroTime, 0s);
  // The usual arithmetic still holds without an end: 25s late means 2 missed and 5s left to the
  // next multiple.
  clock.Advance(25s);
  r = WaitSleeping(clock, *s, r->LastTime(), 5s);
  ExpectResponse(r, ScheduleState::kActive, 2, clock.Now());

  // 100 years are about 3.15e18ns and three times that is about 9.46e18, just above the int64_t
  // limit of about 9.22e18, so a small count overflows too.
  auto far =
      NewWindowedSchedule(std::chrono::hours(24 * 365 * 100), std::nullopt, std::nullopt, 3, clock);
  // The order in which arguments are evaluated is unspecified, but a Wait that does not sleep
  // leaves Now() the same either way.
  ExpectResponse(WaitSleeping(clock, *far, kZeroTime, 0s), ScheduleState::kActive, 0, clock.Now());
}

TEST(Windowed, WaitWithoutAValidIntervalGivesAnErrorInsteadOfDividingByZero) {
  FakeClock clock;
  WindowedSchedule s(0s, std::nullopt, std::nullopt, 0, clock);
  // The last firing must not be kZeroTime here: a first Wait skips the interval arithmetic and
  // would never reach the division. The error arrives inside a Response, as a Result failure is
  // kept for an ended context.
  auto r = s.Wait(clock.Now() - 5s, sync::Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->State(), ScheduleState::kError);
  ASSERT_TRUE(r->Error().has_value());
  EXPECT_EQ(r->Error()->Text(), "Interval must be greater than 0");
}

TEST(Windowed, ContextEndsTheWait) {
  FakeClock clock;
  auto s = NewWindowedSchedule(10s, clock.Now() + 1min, std::nullopt, 0, clock);
  // Wait can sleep in two places, for the start time and for the interval, and cancelling must end
  // both. The same schedule serves both passes, so the first cancel must leave it usable.
  for (bool in_start_wait : {true, false}) {
    SCOPED_TRACE(in_start_wait);
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    TimePoint last = in_start_wait ? kZeroTime : clock.Now();
    auto waited = std::async(std::launch::async, [&] { return s->Wait(last, ctx); });
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
    cancel();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    auto r = waited.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(sync::Canceled()));
    // The cancelled Wait must have left the clock; a leftover sleeper would satisfy
    // WaitForSleepers in the next pass too early.
    EXPECT_EQ(clock.Sleepers(), 0u);
    EXPECT_EQ(s->GetState(), ScheduleState::kActive);
    // An ended context ends even a Wait that would not sleep.
    auto again = s->Wait(kZeroTime, ctx);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), "context canceled");
    // Moves past the start time, one minute ahead of the first reading, so the second pass skips
    // the start sleep and reaches the interval sleep.
    clock.Advance(2min);
  }
}

TEST(Cron, CountsMissedFireTimesAndSleepsToTheNext) {
  // Second 12 lies between the fire times at 10 and 15, so the first Wait below has 3s to sleep.
  FakeClock clock(Utc("2024-01-01T00:00:12Z"));
  auto s = NewCronSchedule("*/5 * * * * *", clock, cron::Location::UTC());
  ASSERT_TRUE(s->Validate().has_value());
  // Seconds 5 and 10 passed since the firing at second 0.
  auto r = WaitWaking(clock, *s, Utc("2024-01-01T00:00:00Z"), Utc("2024-01-01T00:00:15Z"));
  ExpectResponse(r, ScheduleState::kActive, 2, Utc("2024-01-01T00:00:15Z"));
  // The first Wait of a run waits for the next fire time, missing nothing.
  clock.Advance(1s);
  ExpectResponse(WaitWaking(clock, *s, kZeroTime, Utc("2024-01-01T00:00:20Z")),
                 ScheduleState::kActive, 0, Utc("2024-01-01T00:00:20Z"));
  // A last firing after now (the clock went back) misses nothing.
  ExpectResponse(WaitWaking(clock, *s, Utc("2024-01-01T01:00:00Z"), Utc("2024-01-01T00:00:25Z")),
                 ScheduleState::kActive, 0, Utc("2024-01-01T00:00:25Z"));
}

TEST(Cron, FollowsDaylightSavingInBerlin) {
  // As the daemon with TZ=Europe/Berlin reckons.
  cron::Location berlin = cron::Location::FromTZ("Europe/Berlin");
  struct Case {
    const char* entry;
    const char* now;
    std::vector<const char*> wakes;
  };
  // The offsets in the expected times pick the instant: on October 27 02:30+02:00 is the earlier
  // of the two, and the next daily firing comes 25 hours later. The hourly entry treats
  // 02:00+02:00 and 02:00+01:00 as separate firings one hour apart.
  for (const Case& c : {
           // 02:30 does not exist on March 31: 03:00+02:00, the first instant after the gap.
           Case{"0 30 2 * * *",
                "2024-03-30T12:00:00Z",
                {"2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"}},
           // 02:30 comes twice on October 27: one firing.
           Case{"0 30 2 * * *",
                "2024-10-26T12:00:00Z",
                {"2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"}},
           // Hourly: both 02:00 of October 27.
           Case{"0 0 * * * *",
                "2024-10-27T01:30:00+02:00",
                {"2024-10-27T02:00:00+02:00", "2024-10-27T02:00:00+01:00",
                 "2024-10-27T03:00:00+01:00"}},
       }) {
    SCOPED_TRACE(c.entry);
    FakeClock clock(Utc(c.now));
    auto s = NewCronSchedule(c.entry, clock, berlin);
    TimePoint last = kZeroTime;
    // Each wake becomes the last firing of the next Wait, so a skipped or repeated local hour
    // would show up as a wrong wake time or a missed count above 0.
    for (const char* wake : c.wakes) {
      auto r = WaitWaking(clock, *s, last, Utc(wake));
      ExpectResponse(r, ScheduleState::kActive, 0, Utc(wake));
      last = r->LastTime();
    }
  }
}

TEST(Cron, RefusedEntries) {
  FakeClock clock;
  struct Case {
    const char* entry;
    const char* error;
  };
  for (const Case& c : {
           Case{"", "Cron entry is missing"},
           Case{"* * * *", "invalid cron entry \"* * * *\": expected 5 or 6 fields, found 4"},
           Case{"0 0 0 30 2 *",
                "invalid cron entry \"0 0 0 30 2 *\": it never fires: no month given has the days "
                "of month given"},
       }) {
    SCOPED_TRACE(c.entry);
    auto s = NewCronSchedule(c.entry, clock, cron::Location::UTC());
    auto v = s->Validate();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), c.error);
    // Validate reports a bad entry but leaves the state alone; it is the Wait further down that
    // sets kError.
    EXPECT_EQ(s->GetState(), ScheduleState::kActive);
  }
  EXPECT_TRUE(NewCronSchedule("@every 1m", clock)->Validate().has_value());

  // Refused at the first Wait: error state for good, no sleep.
  auto s = NewCronSchedule("* * * *", clock, cron::Location::UTC());
  // The second pass starts in the error state and must give the same answer, even though Validate
  // ran in between.
  for (int i = 0; i < 2; ++i) {
    auto r = WaitSleeping(clock, *s, kZeroTime, 0s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->State(), ScheduleState::kError);
    ASSERT_TRUE(r->Error().has_value());
    EXPECT_EQ(r->Error()->Text(),
              "invalid cron entry \"* * * *\": expected 5 or 6 fields, found 4");
    EXPECT_EQ(r->Missed(), 0u);
    EXPECT_EQ(s->GetState(), ScheduleState::kError);
    EXPECT_FALSE(s->Validate().has_value());
  }
}

TEST(Cron, ContextEndsTheWait) {
  FakeClock clock;
  // The clock is never moved in this test, so only the cancel can end the sleep.
  auto s = NewCronSchedule("@daily", clock, cron::Location::UTC());
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto waited = std::async(std::launch::async, [&] { return s->Wait(kZeroTime, ctx); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto r = waited.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(s->GetState(), ScheduleState::kActive);
}

TEST(Streaming, WaitReturnsAtOnce) {
  StreamingSchedule s;
  EXPECT_TRUE(s.Validate().has_value());
  EXPECT_EQ(s.GetState(), ScheduleState::kActive);
  auto r = s.Wait(kZeroTime, sync::Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->State(), ScheduleState::kActive);
  EXPECT_EQ(r->Missed(), 0u);
  // The response carries the zero time and no clock reading, so a caller that passes it back looks
  // as if it had never fired.
  EXPECT_TRUE(timefmt::IsZero(r->LastTime()));
  EXPECT_FALSE(r->Error().has_value());
}

TEST(Clone, EachTaskOwnsItsSchedule) {
  FakeClock clock;
  // One interval of 1s: the first Wait fires at once and the second ends the schedule 1s later.
  auto original = NewWindowedSchedule(1s, std::nullopt, std::nullopt, 1, clock);
  auto copy = original->Clone();
  auto* windowed = dynamic_cast<WindowedSchedule*>(copy.get());
  ASSERT_NE(windowed, nullptr);
  EXPECT_EQ(windowed->Interval, 1s);
  EXPECT_EQ(windowed->Count, 1u);

  // The original runs out; the copy still has its own window.
  auto r = WaitSleeping(clock, *original, kZeroTime, 0s);
  r = WaitSleeping(clock, *original, r->LastTime(), 1s);
  EXPECT_EQ(r->State(), ScheduleState::kEnded);
  EXPECT_EQ(copy->GetState(), ScheduleState::kActive);
  // The copy shares the clock but works out its window at its own first Wait, now 1s later, so the
  // original's end does not touch it.
  auto c = WaitSleeping(clock, *copy, kZeroTime, 0s);
  ExpectResponse(c, ScheduleState::kActive, 0, clock.Now());

  // A clone of an ended schedule is ended too, until it is validated.
  auto ended_copy = original->Clone();
  EXPECT_EQ(ended_copy->GetState(), ScheduleState::kEnded);
  // Validating the clone makes only the clone active; the original's state is a separate value.
  ASSERT_TRUE(ended_copy->Validate().has_value());
  EXPECT_EQ(original->GetState(), ScheduleState::kEnded);

  auto cron_copy = NewCronSchedule("@hourly", clock, cron::Location::UTC())->Clone();
  auto* cs = dynamic_cast<CronSchedule*>(cron_copy.get());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->Entry(), "@hourly");
  EXPECT_EQ(cs->Zone().Name(), "UTC");
  // The clone lives until the end of this statement, so its pointer may be compared with null here
  // but not kept.
  EXPECT_NE(dynamic_cast<StreamingSchedule*>(StreamingSchedule().Clone().get()), nullptr);
}

// The task view reads the state and a restart validates while the waiting thread still sleeps.
TEST(Concurrency, StateValidateAndCloneBesideAWait) {
  FakeClock clock;
  std::vector<std::unique_ptr<Schedule>> schedules;
  schedules.push_back(NewWindowedSchedule(1s, std::nullopt, std::nullopt, 2, clock));
  schedules.push_back(NewCronSchedule("* * * * * *", clock, cron::Location::UTC()));
  for (auto& s : schedules) {
    // The lambda uses `s` and `clock` by reference; the future must be finished before the loop
    // moves to the next schedule.
    auto waiting = std::async(std::launch::async, [&] {
      TimePoint last = kZeroTime;
      for (int i = 0; i < 3; ++i) {
        auto r = s->Wait(last, sync::Context::Background());
        if (!r) return;
        last = r->LastTime();
      }
    });
    // No results are checked; the calls only have to overlap with a Wait. The outcome of
    // WaitForSleepers is ignored because the thread may already be done. How many sleeps remain
    // depends on timing, so the closing loop advances the clock until the thread ends.
    for (int i = 0; i < 3; ++i) {
      clock.WaitForSleepers(1, 100ms);
      (void)s->GetState();
      (void)s->Validate();
      auto copy = s->Clone();
      clock.Advance(1s);
    }
    while (waiting.wait_for(1ms) != std::future_status::ready) clock.Advance(1s);
  }
}

}  // namespace
}  // namespace zelk::pkg::schedule
