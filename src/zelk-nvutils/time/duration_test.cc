/*
 * Tests Duration from its readers to its arithmetic, mostly through tables of inputs and expected
 * results. The reading tests compare the formatted text, so they exercise String along with the
 * Unmarshal methods. The refusal tests check the exact error text and, for JSON, what the value
 * holds after a failure. The arithmetic tests concentrate on signs, exact halves and both ends of
 * the int64_t range.
 */
#include "zelk-nvutils/time/duration.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::nvutils::time {
namespace {

using nlohmann::json;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(NvDuration, ReadsAndWritesJSON) {
  // Numbers are seconds: 1.0000000015 is 1000000001.5 nanoseconds and loses the half, and
  // 9223372036 is the largest whole number of seconds that fits.
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {R"("90s")", "1m30s"},
      {"90", "1m30s"},
      {"0.25", "250ms"},
      {R"("1h30m")", "1h30m0s"},
      {"-1.5", "-1.5s"},
      {"0", "0s"},
      {R"("0")", "0s"},
      {"1e-9", "1ns"},
      {"1.0000000015", "1.000000001s"},
      {"9223372036", "2562047h47m16s"},
  };
  for (const auto& c : cases) {
    // Starting from a value other than zero shows that the "0s" cases really store 0.
    Duration d(12345);
    auto r = d.UnmarshalJSON(json::parse(c.in));
    // The error is read only when the check has failed, which is when the result holds one.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(d.String(), c.text) << c.in;
    EXPECT_EQ(d.MarshalJSON(), json(c.text)) << c.in;
    EXPECT_EQ(d.MarshalJSON().dump(), "\"" + c.text + "\"");
  }
}

TEST(NvDuration, RefusesOtherJSONValues) {
  // 1e10 seconds would be 1e19 nanoseconds, above the limit of about 9.22e18, so it fails like a
  // value of the wrong type.
  for (const char* in : {"true", "null", "[1]", R"({"s":1})", "1e10", "-1e300"}) {
    Duration d(7);
    auto r = d.UnmarshalJSON(json::parse(in));
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Text(), "invalid duration") << in;
    EXPECT_EQ(d.count(), 7) << in;  // left as it was
  }
  // A bad duration text zeroes the value and gives the reader's error.
  Duration d(7);
  // json(...) builds a string value directly, whereas json::parse would expect JSON source.
  auto r = d.UnmarshalJSON(json("ten seconds"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "time: invalid duration \"ten seconds\"");
  EXPECT_EQ(d.count(), 0);
  // A number inside a string is a duration text and needs a unit, although the bare number 10
  // would mean ten seconds. The text "0" is accepted without one.
  r = d.UnmarshalJSON(json("10"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "time: missing unit in duration \"10\"");
}

TEST(NvDuration, ReadsYAMLScalarsByTag) {
  // The tag selects the reader, so the same digits can mean seconds under "!!int" and fail under
  // "!!str".
  struct Case {
    std::string_view tag, value, text;
  } cases[] = {
      {"!!int", "5", "5s"},          {"!!int", "-2", "-2s"},     {"!!int", "+3", "3s"},
      {"!!float", "2.5", "2.5s"},    {"!!float", ".5", "500ms"}, {"!!float", "1e2", "1m40s"},
      {"!!float", "-0.001", "-1ms"}, {"!!str", "10m", "10m0s"},  {"!!str", "1.5µs", "1.5µs"},
      {"!!int", "0", "0s"},
  };
  for (const auto& c : cases) {
    Duration d;
    auto r = d.UnmarshalYAML(c.tag, c.value);
    ASSERT_TRUE(r.has_value()) << c.tag << " " << c.value << ": " << r.error().Text();
    EXPECT_EQ(d.String(), c.text) << c.tag << " " << c.value;
  }
  EXPECT_EQ(Duration(10 * Second.count()).MarshalYAML(), "10s");
}

TEST(NvDuration, RefusesBadYAMLScalars) {
  // Number failures come from two stages. "1e400" already fails in the parser, while "1e10" and
  // "nan" parse and are refused when scaled to nanoseconds; both kinds carry the "can't convert"
  // prefix. Errors of "!!str" come without it.
  struct Case {
    std::string_view tag, value, error;
  } cases[] = {
      {"!!seq", "", "invalid duration"},
      {"!!map", "", "invalid duration"},
      {"!!null", "~", "invalid duration"},
      {"!!bool", "true", "invalid duration"},
      {"!!int", "0x10",
       "can't convert from type !!int: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"!!int", "1_000",
       "can't convert from type !!int: strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"!!int", "+-1",
       "can't convert from type !!int: strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {"!!int", "",
       "can't convert from type !!int: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"!!int", "99999999999999999999",
       "can't convert from type !!int: strconv.ParseInt: parsing \"99999999999999999999\": value "
       "out of range"},
      {"!!int", "9223372037",
       "can't convert from type !!int: 9223372037 seconds is out of the duration range"},
      {"!!float", ".inf",
       "can't convert from type !!float: strconv.ParseFloat: parsing \".inf\": invalid syntax"},
      {"!!float", "1e400",
       "can't convert from type !!float: strconv.ParseFloat: parsing \"1e400\": value out of "
       "range"},
      {"!!float", "1e10",
       "can't convert from type !!float: 1e10 seconds is out of the duration range"},
      {"!!float", "nan",
       "can't convert from type !!float: nan seconds is out of the duration range"},
      {"!!str", "5", "time: missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    Duration d;
    auto r = d.UnmarshalYAML(c.tag, c.value);
    ASSERT_FALSE(r.has_value()) << c.tag << " " << c.value;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The reader's error stays attached.
  Duration d;
  // The outer message names the tag; the cause must still be the parser's error alone.
  auto r = d.UnmarshalYAML("!!int", "x");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
}

TEST(NvDuration, ViewsAndArithmetic) {
  // In nanoseconds this is 5'430'000'000'500, so the whole-unit views below drop the last 500 or
  // keep it according to their unit.
  Duration d(90 * Minute.count() + 30 * Second.count() + 500);  // 1h30m30.0000005s
  // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place, as these fractions have
  // no exact binary form.
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5083333334722222);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90.500000008333333);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5430.0000005);
  EXPECT_EQ(d.Milliseconds(), 5'430'000);
  EXPECT_EQ(d.Microseconds(), 5'430'000'000);
  EXPECT_EQ(d.Nanoseconds(), 5'430'000'000'500);
  EXPECT_EQ(Duration(-1'999'999).Milliseconds(), -1);  // toward zero
  EXPECT_EQ(Duration(-1'999).Microseconds(), -1);
  EXPECT_DOUBLE_EQ(Duration(kMax).Seconds(), 9223372036.854775807);

  EXPECT_EQ(Duration(-5).Abs().count(), 5);
  EXPECT_EQ(Duration(5).Abs().count(), 5);
  EXPECT_EQ(Duration(kMin).Abs().count(), kMax);
  // Reaches kMax by plain negation, whereas kMin in the check above needs the saturating branch.
  EXPECT_EQ(Duration(kMin + 1).Abs().count(), kMax);
}

TEST(NvDuration, RoundsAndTruncates) {
  // For kMax and 2 the remainder is 1, exactly half, and the step up by 1 overflows, so Round
  // gives kMax. For kMax - 2 and 1'000'000'000 the remainder is 854'775'805, more than half, and
  // the step up overflows too. Truncate moves toward zero and so needs no saturation.
  struct Case {
    int64_t d, m, round, truncate;
  } cases[] = {
      {1'500, 1'000, 2'000, 1'000},  // half rounds away from zero
      {-1'500, 1'000, -2'000, -1'000},
      {1'499, 1'000, 1'000, 1'000},
      {-1'499, 1'000, -1'000, -1'000},
      {2'500, 1'000, 3'000, 2'000},
      {7, 0, 7, 7},  // a multiple of 0 or less changes nothing
      {7, -3, 7, 7},
      {7, 1, 7, 7},
      {0, 5, 0, 0},
      {kMax, 2, kMax, kMax - 1},  // saturates upward
      {kMin, 3, kMin, kMin + 2},  // saturates downward
      {kMax - 2, 1'000'000'000, kMax, kMax - kMax % 1'000'000'000},
      {kMin + 2, 1'000'000'000, kMin, kMin - kMin % 1'000'000'000},
      {kMax, kMax, kMax, kMax},
      {5, kMax, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.d).Round(Duration(c.m)).count(), c.round) << c.d << " " << c.m;
    EXPECT_EQ(Duration(c.d).Truncate(Duration(c.m)).count(), c.truncate) << c.d << " " << c.m;
  }
  // This is 1h15m30.918273645s: 0.918 of a second rounds up to 31s, but 15m30s is under half an
  // hour and rounds down.
  Duration d(1 * Hour.count() + 15 * Minute.count() + 30 * Second.count() + 918'273'645);
  EXPECT_EQ(d.Round(Second).String(), "1h15m31s");
  EXPECT_EQ(d.Truncate(Minute).String(), "1h15m0s");
  EXPECT_EQ(d.Round(Hour).String(), "1h0m0s");
  EXPECT_EQ(d.Round(Millisecond).String(), "1h15m30.918s");
}

}  // namespace
}  // namespace zelk::nvutils::time
