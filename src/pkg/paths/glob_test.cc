#include "pkg/paths/glob.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zelk::pkg::paths {
namespace {

TEST(PathsGlob, MatchesShellStylePatterns) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  } cases[] = {
      // Device exclusions as users write them.
      {"/dev/loop*", "/dev/loop0", true},
      {"/dev/loop*", "/dev/loop12", true},
      {"/dev/loop*", "/dev/loop", true},
      {"/dev/loop*", "/dev/mapper/loop0", false},
      {"/dev/loop*", "/dev/loop/0", false},
      {"/dev/sdb1", "/dev/sdb1", true},
      {"/dev/sdb1", "/dev/sdb12", false},
      {"/dev/sdb1", "/dev/sdb", false},
      {"/dev/sd?1", "/dev/sdc1", true},
      {"/dev/sd?1", "/dev/sd1", false},
      // "*" and "?" never take a "/".
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"a*", "a/", false},
      {"/*/*", "/dev/sda", true},
      {"/*", "/dev/sda", false},
      {"a?b", "a/b", false},
      {"a/*", "a/", true},
      {"*/b", "/b", true},
      // Stars that must give back what they took.
      {"a*b*c", "abxbyc", true},
      {"a*b*c", "abxbycd", false},
      {"*x*x*x", "axbxcx", true},
      {"*x*x*x", "axbxc", false},
      {"a**b", "ab", true},
      {"*.log", "syslog.log.1", false},
      {"*.log*", "syslog.log.1", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      // Classes: ranges, negation, literal "-" at the ends, escapes.
      {"/dev/sd[a-c]1", "/dev/sdb1", true},
      {"/dev/sd[a-c]1", "/dev/sdd1", false},
      {"[abc]", "b", true},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "m", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[\\]]", "]", true},
      {"[\\-a]", "-", true},
      {"[\\^]", "^", true},
      {"[x\\-z]", "y", false},
      {"[^/]", "/", false},
      {"[/]", "/", false},
      {"a[0-9]", "a", false},
      {"a[0-9]", "a10", false},
      // "]" outside a class, and escaped specials, are themselves.
      {"a]", "a]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?", "?", true},
      {"\\[a]", "[a]", true},
      {"\\\\", "\\", true},
      {"a\\/b", "a/b", true},
      // Whole characters of UTF-8 names.
      {"?", "é", true},
      {"??", "é", false},
      {"[à-ü]", "é", true},
      {"[^é]", "e", true},
      {"*é", "café", true},
      {"?", "\xff", true},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << '"' << c.pattern << "\" on \"" << c.name << '"';
  }
}

TEST(PathsGlob, RefusesMalformedPatternsWhateverTheName) {
  struct Case {
    std::string_view pattern, want;
  } cases[] = {
      {"/dev/sd[ab", R"(syntax error in pattern "/dev/sd[ab": unclosed "[" at byte 7)"},
      {"[", R"(syntax error in pattern "[": unclosed "[" at byte 0)"},
      {"[^", R"(syntax error in pattern "[^": unclosed "[" at byte 0)"},
      {"[a-", R"(syntax error in pattern "[a-": unclosed "[" at byte 0)"},
      {"[\\]", R"(syntax error in pattern "[\]": unclosed "[" at byte 0)"},
      {"[]a]", R"(syntax error in pattern "[]a]": empty character class at byte 0)"},
      {"x[^]", R"(syntax error in pattern "x[^]": empty character class at byte 1)"},
      {"[z-a]", R"(syntax error in pattern "[z-a]": range z-a out of order at byte 1)"},
      {"a\\", R"(syntax error in pattern "a\": trailing backslash)"},
  };
  for (const auto& c : cases) {
    auto glob = Glob::Compile(c.pattern);
    ASSERT_FALSE(glob) << c.pattern;
    EXPECT_EQ(glob.error().Text(), c.want);
    EXPECT_TRUE(glob.error().Is(BadPattern()));
    // A fault after a part that already fails to match is found all the same.
    auto matched = Match(c.pattern, "no such name at all");
    ASSERT_FALSE(matched) << c.pattern;
    EXPECT_EQ(matched.error().Text(), c.want);
  }
}

TEST(PathsGlob, CompiledPatternIsReusable) {
  auto glob = Glob::Compile("/dev/loop*");
  ASSERT_TRUE(glob);
  EXPECT_EQ(glob->Pattern(), "/dev/loop*");
  const Glob copy = *glob;
  for (std::string_view name : {"/dev/loop0", "/dev/loop12", "/dev/loop7"}) {
    EXPECT_TRUE(copy.Match(name)) << name;
    EXPECT_TRUE(glob->Match(name)) << name;
  }
  EXPECT_FALSE(copy.Match("/dev/sda1"));
}

}  // namespace
}  // namespace zelk::pkg::paths
