#include "testing/support/text.h"

#include <string>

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

}  // namespace
}  // namespace zelk::testing::support
