#include "pkg/duration/duration.h"

#include <gtest/gtest.h>

namespace zelk::pkg::duration {
namespace {

TEST(DurationFormat, Table) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {250'000'000, "250ms"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {5'400'000'000'000, "1h30m0s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.nanos), c.text) << c.nanos;
}

TEST(DurationParse, Valid) {
  struct Case {
    const char* text;
    int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1.5h", 5'400'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"300ms", 300'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1\xC2\xB5s", 1'000},
      {"1\xCE\xBCs", 1'000},
      {"1us", 1'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.nanos) << c.text;
  }
}

TEST(DurationParse, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zelk::pkg::duration
