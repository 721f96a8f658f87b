/*
 * Checks zone lookups against known UTC instants by loading zones from the system database,
 * reading POSIX rules and feeding in file contents directly. Expected instants are built with
 * Unix(), and MustLoad() gives a usable zone even when loading fails. The tests need a zone
 * database on the machine, and two of them name /usr/share/zoneinfo outright.
 */
#include "pkg/cron/zone.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/cron/civil.h"
#include "pkg/fileutils/fileutils.h"

namespace zelk::pkg::cron {
namespace {

int64_t Unix(int64_t y, int m, int d, int h = 0, int mi = 0, int s = 0) {
  return civil::DaysFromDate(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}

Location MustLoad(std::string_view name) {
  auto loc = Location::Load(name);
  // EXPECT rather than ASSERT, since ASSERT can only return from a void function; after a failure
  // the test goes on with UTC.
  EXPECT_TRUE(loc.has_value()) << (loc ? "" : loc.error().Text());
  return loc.value_or(Location::UTC());
}

TEST(Zone, BerlinOffsetsAroundTheChangesOf2024) {
  Location berlin = MustLoad("Europe/Berlin");
  EXPECT_EQ(berlin.Name(), "Europe/Berlin");
  // The change is at 02:00 standard time, which is 01:00 UTC, so one second earlier still has the
  // old offset.
  EXPECT_EQ(berlin.OffsetAt(Unix(2024, 3, 31, 0, 59, 59)), 3600);
  EXPECT_EQ(berlin.OffsetAt(Unix(2024, 3, 31, 1)), 7200);
  EXPECT_EQ(berlin.OffsetAt(Unix(2024, 10, 27, 0, 59, 59)), 7200);
  EXPECT_EQ(berlin.OffsetAt(Unix(2024, 10, 27, 1)), 3600);

  Location::Span s = berlin.SpanAt(Unix(2024, 6, 1));
  EXPECT_EQ(s.start, Unix(2024, 3, 31, 1));
  EXPECT_EQ(s.end, Unix(2024, 10, 27, 1));
  EXPECT_EQ(s.offset, 7200);
  EXPECT_EQ(s.prev_offset, 3600);
}

// The zone file lists changes only up to some year; its footer rule must carry on after it.
TEST(Zone, FileAndItsRuleAgreeUpToTheEndOfTimePoints) {
  struct Case {
    const char* name;
    const char* rule;
    int64_t from_year;
  };
  for (const Case& c : {Case{"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", 1997},
                        Case{"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3", 2009},
                        Case{"America/New_York", "EST5EDT,M3.2.0,M11.1.0", 2008}}) {
    SCOPED_TRACE(c.name);
    Location file = MustLoad(c.name);
    auto rule = Location::FromPosixRule(c.rule);
    ASSERT_TRUE(rule.has_value());
    // A step of 18017 seconds does not divide a day, so samples drift across the hours; comparing
    // span ends also checks the exact change instants between samples.
    for (int64_t t = Unix(c.from_year, 1, 1); t < Unix(2262, 1, 1); t += 5 * 3600 + 17) {
      Location::Span a = file.SpanAt(t), b = rule->SpanAt(t);
      ASSERT_EQ(a.offset, b.offset) << t;
      ASSERT_EQ(a.end, b.end) << t;
    }
  }
}

TEST(Zone, SouthernRuleStartsTheYearInSummerTime) {
  auto sydney = Location::FromPosixRule("AEST-10AEDT,M10.1.0,M4.1.0/3");
  ASSERT_TRUE(sydney.has_value());
  // January precedes that year's first change in April, so its offset comes from October of the
  // year before.
  EXPECT_EQ(sydney->OffsetAt(Unix(2030, 1, 15)), 11 * 3600);
  EXPECT_EQ(sydney->OffsetAt(Unix(2030, 7, 15)), 10 * 3600);
  // Before the first change the rule knows of, the southern summer is still in force.
  EXPECT_EQ(sydney->OffsetAt(Unix(1677, 1, 15)), 11 * 3600);
}

TEST(Zone, PosixRules) {
  struct Case {
    const char* rule;
    int64_t at;
    int32_t offset;
  };
  for (const Case& c : {
           Case{"UTC0", Unix(2024, 7, 1), 0},
           Case{"<+0330>-3:30", Unix(2024, 7, 1), 3 * 3600 + 1800},
           Case{"<-03>3", Unix(2024, 7, 1), -3 * 3600},
           // A DST name without rules keeps to the United States' rules.
           Case{"EST5EDT", Unix(2024, 7, 1), -4 * 3600},
           Case{"EST5EDT", Unix(2024, 1, 1), -5 * 3600},
           // Julian day 60 is March 1 in leap years too.
           Case{"XST-1XDT,J60/0,J300/0", Unix(2024, 2, 29, 12), 3600},
           Case{"XST-1XDT,J60/0,J300/0", Unix(2024, 3, 1, 12), 7200},
           // Zero-based day 59 is February 29 in a leap year.
           Case{"XST-1XDT,59/0,300/0", Unix(2024, 2, 29, 12), 7200},
       }) {
    SCOPED_TRACE(c.rule);
    auto loc = Location::FromPosixRule(c.rule);
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(loc->OffsetAt(c.at), c.offset);
  }
  // In order: no name, a name too short, no offset, month 13, no end date, trailing text, an
  // unclosed '<'.
  for (const char* bad : {"", "X1", "CET", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0",
                          "CET-1CEST,M3.5.0,M10.5.0/3junk", "<AB-1"}) {
    auto loc = Location::FromPosixRule(bad);
    ASSERT_FALSE(loc.has_value()) << bad;
    EXPECT_EQ(loc.error().Text(), std::string("invalid time zone rule \"") + bad + "\"");
  }
}

TEST(Zone, NamesStayInsideTheDatabase) {
  // The first five are refused by their form before a file is looked for; "Nowhere/Zone" is well
  // formed and fails because there is no such file. The error text is the same.
  for (const char* name : {"../../etc/passwd", "/etc/localtime", "", "Europe//Berlin",
                           "Europe/./Berlin", "Nowhere/Zone"}) {
    auto loc = Location::Load(name);
    ASSERT_FALSE(loc.has_value()) << name;
    EXPECT_EQ(loc.error().Text(), std::string("unknown time zone ") + name);
  }
  EXPECT_EQ(MustLoad("UTC").OffsetAt(Unix(2024, 7, 1)), 0);
}

TEST(Zone, TZValuesAsTheCLibraryReadsThem) {
  int64_t summer = Unix(2024, 7, 1);
  EXPECT_EQ(Location::FromTZ("").OffsetAt(summer), 0);
  EXPECT_EQ(Location::FromTZ("Europe/Berlin").OffsetAt(summer), 7200);
  EXPECT_EQ(Location::FromTZ(":Europe/Berlin").OffsetAt(summer), 7200);
  EXPECT_EQ(Location::FromTZ("/usr/share/zoneinfo/Europe/Berlin").OffsetAt(summer), 7200);
  EXPECT_EQ(Location::FromTZ("CET-1CEST,M3.5.0,M10.5.0/3").OffsetAt(summer), 7200);
  // Spaces pass the name check, so this is looked up as a file, then tried as a rule: "not" reads
  // as a name, but no offset follows, which leaves UTC.
  EXPECT_EQ(Location::FromTZ("not a zone!").OffsetAt(summer), 0);
  EXPECT_EQ(Location::FromTZ("../../etc/passwd").OffsetAt(summer), 0);
}

// Every cut of a real zone file is refused or read, never read past its end.
TEST(Zone, TruncatedFilesAreRefused) {
  auto data = fileutils::ReadFile("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(Location::FromTZif("x", *data).has_value());
  for (size_t n = 0; n < data->size(); ++n) {
    auto loc = Location::FromTZif("x", std::string_view(*data).substr(0, n));
    // A cut after the 64-bit block may still be read, as the footer is optional, so only the text
    // of a refusal is checked.
    if (!loc) {
      EXPECT_EQ(loc.error().Text(), "invalid time zone file for x");
    }
  }
  // The magic matches, but 35 bytes are fewer than the 44 of a header.
  EXPECT_FALSE(Location::FromTZif("x", "TZif2 not really a zone file at all").has_value());
}

}  // namespace
}  // namespace zelk::pkg::cron
