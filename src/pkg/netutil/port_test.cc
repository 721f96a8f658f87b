/*
 * Pins down the two stages of port reading: the 1 to 65535 range with the error text of each
 * refusal, and the 64-bit limits of the number reader beneath it.
 */
#include "pkg/netutil/port.h"

#include <gtest/gtest.h>

namespace zelk::pkg::netutil {
namespace {

// Leading zeros are read as decimal, so "080" is 80. "-1" and "65536" parse as numbers and fail on
// the range, whereas "1 " and the twenty-digit text already fail in ParsePortNumber.
TEST(ParsePort, AcceptsOnlyPortsOneTo65535) {
  struct Case {
    const char* text;
    int want;  // 0: refused with `err`
    const char* err;
  } cases[] = {
      {"21414", 21414, ""},
      {"1", 1, ""},
      {"65535", 65535, ""},
      {"080", 80, ""},
      {"0", 0, R"(invalid port "0": must be between 1 and 65535)"},
      {"65536", 0, R"(invalid port "65536": must be between 1 and 65535)"},
      {"-1", 0, R"(invalid port "-1": must be between 1 and 65535)"},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"x1", 0, R"(strconv.ParseInt: parsing "x1": invalid syntax)"},
      {"1 ", 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"99999999999999999999", 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParsePort(c.text);
    if (c.want != 0) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err) << c.text;
    }
  }
}

TEST(ParsePortNumber, ReadsSignedSixtyFourBits) {
  EXPECT_EQ(ParsePortNumber("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParsePortNumber("+9223372036854775807").value(), INT64_MAX);
  // One above INT64_MAX; the same digits pass with a minus sign.
  EXPECT_FALSE(ParsePortNumber("9223372036854775808"));
  // A sign needs at least one digit after it.
  EXPECT_FALSE(ParsePortNumber("-"));
}

}  // namespace
}  // namespace zelk::pkg::netutil
