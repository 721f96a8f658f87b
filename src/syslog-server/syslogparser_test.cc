/*
 * Checks the cursor readers, the calendar conversions and the parts table against fixed inputs.
 * The reader tests run tables of cases and compare the value or the exact error text, and in
 * places the cursor too. The time tests go from calendar fields to seconds and back, which
 * exercises both directions together.
 */
#include "syslog-server/syslogparser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::syslog_server {
namespace {

TEST(ParsePriority, Cases) {
  struct Case {
    std::string in;
    int want;  // -1: error
    std::string error;
    // Compared for successful cases only; it is the index just after the closing bracket.
    size_t cursor;
  };
  const std::vector<Case> cases = {
      {"<34>Oct", 34, "", 4},
      {"<0>", 0, "", 3},
      {"<999>", 999, "", 5},
      {"", -1, "Priority field empty", 0},
      {"34>", -1, "No start char found for priority", 0},
      {"<1234>1 x", -1, "Priority field too long", 0},
      {"<>", -1, "Priority field too short", 0},
      {"<3a>", -1, "Non digit found in priority", 0},
      {"<34", -1, "No end char found for priority", 0},
      {"<", -1, "No end char found for priority", 0},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh cursor, since a successful read moves it.
    size_t cursor = 0;
    auto p = ParsePriority(c.in, &cursor, c.in.size());
    if (c.want < 0) {
      ASSERT_FALSE(p.has_value()) << c.in;
      EXPECT_EQ(p.error().Text(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Text();
    EXPECT_EQ(p->P, c.want);
    EXPECT_EQ(p->F.Value, c.want / 8);
    EXPECT_EQ(p->S.Value, c.want % 8);
    EXPECT_EQ(cursor, c.cursor) << c.in;
  }
  size_t cursor = 0;
  // This read leaves the cursor at 3, the end of the text. The next call reuses it and finds no
  // start bracket there.
  EXPECT_TRUE(ParsePriority("<1>", &cursor, 3)->P == 1);
  EXPECT_TRUE(ParsePriority("<1>", &cursor, 3).error().Is(ErrPriorityNoStart()));
}

TEST(ParseVersion, DigitOtherAndNone) {
  size_t cursor = 0;
  EXPECT_EQ(*ParseVersion("7", &cursor, 1), 7);
  EXPECT_EQ(cursor, 1u);
  cursor = 0;
  EXPECT_EQ(*ParseVersion("x", &cursor, 1), -1);
  EXPECT_EQ(cursor, 1u);
  // The cursor still stands at 1, past the only byte, so nothing is left to read.
  EXPECT_EQ(ParseVersion("x", &cursor, 1).error().Text(), "Can not find version");
}

TEST(Parse2Digits, Cases) {
  struct Case {
    std::string in;
    // The marker lies far from -1, which is itself one of the numbers written in the inputs.
    int want;  // -1000: error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"07", 7, ""},
      {"+5", 5, ""},
      {"23", 23, ""},
      {"24", -1000, "Invalid hour in timestamp"},
      {"-1", -1000, "Invalid hour in timestamp"},
      {"a1", -1000, "Invalid hour in timestamp"},
      {" 1", -1000, "Invalid hour in timestamp"},
      {"1", -1000, "End of log line"},
      {"", -1000, "End of log line"},
  };
  for (const auto& c : cases) {
    size_t cursor = 0;
    // The range is that of an hour, so "23" is the last number accepted and "-1" parses but falls
    // below the minimum.
    auto v = Parse2Digits(c.in, &cursor, c.in.size(), 0, 23, ErrHourInvalid());
    if (c.want == -1000) {
      ASSERT_FALSE(v.has_value()) << c.in;
      EXPECT_EQ(v.error().Text(), c.error) << c.in;
    } else {
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(*v, c.want);
      EXPECT_EQ(cursor, 2u);
    }
  }
}

TEST(Timestamp, RollsOverAndRoundTrips) {
  // 31 February becomes 3 March, or 2 March in a leap year.
  auto t = ToCivil(MakeTimestamp(2023, 2, 31, 0, 0, 0, 0, 0));
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 3);
  t = ToCivil(MakeTimestamp(2024, 2, 31, 0, 0, 0, 0, 0));
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 2);

  // A fixed offset keeps the wall clock and moves the instant.
  const Timestamp plus2 = MakeTimestamp(2003, 10, 11, 22, 14, 15, 0, 7200);
  // 22:14:15 at two hours east is the same instant as 20:14:15 UTC.
  EXPECT_EQ(plus2.seconds, MakeTimestamp(2003, 10, 11, 20, 14, 15, 0, 0).seconds);
  t = ToCivil(plus2);
  EXPECT_EQ(t.hour, 22);
  EXPECT_EQ(t.offset, 7200);

  EXPECT_EQ(MakeTimestamp(1970, 1, 1, 0, 0, 0, 0, 0).seconds, 0);
  EXPECT_TRUE(MakeTimestamp(1, 1, 1, 0, 0, 0, 0, 0).IsZero());
  // A negative year checks that the 400-year blocks round down and not toward zero.
  t = ToCivil(MakeTimestamp(-44, 3, 15, 12, 0, 0, 0, 0));
  EXPECT_EQ(t.year, -44);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 15);
  t = ToCivil(MakeTimestamp(9999, 12, 31, 23, 59, 59, 0, 0));
  EXPECT_EQ(t.year, 9999);
  EXPECT_EQ(t.second, 59);
  EXPECT_TRUE(Timestamp{}.IsZero());
}

TEST(LogParts, SortedTableOfParts) {
  // The keys are given out of order, so "priority" has to be inserted before "tag" and not
  // appended.
  LogParts parts{{"tag", std::string("su")}, {"priority", int64_t{34}}};
  parts["client"] = std::string("192.0.2.10:39001");
  // Replaces the 34 from the constructor; the size check further down would show a duplicate.
  parts["priority"] = int64_t{13};
  std::vector<std::string> keys;
  for (const auto& [k, v] : parts) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "priority", "tag"}));
  EXPECT_EQ(std::get<int64_t>(parts.at("priority")), 13);
  ASSERT_NE(parts.Find("client"), nullptr);
  EXPECT_EQ(std::get<std::string>(*parts.Find("client")), "192.0.2.10:39001");
  EXPECT_EQ(parts.Find("hostname"), nullptr);
  EXPECT_THROW((void)parts.at("hostname"), std::out_of_range);
  EXPECT_TRUE(parts.Erase("tag"));
  // The second erase finds nothing and reports that.
  EXPECT_FALSE(parts.Erase("tag"));
  EXPECT_EQ(parts.size(), 2u);
  // Insertion order does not matter for equality, as both tables end up sorted by key.
  EXPECT_EQ(parts,
            (LogParts{{"priority", int64_t{13}}, {"client", std::string("192.0.2.10:39001")}}));
}

}  // namespace
}  // namespace zelk::syslog_server
