/*
 * Checks case mapping on whole texts and single code points while the process runs in the "C"
 * locale.
 */
#include "pkg/stringutils/unicode_case.h"

#include <clocale>

#include <gtest/gtest.h>

namespace zelk::pkg::stringutils {
namespace {

TEST(UnicodeCaseTest, MapsBeyondAsciiWhateverTheProcessLocale) {
  // The process stays in the "C" locale, where towlower would leave Ä alone.
  std::setlocale(LC_ALL, "C");
  struct Case {
    std::string_view in, lower, upper;
  };
  // Each code point maps alone, so a word-final capital sigma becomes σ, not ς, and ß has no upper
  // case.
  for (const Case& c : {
           Case{"", "", ""},
           Case{"ÄB", "äb", "ÄB"},
           Case{"Straße", "straße", "STRAßE"},
           Case{"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},
           Case{"Ǆ", "ǆ", "Ǆ"},
           Case{"a\xff"
                "B",
                "a\xEF\xBF\xBD"
                "b",
                "A\xEF\xBF\xBD"
                "B"},
           Case{"𐐀x", "𐐨x", "𐐀X"},
       }) {
    EXPECT_EQ(ToLowerUnicode(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperUnicode(c.in), c.upper) << c.in;
  }
  // These cross encoding lengths: U+0130 falls to a one-byte ASCII letter, and U+00FF rises to
  // U+0178.
  EXPECT_EQ(ToLowerRune(U'İ'), U'i');
  EXPECT_EQ(ToUpperRune(U'ÿ'), U'Ÿ');
}

}  // namespace
}  // namespace zelk::pkg::stringutils
