/*
 * Covers the order of versions, the reading of short and malformed texts, and the abort on a bad
 * fixed bound.
 */
#include "plugins/zelk-plugin-collector-oracledb/v5/version/version.h"

#include <gtest/gtest.h>

namespace zelk::plugins::oracledb::v5::version {
namespace {

TEST(OracleDbVersion, Compares) {
  struct Case {
    const char* a;
    const char* b;
    bool ge;
    bool le;
  };
  // Parts compare as numbers and not as text, so 10.2 is below 10.10. In 9.2.0.8.0 against
  // 9.9.9999.9999 the second part, 2 against 9, already settles it. Equal versions of different
  // length hold both ways, and a negative part is read like any other integer.
  const Case cases[] = {
      {"11.2.0.4.0", "11.1", true, false},
      {"11.2.0.4.0", "9.9.9999.9999", true, false},
      {"9.2.0.8.0", "9.9999.9999", false, true},
      {"9.2.0.8.0", "9.9.9999.9999", false, true},
      {"19.0.0.0.0", "10.0.0", true, false},
      {"11.1", "11.1.0.0.0", true, true},
      {"11.1.0.0.0", "11.1", true, true},
      {"10.2.0", "10.10", false, true},
      {"-1", "0", false, true},
  };
  for (const auto& c : cases) {
    const auto a = NewOracleDbMust(c.a);
    const auto b = NewOracleDbMust(c.b);
    EXPECT_EQ(a.GE(b), c.ge) << c.a << " GE " << c.b;
    EXPECT_EQ(a.LE(b), c.le) << c.a << " LE " << c.b;
  }
}

TEST(OracleDbVersion, Reads) {
  auto v = NewOracleDbVersion("19.3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, "19.3");
  EXPECT_EQ(v->versionFull(), (std::array<int64_t, 5>{19, 3, 0, 0, 0}));

  // The part count is checked before any part is read. An empty part between two dots gets as far
  // as the integer reader and fails there.
  const std::pair<const char*, const char*> bad[] = {
      {"1.2.3.4.5.6", "invalid version syntax: 1.2.3.4.5.6"},
      {"", "invalid version syntax: "},
      {"11.x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"11..1", "strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  for (const auto& [text, want] : bad) {
    auto r = NewOracleDb(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(OracleDbVersionDeathTest, MustStopsOnABadBound) {
  // The call runs in a child process, and its error output has to match the pattern.
  EXPECT_DEATH(NewOracleDbMust("9.x"), "invalid syntax");
}

}  // namespace
}  // namespace zelk::plugins::oracledb::v5::version
