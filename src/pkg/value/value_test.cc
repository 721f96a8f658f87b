/*
 * Pins the exact texts of the printer and of FormatFloat. Most checks are tables of inputs and
 * expected texts, chosen around the places where the form changes. Both 32-bit and 64-bit floats
 * appear, because their shortest texts differ for the same number.
 */
#include "pkg/value/value.h"

#include <gtest/gtest.h>

namespace zelk::pkg::value {
namespace {

TEST(ValuePrint, Scalars) {
  // 123456 and 1e6, and likewise 0.0001 and 1e-5, lie on either side of the limits where floats
  // change to an exponent.
  struct Case {
    Value v;
    const char* plain;
  } cases[] = {
      {Value(), "<nil>"},
      {true, "true"},
      {int64_t{-3}, "-3"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {1.5, "1.5"},
      {2.0, "2"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1e21, "1e+21"},
      // A 32-bit float prints the shortest text that reads back as the same 32-bit float.
      {1.1f, "1.1"},
      {0.1f, "0.1"},
      {-2.5e-5f, "-2.5e-05"},
      {16777216.0f, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {"text", "text"},
      {Error("boom"), "boom"},
      {std::chrono::nanoseconds(90'000'000'000), "1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprint(c.v), c.plain);
}

TEST(ValuePrint, Containers) {
  Map m{{"version", 2}, {"name", "cpu"}};
  EXPECT_EQ(Sprint(m), "map[name:cpu version:2]");
  EXPECT_EQ(Sprint(Map{}), "map[]");
  EXPECT_EQ(Sprint(List{1, "a", 2.5}), "[1 a 2.5]");
  // Compared as texts, "10" would come before "2"; integer keys are ordered by value.
  Map ints{{10, "x"}, {2, "y"}};
  EXPECT_EQ(Sprint(ints), "map[2:y 10:x]");
  Record r{"plugin.Key", {{"Name", "cpu"}, {"Version", 2}}};
  EXPECT_EQ(Sprint(r), "{cpu 2}");
  EXPECT_EQ(SprintPlus(r), "{Name:cpu Version:2}");
  Record p{"plugin.Key", {{"Name", "cpu"}}, true};
  EXPECT_EQ(SprintPlus(p), "&{Name:cpu}");
  // The mode passes down through the map, so the record inside it prints its field names too.
  EXPECT_EQ(SprintPlus(Map{{"k", r}}), "map[k:{Name:cpu Version:2}]");
}

TEST(ValuePrint, QuoteAndHex) {
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Quote("\xC2\xB5s"), "\"\xC2\xB5s\"");
  // The byte ff starts no UTF-8 sequence and is escaped, while the two bytes above form a
  // printable rune and are copied.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Hex("\x01\xab"), "01ab");
  EXPECT_EQ(SprintSharp(Value("x")), "\"x\"");
}

TEST(ValuePrint, Operands) {
  EXPECT_EQ(SprintOperands({"a", "b", 1, 2, "c"}), "ab1 2c");
  EXPECT_EQ(SprintlnOperands({"a", "b", 1}), "a b 1");
}

TEST(FormatFloatTest, Table) {
  struct Case {
    double f;
    char fmt;
    int prec;
    const char* out;
  } cases[] = {
      {1.5, 'f', 6, "1.500000"},
      {1.0, 'e', -1, "1e+00"},
      {123456789.0, 'g', -1, "1.23456789e+08"},
      {0.000012, 'g', -1, "1.2e-05"},
      {-0.5, 'g', -1, "-0.5"},
      {0.0, 'g', -1, "0"},
      {100.0, 'f', -1, "100"},
      {3.14159, 'g', 3, "3.14"},
      {3.14159, 'e', 2, "3.14e+00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.out) << c.f;

  // With 32 bits the value is the 32-bit float it holds; only the shortest forms differ.
  struct Case32 {
    float f;
    char fmt;
    int prec;
    const char* out;
  } cases32[] = {
      {1.1f, 'g', -1, "1.1"},         {1.1f, 'e', -1, "1.1e+00"}, {1.1f, 'f', -1, "1.1"},
      {1.1f, 'g', 10, "1.100000024"}, {0.3f, 'f', 3, "0.300"},
  };
  for (const auto& c : cases32) {
    // The float is widened to double in the call, so the 32 is what asks for the shorter digits.
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, 32), c.out) << c.f << " " << c.fmt;
  }
  // With the default of 64 bits the digits are those of the widened double.
  EXPECT_EQ(FormatFloat(1.1f, 'g', -1), "1.100000023841858");
}

}  // namespace
}  // namespace zelk::pkg::value
