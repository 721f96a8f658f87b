/*
 * Checks size parsing and formatting with tables of texts and values, then runs the two functions
 * back to back. The error rows compare the whole message, so a change of wording or of the quoted
 * part fails here.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/units.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::plugins::docker::collector::statistics::fs {
namespace {

TEST(DockerSizeTextTest, ReadsBinaryUnitsInAnyCase) {
  struct Case {
    std::string text;
    double bytes;
  } cases[] = {
      {"2MB", 2097152},
      {"2048kB", 2097152},
      {"2097152", 2097152},
      {"2mib", 2097152},
      {"2M", 2097152},
      {"1GB", 1073741824},
      {"1.5k", 1536},
      {"10b", 10},
      {"10B", 10},
      {"1TiB", 1099511627776.0},
      {"1p", 1125899906842624.0},
      {"0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSize(c.text);
    // Stops the test at the first refused text, because the next check reads the value.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_DOUBLE_EQ(*got, c.bytes);
  }
}

// The suffix rows show where the number ends and that the message quotes the text in its own case:
// "2xB" reports "xB", though matching is done in lower case. A space counts as suffix, so "2 MB"
// is refused.
TEST(DockerSizeTextTest, RefusesWhatIsNoSize) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"procs", "invalid size: 'procs'"}, {"", "invalid size: ''"},
      {".5k", "invalid size: '.5k'"},     {"2xB", "invalid suffix: 'xB'"},
      {"2kBB", "invalid suffix: 'kBB'"},  {"2.k", "invalid suffix: '.k'"},
      {"2 MB", "invalid suffix: ' MB'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSize(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// The rows sit around the edges of the division: 1023 stays in bytes, 1536 becomes 1.5, and 2048
// PB has no larger unit to move to.
TEST(DockerSizeTextTest, WritesTheLargestWholeUnit) {
  struct Case {
    double bytes;
    std::string text;
  } cases[] = {
      {2097152, "2MB"}, {1073741824, "1GB"}, {512, "512B"}, {1536, "1.5kB"},
      {1023, "1023B"},  {65536, "64kB"},     {0, "0B"},     {2048.0 * 1125899906842624.0, "2048PB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
  }
  // Every spelling of one size comes out as one text.
  for (std::string_view text : {"2MB", "2048kB", "2097152"}) {
    EXPECT_EQ(FormatSize(*ParseSize(text)), "2MB");
  }
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::statistics::fs
