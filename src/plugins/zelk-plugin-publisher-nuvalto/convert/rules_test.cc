/*
 * Checks the text rules of the conversion with tables of cases: each row holds an input and the
 * expected result, and a loop runs them all and names the failing input. The two number readers
 * are tested side by side, so a text that one refuses, such as "08" or "1e3" for integers, shows
 * up as accepted by the other. The cleaning rules share one table, since they have the same
 * signature.
 */
#include "plugins/zelk-plugin-publisher-nuvalto/convert/rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelk::plugins::nuvalto::convert {
namespace {

TEST(ParseInteger, BasePrefixesSignsAndUnderscores) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The limits of int64 are tested from both sides: 9223372036854775807 is read and the next
  // integer gives none. A leading "0" counts as a base prefix, so "010" is 1*8+0 = 8, "0_7" may
  // have its underscore right after the prefix, and "08" is refused because 8 is no octal digit.
  const Case cases[] = {
      {"10", 10},
      {"-10", -10},
      {"+7", 7},
      {"0", 0},
      {"-0", 0},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      // Out of the int64 range: not an integer (the float reader comes next).
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0xffffffffffffffffff", std::nullopt},
      // Not of the form.
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0b2", std::nullopt},
      {"0xg", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x_", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
      {"abc", std::nullopt},
      {"١", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInteger(c.text), c.want) << c.text;
  }
}

TEST(ParseFloat, DecimalHexadecimalAndSpecialForms) {
  struct Case {
    std::string text;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Hexadecimal forms scale by a power of two: "0x1.8p1" is 1.5 * 2 = 3 and "0xAbp0" is 171 * 1.
  // An exponent too long for a 64-bit integer must still read as zero when it is negative.
  const Case cases[] = {
      {"1e3", 1000},
      {"1E3", 1000},
      {"2.5", 2.5},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e-3", 0.001},
      {"1e+3", 1000},
      {"08", 8},
      {"1_000.5", 1000.5},
      {"1.5_5", 1.55},
      {"1e1_0", 1e10},
      {"0x1p-2", 0.25},
      {"0X1P-2", 0.25},
      {"0x1.8p1", 3},
      {"0x.8p1", 1},
      {"-0x1p0", -1},
      {"0x_1p4", 16},
      {"0xAbp0", 171},
      {"9223372036854775808", 9223372036854775808.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", 4.9e-324},
      // Below the smallest float64: zero.
      {"1e-400", 0},
      {"0x1p-1100", 0},
      {"1e-99999999999999999999", 0},
      {"inf", inf},
      {"+inf", inf},
      {"-Inf", -inf},
      {"INFINITY", inf},
      {"-infinity", -inf},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.text);
    // The error text after << is evaluated only when the assertion fails, so error() is not called
    // on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // NaN is unequal to itself, so these texts cannot go in the table above, which compares with
  // EXPECT_EQ.
  for (std::string nan : {"nan", "NaN", "NAN"}) {
    auto got = ParseFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
  // The sign of an underflowed value is kept. EXPECT_EQ could not show this, because -0.0 equals
  // 0.0.
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
}

TEST(ParseFloat, RefusesOtherTextsAndValuesBeyondTheRange) {
  // An underscore needs a digit on both sides, so "1_e5" and "1e_3" fail although "1e1_0" is read.
  // A hexadecimal float needs its "p" exponent, and "nan" takes no sign while "inf" does.
  for (std::string bad :
       {"",      "abc",  ".",    "-",      "+",    "e3",   "1e",   "1e+",  "1e_3",
        "1.2.3", "0x",   "0x1",  "0x1.8",  "0xp1", "0x1p", "1p3",  "_1",   "1_",
        "1_.5",  "1._5", "1__0", "0x1_p4", "1_e5", "+nan", "-nan", "nanx", "infx",
        "infin", "in",   " 1",   "1 ",     "1,5",  "0b1",  "0o1",  "1e3x", "１"}) {
    auto got = ParseFloat(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), "parsing \"" + bad + "\": invalid syntax") << bad;
  }
  // The form of these texts is valid, so they must report the range and not the syntax. 0x1p1024
  // is the first power of two beyond the largest float64.
  for (std::string big : {"1e400", "-1e400", "0x1p1024", "1e99999999999999999999"}) {
    auto got = ParseFloat(big);
    ASSERT_FALSE(got.has_value()) << big;
    EXPECT_EQ(got.error().Text(), "parsing \"" + big + "\": value out of range");
  }
}

TEST(CleanRules, CharactersAndLengths) {
  struct Case {
    std::string (*rule)(std::string_view);
    std::string in;
    std::string want;
  };
  const std::string s70(70, 'n');
  const std::string s300(300, 'v');
  // Lengths count bytes of the input, before any replacement. 255 bytes pass whole, while 256
  // become 252 plus three dots, again 255; the dots survive because "." is an allowed character.
  const Case cases[] = {
      {CleanName, "cpu.usage:total_1-2", "cpu.usage:total_1-2"},
      {CleanName, "disk sda", "disk_sda"},
      {CleanName, "a/b\\c|d", "a_b_c_d"},
      // A whole UTF-8 sequence is one character; a byte that is not UTF-8 is one too.
      {CleanName, "caf\xc3\xa9", "caf_"},
      {CleanName, "\xe2\x82\xac!", "__"},
      {CleanName, "\xf0\x9f\x98\x80x", "_x"},
      {CleanName, "a\xff\xfe", "a__"},
      {CleanName, "\xe2\x82", "__"},
      {CleanName, "", ""},
      {CleanTagName, s70, s70.substr(0, 64)},
      {CleanTagName, std::string(64, 'k'), std::string(64, 'k')},
      {CleanTagName, "my tag/x", "my_tag_x"},
      // Cut at 64 bytes first: the first two bytes of a three-byte sequence stay, as two.
      {CleanTagName, std::string(62, 'k') + "\xe2\x82\xac", std::string(62, 'k') + "__"},
      {CleanTagValue, "a/b\\c d", "a/b\\c d"},
      {CleanTagValue, "a|b", "a_b"},
      {CleanTagValue, "\xc3\xa9t\xc3\xa9", "_t_"},
      {CleanTagValue, std::string(255, 'v'), std::string(255, 'v')},
      {CleanTagValue, s300, std::string(252, 'v') + "..."},
      {CleanTagValue, std::string(256, '|'), std::string(252, '_') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule(c.in), c.want) << c.in;
  }
  // The appending form must leave what the string already holds untouched, here the prefix
  // "host.".
  std::string out = "host.";
  AppendCleanName(out, "cpu 0");
  EXPECT_EQ(out, "host.cpu_0");
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::convert
