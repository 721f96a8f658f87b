/*
 * Checks the cron parser and the next-fire search from outside, largely through tables of entries
 * with the times or the error text expected. At builds UTC time points, Fires calls Next
 * repeatedly with its own last result, and Show prints each time in the zone's wall clock with its
 * offset, so a failed comparison is readable and the two passes of a repeated hour differ. Two
 * tests generate entries from fixed seeds: one feeds partly malformed text to the parser, the
 * other compares Next with a slow walk built on the standard chrono calendar. The daylight-saving
 * tests need the zones they load by name.
 */
#include "pkg/cron/cron.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/cron/civil.h"

namespace zelk::pkg::cron {
namespace {

using std::chrono::seconds;

// Takes UTC fields, so in the tests of other zones a start time is not the local time.
TimePoint At(int64_t y, int m, int d, int h = 0, int mi = 0, int s = 0) {
  return TimePoint(seconds(civil::DaysFromDate(y, m, d) * 86400 + h * 3600 + mi * 60 + s));
}

// A time written as "2024-03-31T03:00:00+02:00" in the zone's wall clock, for messages.
std::string Show(std::optional<TimePoint> t, const Location& zone) {
  if (!t) return "none";
  int64_t s = std::chrono::floor<seconds>(t->time_since_epoch()).count();
  // The offset is the one in force at that instant, which tells 02:00+02:00 from 02:00+01:00.
  int off = zone.OffsetAt(s);
  int64_t wall = s + off;
  int64_t days = civil::FloorDiv(wall, 86400);
  civil::Date d = civil::DateFromDays(days);
  int sod = static_cast<int>(wall - days * 86400);
  // Sign and size of the offset are printed apart: -7200 gives '-' and 02:00.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", d.year, d.month, d.day,
                     sod / 3600, sod / 60 % 60, sod % 60, off < 0 ? '-' : '+', std::abs(off) / 3600,
                     std::abs(off) / 60 % 60);
}

// EXPECT and not ASSERT, since ASSERT returns without a value and would not compile in this
// function. After a refusal the every-second fallback lets the test go on, already marked as
// failed.
Schedule MustParse(std::string_view entry, Location zone = Location::UTC()) {
  auto s = Parse(entry, zone);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s.value_or(*Parse("* * * * * *", zone));
}

// The next `n` fire times after `from`, in the zone's wall clock.
std::vector<std::string> Fires(const Schedule& s, TimePoint from, int n) {
  std::vector<std::string> out;
  std::optional<TimePoint> t = from;
  // A missing fire time is recorded as "none" and ends the loop, so it shows in the comparison
  // instead of just shortening the list.
  for (int i = 0; i < n && t; ++i) {
    t = s.Next(*t);
    out.push_back(Show(t, s.Zone()));
  }
  return out;
}

using Times = std::vector<std::string>;

// Starting from Monday midnight itself also checks strictness: "@daily" yields January 2. For the
// leap day, 2100 is divisible by 100 but not by 400, so from March 2096 the next one is in 2104.
// In "jan-Mar/2" the step picks months 1 and 3, with the names in mixed case.
TEST(CronParse, AcceptedEntriesFireWhenExpected) {
  struct Case {
    const char* entry;
    TimePoint from;
    Times fires;
  };
  TimePoint kMon = At(2024, 1, 1);  // a Monday, 00:00:00 UTC
  for (const Case& c : {
           Case{"*/5 * * * * *", kMon, {"2024-01-01T00:00:05+00:00", "2024-01-01T00:00:10+00:00"}},
           Case{"  0   0 12 * *  ",
                kMon,
                {"2024-01-01T12:00:00+00:00", "2024-01-02T12:00:00+00:00"}},
           Case{"0\t0\t12\t*\t*\t*", kMon, {"2024-01-01T12:00:00+00:00"}},
           Case{"15,45 30 8-9 * * *",
                kMon,
                {"2024-01-01T08:30:15+00:00", "2024-01-01T08:30:45+00:00",
                 "2024-01-01T09:30:15+00:00"}},
           Case{"0 10/20 * * * *",
                kMon,
                {"2024-01-01T00:10:00+00:00", "2024-01-01T00:30:00+00:00",
                 "2024-01-01T00:50:00+00:00", "2024-01-01T01:10:00+00:00"}},
           Case{"0 0 1-10/4 * * *",
                kMon,
                {"2024-01-01T01:00:00+00:00", "2024-01-01T05:00:00+00:00",
                 "2024-01-01T09:00:00+00:00", "2024-01-02T01:00:00+00:00"}},
           Case{"0 0 0 ? jan-Mar/2 *",
                kMon,
                {"2024-01-02T00:00:00+00:00", "2024-01-03T00:00:00+00:00"}},
           Case{"0 0 0 1 JAN-MAR/2 *",
                kMon,
                {"2024-03-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00"}},
           Case{"0 0 9 * * MON-FRI",
                At(2024, 1, 5, 10),
                {"2024-01-08T09:00:00+00:00", "2024-01-09T09:00:00+00:00"}},
           Case{"0 0 9 ? * sat,0",
                kMon,
                {"2024-01-06T09:00:00+00:00", "2024-01-07T09:00:00+00:00",
                 "2024-01-13T09:00:00+00:00"}},
           // Both day fields restricted: the 13th or any Friday.
           Case{"0 0 0 13 * FRI",
                kMon,
                {"2024-01-05T00:00:00+00:00", "2024-01-12T00:00:00+00:00",
                 "2024-01-13T00:00:00+00:00", "2024-01-19T00:00:00+00:00"}},
           // A stepped day field counts as restricted.
           Case{"0 0 0 */10 * 0",
                kMon,
                {"2024-01-07T00:00:00+00:00", "2024-01-11T00:00:00+00:00",
                 "2024-01-14T00:00:00+00:00"}},
           // The last day of months that have it, and the leap day every four years.
           Case{"0 0 0 31 * *", At(2024, 3, 31), {"2024-05-31T00:00:00+00:00"}},
           Case{"0 0 0 29 2 *", At(2096, 3, 1), {"2104-02-29T00:00:00+00:00"}},
           Case{"@yearly", kMon, {"2025-01-01T00:00:00+00:00"}},
           Case{"@annually", kMon, {"2025-01-01T00:00:00+00:00"}},
           Case{"@monthly", kMon, {"2024-02-01T00:00:00+00:00"}},
           Case{"@weekly", kMon, {"2024-01-07T00:00:00+00:00"}},
           Case{"@daily", kMon, {"2024-01-02T00:00:00+00:00"}},
           Case{"@midnight", kMon, {"2024-01-02T00:00:00+00:00"}},
           Case{"@hourly", kMon, {"2024-01-01T01:00:00+00:00", "2024-01-01T02:00:00+00:00"}},
           Case{"@every 1m", kMon, {"2024-01-01T00:01:00+00:00", "2024-01-01T00:02:00+00:00"}},
           Case{"@every 1h30m", kMon, {"2024-01-01T01:30:00+00:00"}},
           // Under a second counts as one; fractions of a second are dropped.
           Case{"@every 500ms", kMon, {"2024-01-01T00:00:01+00:00", "2024-01-01T00:00:02+00:00"}},
           Case{"@every 2.7s", kMon, {"2024-01-01T00:00:02+00:00"}},
       }) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Fires(MustParse(c.entry), c.from, static_cast<int>(c.fires.size())), c.fires);
  }
}

// Compares the whole message, so a change of wording in the parser shows up here. Some reasons
// follow from how the text is cut: "-1" splits at the dash into nothing and 1, hence "missing
// value"; "1-2-3" splits at its first dash and leaves "2-3", which is neither a number nor a name;
// "1/2/3" leaves the step "2/3". The eleven-digit number is reported as out of range without
// overflowing.
TEST(CronParse, RefusedEntriesSayWhy) {
  struct Case {
    const char* entry;
    const char* reason;
  };
  for (const Case& c : {
           Case{"", "expected 5 or 6 fields, found 0"},
           Case{"* * * *", "expected 5 or 6 fields, found 4"},
           Case{"* * * * * * *", "expected 5 or 6 fields, found 7"},
           Case{"60 * * * * *", "second: 60 is out of range 0-59"},
           Case{"* 99 * * * *", "minute: 99 is out of range 0-59"},
           Case{"* * 24 * * *", "hour: 24 is out of range 0-23"},
           Case{"* * * 0 * *", "day of month: 0 is out of range 1-31"},
           Case{"* * * 32 * *", "day of month: 32 is out of range 1-31"},
           Case{"* * * * 13 *", "month: 13 is out of range 1-12"},
           Case{"* * * * * 7", "day of week: 7 is out of range 0-6"},
           Case{"* * * * * 99999999999", "day of week: 99999999999 is out of range 0-6"},
           Case{"* * 5-2 * * *", "hour: range 5-2 is reversed"},
           Case{"* * * * NOV-FEB *", "month: range NOV-FEB is reversed"},
           Case{"*/0 * * * * *", "second: step must be above 0 in \"*/0\""},
           Case{"1-5/0 * * * * *", "second: step must be above 0 in \"1-5/0\""},
           Case{"*/x * * * * *", "second: step must be a number in \"*/x\""},
           Case{"*/ * * * * *", "second: step must be a number in \"*/\""},
           Case{"1/2/3 * * * * *", "second: step must be a number in \"1/2/3\""},
           Case{"* * * * FOO *", "month: unknown word \"FOO\""},
           Case{"* * * * * SUNDAY", "day of week: unknown word \"SUNDAY\""},
           Case{"* MON * * * *", "minute: unknown word \"MON\""},
           Case{"* * * * * -1", "day of week: missing value"},
           Case{"* * 1- * * *", "hour: missing value"},
           Case{"* * 1-2-3 * * *", "hour: unknown word \"2-3\""},
           Case{"1,,2 * * * * *", "second: empty item in list \"1,,2\""},
           Case{"? * * * * *",
                "second: \"?\" is only allowed in the day-of-month and day-of-week "
                "fields"},
           Case{"0 0 0 30 2 *", "it never fires: no month given has the days of month given"},
           Case{"0 0 0 31 4,6,9,11 ?",
                "it never fires: no month given has the days of month given"},
           Case{"@often", "unknown descriptor \"@often\""},
           Case{"@everyday", "unknown descriptor \"@everyday\""},
           Case{"@DAILY", "unknown descriptor \"@DAILY\""},
           Case{"@every", "@every needs a positive duration"},
           Case{"@every 0s", "@every needs a positive duration"},
           Case{"@every -1m", "@every needs a positive duration"},
           Case{"@every soon", "time: invalid duration \"soon\""},
       }) {
    auto s = Parse(c.entry, Location::UTC());
    ASSERT_FALSE(s.has_value()) << c.entry;
    EXPECT_EQ(s.error().Text(), fmt::format("invalid cron entry \"{}\": {}", c.entry, c.reason));
  }
}

// Entries typed by anyone: the parser refuses or accepts, and what it accepts fires.
TEST(CronParse, RandomTextNeverBreaksIt) {
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto num = [&] {
    constexpr const char* kWords[] = {"JAN", "feb", "Dec", "SUN", "sat", "FOO", "", "99999999999"};
    if (pick(0, 9) == 0) return std::string(kWords[pick(0, 7)]);
    // Three in four of these numbers are 1 to 6, valid in all six fields, so that enough entries
    // are accepted; the others can reach 64, beyond the maximum of each field.
    return std::to_string(pick(0, 3) == 0 ? pick(0, 64) : pick(1, 6));
  };
  auto item = [&]() -> std::string {
    switch (pick(0, 7)) {
      case 0:
      case 1:
        return pick(0, 5) == 0 ? "?" : "*";
      case 2:
        return num() + "-" + num();
      case 3:
        return "*/" + num();
      case 4:
        return num() + "/" + num();
      case 5:
        return num() + "-" + num() + "/" + num();
      default:
        return num();
    }
  };
  constexpr std::string_view kNoise = "0123456789*?/-, @\t";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string entry;
    // Four and seven are wrong field counts, while five and six can be accepted.
    for (int field = pick(4, 7); field > 0; --field) {
      entry += item();
      while (pick(0, 3) == 0) entry += "," + item();
      entry += pick(0, 5) == 0 ? "\t" : " ";
    }
    // Overwrites one character in about a tenth of the entries. The entry is not empty here, since
    // a blank follows each field, so the upper index is at least 0.
    if (pick(0, 9) == 0) entry[pick(0, entry.size() - 1)] = kNoise[pick(0, kNoise.size() - 1)];
    auto s = Parse(entry, Location::UTC());
    if (!s) {
      EXPECT_TRUE(s.error().Text().starts_with("invalid cron entry \"")) << entry;
      continue;
    }
    ++accepted;
    auto next = s->Next(At(2024, 1, 1));
    // Holds because Parse refuses days that no given month has; with both day fields restricted
    // the weekday still fires, as in "0 0 0 30 2 1".
    ASSERT_TRUE(next.has_value()) << entry;
    EXPECT_GT(*next, At(2024, 1, 1)) << entry;
  }
  // Guards the test itself: if nearly all entries were refused, Next would hardly be exercised.
  EXPECT_GT(accepted, 500);
}

TEST(CronNext, StrictlyAfterItsArgumentAtAnyFraction) {
  Schedule every5 = MustParse("*/5 * * * * *");
  TimePoint at = At(2024, 1, 1, 0, 0, 10);
  EXPECT_EQ(every5.Next(at), At(2024, 1, 1, 0, 0, 15));
  // One nanosecond before second 10 rounds down to 9, so the search starts at 10 and returns it.
  EXPECT_EQ(every5.Next(at - std::chrono::nanoseconds(1)), at);
  EXPECT_EQ(every5.Next(at + std::chrono::milliseconds(999)), At(2024, 1, 1, 0, 0, 15));
  // Before 1970 the seconds round down too.
  EXPECT_EQ(every5.Next(At(1969, 12, 31, 23, 59, 58) + std::chrono::milliseconds(500)),
            At(1970, 1, 1));
}

TEST(CronNext, NoneBeyondTheLastTimePoint) {
  // The next January 1 would be in 2263, and a 64-bit count of nanoseconds ends in April 2262.
  EXPECT_EQ(MustParse("0 0 0 1 1 *").Next(At(2262, 1, 1)), std::nullopt);
  // 1000 hours are almost 42 days, which from April 1 lead into May, past the end.
  EXPECT_EQ(MustParse("@every 1000h").Next(At(2262, 4, 1)), std::nullopt);
  EXPECT_EQ(MustParse("* * * * * *").Next(TimePoint::max()), std::nullopt);
  // The earliest time point lies in September 1677; its count is negative and must round down.
  EXPECT_EQ(MustParse("0 0 0 1 1 *").Next(TimePoint::min()), At(1678, 1, 1));
}

// Berlin changes between +01:00 and +02:00 at 01:00 UTC on both nights used, March 31 and October
// 27. The start times are UTC, so October 26 at 23:30 is already 01:30 on the 27th there.
TEST(CronNext, DaylightSavingInBerlin) {
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  struct Case {
    const char* entry;
    TimePoint from;
    Times fires;
  };
  for (const Case& c : {
           // Skipped at 02:30: the first instant after the gap, then back to 02:30.
           Case{"0 30 2 * * *",
                At(2024, 3, 30, 12),
                {"2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"}},
           // Fixed hours fire once when the clock goes back.
           Case{"0 30 2 * * *",
                At(2024, 10, 26, 12),
                {"2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"}},
           Case{"0 */20 2 * * *",
                At(2024, 3, 30),
                {"2024-03-30T02:00:00+01:00", "2024-03-30T02:20:00+01:00",
                 "2024-03-30T02:40:00+01:00", "2024-03-31T03:00:00+02:00",
                 "2024-04-01T02:00:00+02:00"}},
           Case{"0 */20 2 * * *",
                At(2024, 10, 26, 23),
                {"2024-10-27T02:00:00+02:00", "2024-10-27T02:20:00+02:00",
                 "2024-10-27T02:40:00+02:00", "2024-10-28T02:00:00+01:00"}},
           // An entry in the gap that is also right after it fires once.
           Case{"0 0 2,3 * * *",
                At(2024, 3, 31, 0),
                {"2024-03-31T03:00:00+02:00", "2024-04-01T02:00:00+02:00"}},
           // Every hour keeps its real-time rhythm.
           Case{"0 0 * * * *",
                At(2024, 10, 26, 23, 30),
                {"2024-10-27T02:00:00+02:00", "2024-10-27T02:00:00+01:00",
                 "2024-10-27T03:00:00+01:00"}},
           Case{"0 0 * * * *",
                At(2024, 3, 30, 23, 30),
                {"2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00",
                 "2024-03-31T04:00:00+02:00"}},
           Case{"0 30 * * * *",
                At(2024, 3, 31, 0, 15),
                {"2024-03-31T01:30:00+01:00", "2024-03-31T03:30:00+02:00"}},
           Case{"0 0 0 * * *",
                At(2024, 10, 26, 12),
                {"2024-10-27T00:00:00+02:00", "2024-10-28T00:00:00+01:00"}},
           // From inside the repeated hour.
           Case{"0 45 2 * * *", At(2024, 10, 27, 1, 10), {"2024-10-28T02:45:00+01:00"}},
           Case{"0 45 * * * *",
                At(2024, 10, 27, 1, 10),
                {"2024-10-27T02:45:00+01:00", "2024-10-27T03:45:00+01:00"}},
       }) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Fires(MustParse(c.entry, *berlin), c.from, static_cast<int>(c.fires.size())),
              c.fires);
  }
}

TEST(CronNext, MidnightThatDoesNotExist) {
  // In 2018 the clock in São Paulo went from 00:00 to 01:00 on November 4.
  auto sp = Location::Load("America/Sao_Paulo");
  ASSERT_TRUE(sp.has_value());
  // "@daily" has the fixed hour 0, so its midnight lies in the skipped stretch and moves to the
  // first instant after it; the next day is back at 00:00.
  EXPECT_EQ(Fires(MustParse("@daily", *sp), At(2018, 11, 3, 12), 2),
            (Times{"2018-11-04T01:00:00-02:00", "2018-11-05T00:00:00-02:00"}));
}

// The field search against a plain walk over the wall clock, on random entries in UTC.
TEST(CronNext, AgreesWithAPlainWalk) {
  std::mt19937 rng(20240331);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // A random set of values written as a list, or every value ("*") now and then.
  auto set = [&](int lo, int hi, int star_odds) {
    std::vector<bool> in(hi + 1, false);
    if (pick(1, star_odds) == 1) {
      for (int v = lo; v <= hi; ++v) in[v] = true;
      return std::pair{in, std::string("*")};
    }
    std::string text;
    for (int n = pick(1, 4); n > 0; --n) {
      // The same value may be drawn twice, giving a list like "5,5", which sets the same bit
      // again.
      int v = pick(lo, hi);
      in[v] = true;
      text += (text.empty() ? "" : ",") + std::to_string(v);
    }
    return std::pair{in, text};
  };
  for (int i = 0; i < 150; ++i) {
    auto [secs, secs_text] = set(0, 59, 3);
    auto [mins, mins_text] = set(0, 59, 3);
    auto [hours, hours_text] = set(0, 23, 2);
    auto [days, days_text] = set(1, 31, 2);
    auto [months, months_text] = set(1, 12, 2);
    auto [wdays, wdays_text] = set(0, 6, 2);
    std::string entry = fmt::format("{} {} {} {} {} {}", secs_text, mins_text, hours_text,
                                    days_text, months_text, wdays_text);
    auto s = Parse(entry, Location::UTC());
    if (!s) continue;  // days that no month given has
    SCOPED_TRACE(entry);
    // Follows the parser's rule by the text: only a bare "*" frees a day field. Its vector is all
    // true, so the "and" below leaves the other field to decide.
    bool either = days_text != "*" && wdays_text != "*";
    auto day_fires = [&](std::chrono::sys_days d) {
      std::chrono::year_month_day ymd(d);
      bool dom = days[static_cast<unsigned>(ymd.day())];
      bool dow = wdays[std::chrono::weekday(d).c_encoding()];
      return months[static_cast<unsigned>(ymd.month())] && (either ? dom || dow : dom && dow);
    };
    // Days stop at 28, so the date exists in every month.
    TimePoint from = At(2024, pick(1, 12), pick(1, 28), pick(0, 23), pick(0, 59), pick(0, 59));
    TimePoint limit = from + std::chrono::days(800);
    std::optional<TimePoint> want;
    // Starts one second on, as Next is strictly after its argument.
    for (TimePoint t = from + seconds(1); t < limit && !want;) {
      auto d = std::chrono::floor<std::chrono::days>(t);
      if (!day_fires(d)) {
        // Whole days and hours that cannot match are skipped to keep the walk short; minutes and
        // seconds are tried one by one.
        t = d + std::chrono::days(1);
        continue;
      }
      std::chrono::hh_mm_ss hms(t - d);
      if (!hours[hms.hours().count()]) {
        t = std::chrono::floor<std::chrono::hours>(t) + std::chrono::hours(1);
        continue;
      }
      if (mins[hms.minutes().count()] && secs[hms.seconds().count()]) want = t;
      t += seconds(1);
    }
    // Without a match in the 800 days there would be nothing to compare, so that counts as a
    // failure.
    ASSERT_TRUE(want.has_value());
    // Compared as text, so that a mismatch prints dates instead of raw counts.
    EXPECT_EQ(Show(s->Next(from), Location::UTC()), Show(want, Location::UTC()));
  }
}

}  // namespace
}  // namespace zelk::pkg::cron
