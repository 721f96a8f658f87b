/*
 * Tests ParseVersionFile and IsAgentSemver on texts held in memory. Read turns a text into a
 * VersionFile, whose versions map holds what was accepted and whose errors list holds what was
 * refused; Texts flattens those errors so that a whole list can be compared at once. The cases
 * show that one bad line never stops the reading: good lines after it still reach the map.
 */
#include "zelk-nvutils/nvversion/nvversion.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zelk::nvutils::nvversion {
namespace {

// The stream lives only for this call, so the tests rely on the returned VersionFile alone.
VersionFile Read(const std::string& text) {
  std::istringstream in(text);
  return ParseVersionFile(in);
}

// Keeps the order of f.errors, so a comparison checks the sequence of the reports as well as their
// wording.
std::vector<std::string> Texts(const VersionFile& f) {
  std::vector<std::string> out;
  for (const auto& e : f.errors) out.push_back(e.Text());
  return out;
}

TEST(NvVersion, ReadsBuildAndPackageLines) {
  auto f = Read(
      "Package: quorvel-zelk-agent Version: 4.14.10\n"
      "Build: 1234\n");
  // Comparing the whole map also proves that no unexpected key was added; build lines share the
  // map under the fixed key "Build".
  EXPECT_EQ(f.versions, (std::map<std::string, std::string>{{"quorvel-zelk-agent", "4.14.10"},
                                                            {"Build", "1234"}}));
  EXPECT_TRUE(f.errors.empty());
}

TEST(NvVersion, ToleratesBlanksLineEndsAndOtherLines) {
  auto f = Read(
      "# generated\r\n"
      "Package:\tquorvel-zelk-agent   Version:v4.14.10-rc.1+b~7\r\n"
      "Package: other Version: x.y\n"
      "Package: third  Version:  2.0 trailing words\n"
      "Build: 1 2\n"
      "Name: zelk\n"
      "\n"
      "Build: 99");  // no line end on the last line
  // A value ends at the first blank, so "2.0 trailing words" gives "2.0" and "Build: 1 2" first
  // gives "1", which "Build: 99" then replaces. The package "other" keeps "x.y" although that is
  // no semantic version: only the agent's own package is held to that form.
  EXPECT_EQ(f.versions, (std::map<std::string, std::string>{
                            {"quorvel-zelk-agent", "v4.14.10-rc.1+b~7"},
                            {"other", "x.y"},
                            {"third", "2.0"},
                            {"Build", "99"},  // the later line replaces the earlier one
                        }));
  // The streamed part runs only when the check fails, so index 0 is not read while the list is
  // empty.
  EXPECT_TRUE(f.errors.empty()) << Texts(f)[0];
}

TEST(NvVersion, ReportsBadLinesAndKeepsTheGoodOnes) {
  auto f = Read(
      "Package: quorvel-zelk-agent Version: x.y\n"
      "Build:\n"
      "Build:1234\n"
      "Package: lonely\n"
      "Package: p Release: 1\n"
      "Package:name Version: 1\n"
      "Package: quorvel-zelk-agent Version: 1..2\n"
      "Package: quorvel-zelk-agent Version: 1.2-rc+\n"
      "Package: kept Version: 1.0\n"
      "Build : not a build line\n"
      "build: lower case is another kind\n");
  EXPECT_EQ(f.versions, (std::map<std::string, std::string>{{"kept", "1.0"}}));
  // The errors come in the order of the lines. The last two input lines appear in neither result:
  // "Build :" and "build:" do not count as build lines, so they are passed over instead of
  // reported.
  EXPECT_EQ(Texts(f), (std::vector<std::string>{
                          "could not parse agent semver x.y, Malformed version: x.y",
                          "could not parse build line Build:, unexpected EOF",
                          "could not parse build line Build:1234, expected space in input to "
                          "match format",
                          "could not parse package line Package: lonely, unexpected EOF",
                          "could not parse package line Package: p Release: 1, input does not "
                          "match format",
                          "could not parse package line Package:name Version: 1, expected space "
                          "in input to match format",
                          "could not parse agent semver 1..2, Malformed version: 1..2",
                          "could not parse agent semver 1.2-rc+, Malformed version: 1.2-rc+",
                      }));
  // The reader's error stays attached.
  ASSERT_NE(f.errors[1].Cause(), nullptr);
  EXPECT_EQ(f.errors[1].Cause()->Text(), "unexpected EOF");
}

TEST(NvVersion, SkipsOverlongLinesAndReadsOn) {
  // "Build: " takes 7 bytes, so this line is exactly kMaxLineBytes long, the longest one accepted.
  std::string longest = "Build: " + std::string(kMaxLineBytes - 7, 'a');
  std::string too_long = "Package: p Version: " + std::string(kMaxLineBytes, '1');
  auto f = Read(longest + "\n" + too_long + "\nPackage: after Version: 2\n");
  EXPECT_EQ(f.versions.at("Build").size(), kMaxLineBytes - 7);
  EXPECT_EQ(f.versions.at("after"), "2");
  EXPECT_EQ(f.versions.count("p"), 0u);
  // The skipped line still counts in the numbering, and it leaves one error, not one for each
  // buffer's worth of text.
  EXPECT_EQ(Texts(f), (std::vector<std::string>{"line 2 is longer than 65535 bytes"}));

  // The limit counts every byte before the line feed, a carriage return too.
  auto g = Read("Build: " + std::string(kMaxLineBytes - 8, 'a') + "\r\n" + longest + "\r\n");
  EXPECT_EQ(g.versions.at("Build").size(), kMaxLineBytes - 8);
  EXPECT_EQ(Texts(g), (std::vector<std::string>{"line 2 is longer than 65535 bytes"}));
}

TEST(NvVersion, RecognisesAgentSemanticVersions) {
  // A suffix may follow the numbers without a hyphen, and a lone trailing hyphen passes, as in
  // "1.2-".
  for (std::string_view ok : {"4.14.10", "1", "v1.2", "1.2.3.4", "1.2.3-rc.1", "1.2.3-1",
                              "1.2.3beta", "1.2.3+build.7", "1.2.3-rc~1+b-2", "0.0.0", "1.2-"}) {
    EXPECT_TRUE(IsAgentSemver(ok)) << ok;
  }
  // Unlike the hyphen, a trailing plus needs text after it.
  for (std::string_view bad :
       {"", "x.y", "v", "1.", ".1", "1..2", "1.2+", "1.2-rc..1", "1.2 ", "vv1", "1.2_3", "1.2-é"}) {
    EXPECT_FALSE(IsAgentSemver(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelk::nvutils::nvversion
