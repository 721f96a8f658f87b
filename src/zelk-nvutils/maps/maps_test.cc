/*
 * Pins down the rendering of text tables, the markers FormatPair leaves for formats that do not
 * fit, and the cleaning pattern. Each is checked on literal results.
 */
#include "zelk-nvutils/maps/maps.h"

#include <re2/re2.h>

#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

namespace zelk::nvutils::maps {
namespace {

TEST(NvMaps, ToStringSortsWhateverTheTableOrder) {
  std::unordered_map<std::string, std::string> table = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(ToString(table, "%s=%s", ","), "a=1,b=2");
  std::map<std::string, std::string> ordered = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(ToString(ordered, "%s=%s", ","), "a=1,b=2");
  EXPECT_EQ(ToString(ordered, "%s:%s", ""), "a:1b:2");
  EXPECT_EQ(ToSlice(ordered, "%v=%s"), (std::vector<std::string>{"a=1", "b=2"}));
  // Sorting is over the formatted texts, not the keys.
  std::map<std::string, std::string> by_value = {{"a", "z"}, {"b", "y"}};
  // "%.0s" uses up the key but inserts nothing, leaving "z" and "y" to be sorted as "y,z".
  EXPECT_EQ(ToString(by_value, "%.0s%s", ","), "y,z");
  // Byte order puts "A" (0x41) before "a" (0x61).
  EXPECT_EQ(
      ToSlice(std::map<std::string, std::string>{{"z", "1"}, {"A", "2"}, {"a", "3"}}, "%s=%s"),
      (std::vector<std::string>{"A=2", "a=3", "z=1"}));
  EXPECT_EQ(ToString(std::map<std::string, std::string>{}, "%s=%s", ","), "");
}

TEST(NvMaps, FormatPairFollowsTheTwoTextFormats) {
  struct Case {
    std::string_view format, want;
  } cases[] = {
      {"%s=%s", "key=val"},
      {"%v: %v", "key: val"},
      {"%q=%q", "\"key\"=\"val\""},
      {"[%5s|%-5s]", "[  key|val  ]"},
      {"%.2s=%s", "ke=val"},
      {"%x/%X", "6b6579/76616C"},
      {"100%% %s=%s", "100% key=val"},
      {"%s", "key%!(EXTRA string=val)"},
      {"plain", "plain%!(EXTRA string=key, string=val)"},
      {"%s=%s=%s", "key=val=%!s(MISSING)"},
      {"%d=%s", "%!d(string=key)=val"},
      {"%s=%s%", "key=val%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPair(c.format, "key", "val"), c.want) << c.format;
  // "é" is one rune, so width 4 adds three spaces; precision 1 keeps the three bytes of "日".
  EXPECT_EQ(FormatPair("%-4s|%.1s", "é", "日本"), "é   |日");
}

TEST(NvMaps, CleanPatternMatchesRunsOfForeignCharacters) {
  const re2::RE2& re = CleanPattern();
  ASSERT_TRUE(re.ok()) << re.error();
  // Equal addresses show that both calls return the same compiled object.
  EXPECT_EQ(&re, &CleanPattern());
  std::string name = "cpu usage (%)/core#1\\a_b-c:d;e+f=g.h,i";
  // A whole run becomes one replacement: " (%)" turns into a single "_", and the "/" after it
  // stays.
  RE2::GlobalReplace(&name, re, "_");
  EXPECT_EQ(name, "cpu_usage_/core_1\\a_b-c:d;e+f=g.h,i");
  std::string unicode = "température°C";
  RE2::GlobalReplace(&unicode, re, "");
  // Letters outside ASCII are not kept, so "é" goes as well as "°".
  EXPECT_EQ(unicode, "tempratureC");
}

}  // namespace
}  // namespace zelk::nvutils::maps
