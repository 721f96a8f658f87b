/*
 * Checks SplitEOLList against a table of texts and the exact lists they must give, blanks and
 * carriage returns included.
 */
#include "zelk-nvutils/strings/strings.h"

#include <gtest/gtest.h>

namespace zelk::nvutils::strings {
namespace {

TEST(SplitEOLListTest, KeepsNonEmptyLinesAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The last case passes its length, 5, because a plain literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {}},
      {"\n\n\n", {}},
      {" a ", {" a "}},
      {"a\n\nb\n\n", {"a", "b"}},
      {"\na", {"a"}},
      {"a\r\nb", {"a\r", "b"}},
      {"web=/var/log/a.log\n\t/var/log/b.log \n", {"web=/var/log/a.log", "\t/var/log/b.log "}},
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitEOLList(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace zelk::nvutils::strings
