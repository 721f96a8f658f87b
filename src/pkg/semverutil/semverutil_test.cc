/*
 * Checks reading, writing and ordering of versions by example: a text goes through the strict
 * Parse or the tolerant FromString, and the Version it gives is checked through String, its fields
 * or Compare. V supplies parsed versions to the strict and ordering tests. Refusals are compared
 * with the whole message, so rewording an error breaks them. Since == ignores build identifiers,
 * checks that depend on those look at String or the build field instead.
 */
#include "pkg/semverutil/semverutil.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace zelk::pkg::semverutil {
namespace {

// A refused text is recorded as a failure and the test goes on with 0.0.0, so later checks may
// fail as well and the first message is the one to read. ASSERT macros cannot be used here, as
// they need a function returning void.
Version V(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Text());
  return v.value_or(Version{});
}

TEST(SemverParse, ReadsAllPartsAndWritesThemBack) {
  // Edge cases of the round trip: 18446744073709551615 is the largest uint64_t, a build identifier
  // may keep its leading zeros ("0012"), and only the first hyphen separates, so "1.2.3--" has the
  // single pre-release identifier "-".
  for (std::string_view text :
       {"0.0.0", "1.2.3", "10.20.30", "1.2.3-rc.1", "1.2.3-rc.1+b7", "1.0.0-alpha-1.0.x-y",
        "1.2.3+build.0012", "18446744073709551615.0.0", "1.2.3-0", "1.2.3--"}) {
    EXPECT_EQ(V(text).String(), text);
  }
  Version v = V("1.2.3-rc.11+b7.x");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 3u);
  // Stops the test on a wrong count, because the lines below index pre[0] and pre[1].
  ASSERT_EQ(v.pre.size(), 2u);
  EXPECT_FALSE(v.pre[0].numeric);
  EXPECT_EQ(v.pre[0].text, "rc");
  EXPECT_TRUE(v.pre[1].numeric);
  EXPECT_EQ(v.pre[1].number, 11u);
  EXPECT_EQ(v.build, (std::vector<std::string>{"b7", "x"}));
}

TEST(SemverParse, RefusesMalformedTextsWithClearErrors) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "Version string empty"},
      {"1.2", "No Major.Minor.Patch elements found"},
      {"1", "No Major.Minor.Patch elements found"},
      {".2.3", "Major number is empty"},
      {"1..3", "Minor number is empty"},
      {"1.2.", "Patch number is empty"},
      {"1.2.-rc", "Patch number is empty"},
      {"a.2.3", "Invalid character(s) found in major number \"a\""},
      {"1.b.3", "Invalid character(s) found in minor number \"b\""},
      {"1.2.3.4", "Invalid character(s) found in patch number \"3.4\""},
      {" 1.2.3", "Invalid character(s) found in major number \" 1\""},
      {"01.2.3", "Major number must not contain leading zeroes \"01\""},
      {"1.02.3", "Minor number must not contain leading zeroes \"02\""},
      {"1.2.03", "Patch number must not contain leading zeroes \"03\""},
      {"1.2.3-01", "Numeric PreRelease version must not contain leading zeroes \"01\""},
      {"1.2.3-", "Prerelease meta data can not be empty"},
      {"1.2.3-rc..1", "Prerelease meta data can not be empty"},
      {"1.2.3-_lowest_", "Invalid character(s) found in prerelease \"_lowest_\""},
      {"1.2.3+", "Build meta data can not be empty"},
      {"1.2.3+a..b", "Build meta data can not be empty"},
      {"1.2.3+b~1", "Invalid character(s) found in build meta data \"b~1\""},
      {"18446744073709551616.0.0",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"1.2.3-18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Text(), c.error) << c.text;
  }
}

TEST(SemverCompare, FollowsSemanticVersioningPrecedence) {
  // Each version ranks strictly below the next.
  std::vector<Version> ordered = {
      LowestVersion(),    AnyNewerVersion(),     V("0.0.0"),      V("0.0.1"),
      V("1.0.0-1"),       V("1.0.0-2"),          V("1.0.0-10"),   V("1.0.0-alpha"),
      V("1.0.0-alpha.1"), V("1.0.0-alpha.beta"), V("1.0.0-beta"), V("1.0.0-beta.2"),
      V("1.0.0-beta.11"), V("1.0.0-rc.1"),       V("1.0.0"),      V("1.2.0-rc.1"),
      V("1.2.0"),         V("1.10.0"),           V("2.0.0"),
  };
  // Runs all 361 ordered pairs of the 19 versions, so both directions and equality with itself are
  // covered, and Compare must give exactly -1, 0 or 1. For i = 5 and j = 6, "1.0.0-2" against
  // "1.0.0-10" gives -1 by value, where comparing bytes would put "10" first.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(Compare(ordered[i], ordered[j]), i < j   ? -1
                                                 : i > j ? 1
                                                         : 0)
          << ordered[i].String() << " vs " << ordered[j].String();
    }
  }
  EXPECT_TRUE(V("1.2.0-rc.1") < V("1.2.0"));
  EXPECT_TRUE(V("1.2.3+a") == V("1.2.3+b"));  // build identifiers carry no precedence
  EXPECT_FALSE(V("1.2.3-a") == V("1.2.3"));

  // std::sort goes through operator<, which the language derives from <=>. 1.10.0 ends up last
  // because 10 is above 2 by value.
  std::vector<Version> shuffled = {V("1.10.0"), V("1.2.0"), AnyNewerVersion(), V("1.2.0-rc.1")};
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled.back().String(), "1.10.0");
  EXPECT_EQ(shuffled.front().String(), kAnyNewerVersionText);
}

TEST(SemverMarkers, HaveTheirTextsAndRankBelowZero) {
  EXPECT_EQ(AnyNewerVersion().String(), kAnyNewerVersionText);
  EXPECT_EQ(LowestVersion().String(), kLowestVersionText);
  // Version{} is 0.0.0 with no pre-release identifiers, so the marker's identifier alone puts it
  // lower.
  EXPECT_TRUE(AnyNewerVersion() < Version{});
  // Both markers are 0.0.0 with one alphanumeric identifier, so bytes decide: '_' (0x5F) comes
  // before 't' (0x74).
  EXPECT_TRUE(LowestVersion() < AnyNewerVersion());
  // Compares addresses: repeated calls must return the same object, not an equal one.
  EXPECT_EQ(&AnyNewerVersion(), &AnyNewerVersion());
  // The marker's text reads back as the marker through the strict reader, too.
  EXPECT_EQ(V(kAnyNewerVersionText), AnyNewerVersion());
}

TEST(SemverFromString, ReadsVersionTextsTolerantly) {
  // Dropping leading zeros leaves one digit, so "00.00.00" is 0.0.0, and it also applies to a
  // patch followed by a pre-release: "1.2.03-rc.1" is 1.2.3-rc.1.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" 1.2 ", "1.2.0"},
      {"v1", "1.0.0"},
      {"1", "1.0.0"},
      {"01.002.3", "1.2.3"},
      {"v0.0.0", "0.0.0"},
      {"00.00.00", "0.0.0"},
      {"1.2.0-rc", "1.2.0-rc"},
      {"1.2.03-rc.1", "1.2.3-rc.1"},
      {"1.2.3-rc.1+b7", "1.2.3-rc.1+b7"},
      {"\t2.5\n", "2.5.0"},
      {"0.0.0-take-any-newer-version", "0.0.0-take-any-newer-version"},
      {"  0.0.0-take-any-newer-version\t", "0.0.0-take-any-newer-version"},
  };
  for (const auto& c : cases) {
    auto v = FromString(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->String(), c.want) << c.in;
  }
  auto marker = FromString(" 0.0.0-take-any-newer-version ");
  ASSERT_TRUE(marker.has_value());
  // Dots separate identifiers and hyphens do not, so "take-any-newer-version" is one identifier.
  EXPECT_EQ(marker->pre.size(), 1u);
  EXPECT_EQ(*marker, AnyNewerVersion());
}

TEST(SemverFromString, RefusesWhatTheStrictReaderRefuses) {
  // A '-' or '+' in a text of fewer than three parts counts as meta data, which is why "1e+06" and
  // "-1" get the short version error. Only one leading "v" is dropped, so "vv1" still fails.
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"1.2-rc1", "Short version cannot contain PreRelease/Build meta data"},
      {"1+b", "Short version cannot contain PreRelease/Build meta data"},
      {"", "Major number is empty"},
      {"   ", "Major number is empty"},
      {"x.y", "Invalid character(s) found in major number \"x\""},
      {"1e+06", "Short version cannot contain PreRelease/Build meta data"},
      {"1.2.3.4", "Invalid character(s) found in patch number \"3.4\""},
      {"vv1", "Invalid character(s) found in major number \"0v1\""},
      {"-1", "Short version cannot contain PreRelease/Build meta data"},
  };
  for (const auto& c : cases) {
    auto v = FromString(c.in);
    ASSERT_FALSE(v.has_value()) << c.in << " gave " << v->String();
    EXPECT_EQ(v.error().Text(), c.error) << c.in;
  }
}

TEST(SemverFormat, WritesTheText) {
  // The formatter writes String() and reads no format options, so plain "{}" is the form to use.
  EXPECT_EQ(fmt::format("[{}]", V("1.2.3-rc.1+b")), "[1.2.3-rc.1+b]");
}

}  // namespace
}  // namespace zelk::pkg::semverutil
