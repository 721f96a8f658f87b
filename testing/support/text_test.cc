#include "testing/support/text.h"

#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace zelk::testing::support {
namespace {

TEST(ReplaceAllTest, ReplacesEachOccurrenceOnceLeftToRight) {
  struct Case {
    std::string text, from, to, want;
  };
  const Case cases[] = {
      // A replacement that holds what it replaces, as a port after 4514 in the examples does.
      {"port: 4514\n", "port: 4514", "port: 45141", "port: 45141\n"},
      {"a: 4514, b: 4514", "4514", "45149", "a: 45149, b: 45149"},
      {"/var/log/x.json /var/log/x.json", "/var/log/x.json", "/tmp/d/var/log/x.json",
       "/tmp/d/var/log/x.json /tmp/d/var/log/x.json"},
      // Occurrences in the text as given, not in what replacing made of it.
      {"aaaa", "aa", "a", "aa"},
      {"xax", "x", "", "a"},
      {"port: 4514", "port: 4514", "port: 4514", "port: 4514"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplaceAll(text, c.from, c.to);
    EXPECT_EQ(text, c.want) << c.text << ": " << c.from << " -> " << c.to;
  }
}

TEST(ReplaceAllTest, NothingToReplaceFailsTheTest) {
  EXPECT_FATAL_FAILURE(
      {
        std::string t = "port: 4514";
        ReplaceAll(t, "port: 514", "port: 1");
      },
      "the text has no port: 514");
  EXPECT_FATAL_FAILURE(
      {
        std::string t = "port: 4514";
        ReplaceAll(t, "", "x");
      },
      "nothing to replace");
}

TEST(SplitLinesTest, SplitsAtLineFeedsOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      // A carriage return stays with its line, as in what a client printed.
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.text), c.want) << c.text;
}

TEST(JsonLinesTest, KeepsTheLinesThatParseInOrder) {
  // A half-written last line, a blank one and plain text are passed over.
  const auto got = JsonLines("{\"a\":1}\n\nnot json\n[1,2]\n{\"b\":\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], nlohmann::json({{"a", 1}}));
  EXPECT_EQ(got[1], nlohmann::json({1, 2}));
  EXPECT_TRUE(JsonLines("").empty());
}

TEST(JsonRecordsTest, FlattensTheArrayLines) {
  const auto got = JsonRecords("[{\"n\":1},{\"n\":2}]\n{\"n\":0}\n[]\n[{\"n\":3}]\n[{\"n\":");
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].value("n", -1), i + 1);
}

}  // namespace
}  // namespace zelk::testing::support
