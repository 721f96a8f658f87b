/*
 * Compares the RFC 3339, RFC 1123 and microsecond-stamp formatters and the two RFC 3339 parsers
 * with fixed literals, for instants given as nanoseconds since the Unix epoch. Tests that check
 * local output put a LocalZone on the stack first, so the expected offsets come from the test and
 * not from the machine. LocalZone changes TZ for the whole process, so these tests must not run
 * beside threads that use local time. The parser tests set no zone, because each accepted text
 * carries its own offset.
 */
#include "pkg/timefmt/timefmt.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace zelk::pkg::timefmt {
namespace {

TimePoint At(int64_t unix_nanos) { return TimePoint{std::chrono::nanoseconds(unix_nanos)}; }

// Sets the process's local zone for one test and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, because the pointer from getenv may no longer hold once the
    // variable changes.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not reach localtime_r.
    tzset();
  }
  // Nested objects unwind in reverse order, so an inner zone gives way to the outer one and not to
  // the machine's.
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells a TZ that was unset from one set to an empty text, which old_ alone cannot.
  bool had_ = false;
  std::string old_;
};

// A zone written out as a rule, so the tests need no zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(TimeFmt, RFC3339InUTC) {
  TimePoint t{std::chrono::nanoseconds(1'700'000'000'120'000'000)};
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), "2023-11-14T22:13:20.12Z");
  TimePoint whole{std::chrono::seconds(1'700'000'000)};
  // With no fraction the decimal point goes too, as trailing zeros do above: 120'000'000 ns is
  // written as .12.
  EXPECT_EQ(FormatRFC3339Nano(whole, Zone::kUTC), "2023-11-14T22:13:20Z");
  // The appending form writes the same text behind what the buffer holds.
  std::string line = "at ";
  AppendRFC3339Nano(line, t, Zone::kUTC);
  // No zone is set here: the zero time comes out in UTC even when the local zone is asked for.
  AppendRFC3339Nano(line, kZeroTime, Zone::kLocal);
  EXPECT_EQ(line, "at 2023-11-14T22:13:20.12Z0001-01-01T00:00:00Z");
}

TEST(TimeFmt, FormsInUTCAndLocalZones) {
  TimePoint winter = At(1'700'000'000'123'456'789);  // 2023-11-14T22:13:20.123456789Z, Tuesday
  TimePoint summer = At(1'690'000'000'000'001'000);  // 2023-07-22T04:26:40.000001Z, Saturday
  // The second must be rounded down, not towards zero: -1.5 s is second -2 plus 0.5 s, hence 58.5
  // and not 59.5.
  TimePoint before_epoch = At(-1'500'000'000);       // 1969-12-31T23:59:58.5Z
  EXPECT_EQ(FormatRFC1123(winter, Zone::kUTC), "Tue, 14 Nov 2023 22:13:20 UTC");
  // Digits below a microsecond are cut, not rounded: .123456789 would round to .123457.
  EXPECT_EQ(FormatStampMicro(winter, Zone::kUTC), "Nov 14 22:13:20.123456");
  EXPECT_EQ(FormatStampMicro(summer, Zone::kUTC), "Jul 22 04:26:40.000001");
  EXPECT_EQ(FormatRFC3339Nano(before_epoch, Zone::kUTC), "1969-12-31T23:59:58.5Z");
  // A one-digit day is padded with a space, so stamps keep one width.
  EXPECT_EQ(FormatStampMicro(At(0), Zone::kUTC), "Jan  1 00:00:00.000000");

  // The rule puts CET one hour east of UTC (POSIX writes east as minus) and CEST from the last
  // Sunday of March to the last Sunday of October.
  LocalZone zone(kBerlin);
  EXPECT_EQ(FormatRFC3339(winter), "2023-11-14T23:13:20+01:00");
  EXPECT_EQ(FormatRFC3339Nano(summer), "2023-07-22T06:26:40.000001+02:00");
  EXPECT_EQ(FormatRFC1123(winter), "Tue, 14 Nov 2023 23:13:20 CET");
  EXPECT_EQ(FormatRFC1123(summer), "Sat, 22 Jul 2023 06:26:40 CEST");
  EXPECT_EQ(FormatStampMicro(summer), "Jul 22 06:26:40.000001");
  {
    // A plus sign in a POSIX rule means west of UTC, so the offset is written -03:30 and 22:13:20
    // becomes 18:43:20.
    LocalZone west("XST+03:30");
    EXPECT_EQ(FormatRFC3339(winter), "2023-11-14T18:43:20-03:30");
  }
}

// The same second written again after the zone changed, and seconds in a row across a change of
// offset, each in its own zone.
TEST(TimeFmt, RepeatedSecondsFollowTheZoneAndItsRules) {
  TimePoint t = At(1'700'000'000'500'000'000);
  {
    LocalZone zone(kBerlin);
    EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T23:13:20.5+01:00");
    EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::milliseconds(1)), "2023-11-14T23:13:20.501+01:00");
  }
  {
    // The same instant as in the block above: a result remembered by its second alone would still
    // show +01:00 here.
    LocalZone west("XST+03:30");
    EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T18:43:20.5-03:30");
  }
  {
    // Only the offset differs from the zone before, not the abbreviation, so a zone's name is not
    // enough to tell that it changed.
    LocalZone same_name("XST+04");
    EXPECT_EQ(FormatRFC3339(t), "2023-11-14T18:13:20-04:00");
  }
  LocalZone zone(kBerlin);
  // 2023-10-29 01:00:00 UTC: summer time ends in Berlin, 03:00 CEST becomes 02:00 CET.
  const TimePoint change = At(1'698'541'200'000'000'000);
  // The local clock runs backwards across these two lines, from 02:59:59 to 02:00:00, while UTC
  // moves on by one second.
  EXPECT_EQ(FormatRFC3339(change - std::chrono::seconds(1)), "2023-10-29T02:59:59+02:00");
  EXPECT_EQ(FormatRFC3339(change), "2023-10-29T02:00:00+01:00");
  EXPECT_EQ(FormatRFC1123(change), "Sun, 29 Oct 2023 02:00:00 CET");
  // Asking for UTC right after the local form of the same second must not bring back the local
  // text.
  EXPECT_EQ(FormatRFC3339(change, Zone::kUTC), "2023-10-29T01:00:00Z");
}

TEST(TimeFmt, WritesTheZeroTimeInUTCInEveryForm) {
  for (Zone z : {Zone::kLocal, Zone::kUTC}) {
    // Berlin is set for both values of z, so a conversion to local time would show up as an hour
    // other than 00.
    LocalZone zone(kBerlin);
    EXPECT_EQ(FormatRFC3339(kZeroTime, z), kZeroTimeText);
    EXPECT_EQ(FormatRFC3339Nano(kZeroTime, z), "0001-01-01T00:00:00Z");
    EXPECT_EQ(FormatRFC1123(kZeroTime, z), "Mon, 01 Jan 0001 00:00:00 UTC");
    EXPECT_EQ(FormatStampMicro(kZeroTime, z), "Jan  1 00:00:00.000000");
  }
  EXPECT_TRUE(IsZero(kZeroTime));
  EXPECT_FALSE(IsZero(TimePoint{}));  // the epoch is a real time
}

TEST(TimeFmt, ParsesRFC3339Texts) {
  struct Case {
    std::string_view in;
    // The instant after the offset is taken off: 23:13:20+01:00 and 22:13:20Z give the same count.
    // A comma may stand for the point, and digits after the ninth are dropped.
    int64_t unix_nanos;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1'700'000'000'000'000'000},
      {"2023-11-14T22:13:20.12Z", 1'700'000'000'120'000'000},
      {"2023-11-14T22:13:20,5Z", 1'700'000'000'500'000'000},
      {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123'456'789},
      {"2023-11-14T22:13:20.1234567891234Z", 1'700'000'000'123'456'789},
      {"2023-11-14T23:13:20+01:00", 1'700'000'000'000'000'000},
      {"2023-11-14T18:43:20.000000001-03:30", 1'700'000'000'000'000'001},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:58.5Z", -1'500'000'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000'000'000},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
  };
  for (const auto& c : cases) {
    // Both parsers must accept the same texts, with or without a fraction.
    for (auto parse : {&ParseRFC3339, &ParseRFC3339Nano}) {
      auto t = parse(c.in);
      ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
      EXPECT_EQ(t->time_since_epoch().count(), c.unix_nanos) << c.in;
    }
  }
  // Year 1 lies far outside what 64-bit nanoseconds around 1970 can hold, yet this one instant is
  // accepted, while the year 1600 is refused as out of range below.
  auto zero = ParseRFC3339(kZeroTimeText);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(IsZero(*zero));
  // The zero time is known by its instant, not its spelling: 01:00 at +01:00 is midnight UTC.
  EXPECT_TRUE(IsZero(*ParseRFC3339Nano("0001-01-01T01:00:00+01:00")));

  // What is written reads back.
  TimePoint t = At(1'700'000'000'123'456'789);
  EXPECT_EQ(*ParseRFC3339Nano(FormatRFC3339Nano(t)), t);
}

TEST(TimeFmt, RefusesMalformedTextsWithClearErrors) {
  const std::string layout = "\"2006-01-02T15:04:05Z07:00\"";
  struct Case {
    // What follows the quoted input in the message. Shape errors quote the rest of the text where
    // parsing stopped and the layout element expected there; range and extra-text errors begin
    // with a colon and leave the layout out.
    std::string in, error;
  } cases[] = {
      {"", "as " + layout + ": cannot parse \"\" as \"2006\""},
      {"2023-11-14", "as " + layout + ": cannot parse \"\" as \"T\""},
      {"2023-11-14 22:13:20Z", "as " + layout + ": cannot parse \" 22:13:20Z\" as \"T\""},
      {"23-11-14T22:13:20Z", "as " + layout + ": cannot parse \"23-11-14T22:13:20Z\" as \"2006\""},
      {"2023-1-14T22:13:20Z", "as " + layout + ": cannot parse \"1-14T22:13:20Z\" as \"01\""},
      {"2023-11-14T22:13Z", "as " + layout + ": cannot parse \"Z\" as \":\""},
      {"2023-11-14T22:13:20", "as " + layout + ": cannot parse \"\" as \"Z07:00\""},
      {"2023-11-14T22:13:20+0100", "as " + layout + ": cannot parse \"+0100\" as \"Z07:00\""},
      {"2023-11-14T22:13:20.Z", "as " + layout + ": cannot parse \".Z\" as \"Z07:00\""},
      {"2023-11-14t22:13:20z", "as " + layout + ": cannot parse \"t22:13:20z\" as \"T\""},
      {"2023-13-14T22:13:20Z", ": month out of range"},
      {"2023-00-14T22:13:20Z", ": month out of range"},
      {"2023-02-29T22:13:20Z", ": day out of range"},
      {"2023-04-31T22:13:20Z", ": day out of range"},
      {"2023-11-00T22:13:20Z", ": day out of range"},
      {"2023-11-14T24:00:00Z", ": hour out of range"},
      {"2023-11-14T22:60:00Z", ": minute out of range"},
      {"2023-11-14T22:13:60Z", ": second out of range"},
      {"2023-11-14T22:13:20+24:00", ": time zone offset hour out of range"},
      {"2023-11-14T22:13:20+01:60", ": time zone offset minute out of range"},
      {"2023-11-14T22:13:20Zjunk", ": extra text: \"junk\""},
      {"2023-11-14T22:13:20+01:00 ", ": extra text: \" \""},
      {"9999-12-31T23:59:59Z", ": out of range"},
      {"1600-01-01T00:00:00Z", ": out of range"},
      {"0001-01-01T00:00:00.000000001Z", ": out of range"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    // The colon follows the closing quote directly, while "as" needs a space before it.
    std::string want = "parsing time \"" + c.in + "\"" + (c.error[0] == ':' ? "" : " ") + c.error;
    EXPECT_EQ(t.error().Text(), want) << c.in;
  }
  auto nano = ParseRFC3339Nano("x");
  ASSERT_FALSE(nano.has_value());
  EXPECT_EQ(nano.error().Text(),
            "parsing time \"x\" as \"2006-01-02T15:04:05.999999999Z07:00\": cannot parse \"x\" as "
            "\"2006\"");
}

}  // namespace
}  // namespace zelk::pkg::timefmt
