// The expansion over a real folder tree: name order, classes, hidden names, escapes, folders on
// the way, and malformed patterns.
#include "pkg/glob/glob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/paths/glob.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::glob {
namespace {

// Builds a small tree in which neighbouring names differ by one rule each: a digit or a letter
// after "a", a leading dot, a literal "*", a character outside ASCII.
class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before their children, since mkdir makes one level at a time.
    for (const char* d : {"logs", "logs/app", "logs/web", "other", ".hid"}) {
      ASSERT_EQ(::mkdir(dir_.File(d).c_str(), 0755), 0) << d;
    }
    for (const char* f :
         {"logs/b.log", "logs/a.log", "logs/c.txt", "logs/.secret.log", "logs/a1.log",
          "logs/a2.log", "logs/ab.log", "logs/x*y.log", "logs/app/z.log", "logs/web/z.log",
          "other/z.log", ".hid/h.log", "logs/ü.log"}) {
      dir_.Write(f, "");
    }
    // The link to a folder makes other/z.log reachable as logs/link/z.log too, so wildcard
    // elements are also tested on a linked folder.
    ASSERT_EQ(::symlink(dir_.File("other").c_str(), dir_.File("logs/link").c_str()), 0);
  }

  // The matches with the folder's path taken off.
  std::vector<std::string> Run(const std::string& pattern) {
    auto got = Glob(dir_.path() + "/" + pattern);
    // The message is built only on failure, so error() is not touched on a good result. A failure
    // is recorded here, so the empty list returned below can't let a case that wants no matches
    // pass.
    EXPECT_TRUE(got) << pattern << ": " << got.error().Text();
    std::vector<std::string> out;
    if (!got) return out;
    // The extra 1 takes off the "/" after the folder: with a path of 6 characters,
    // "/tmp/x/logs/a.log" becomes "logs/a.log".
    for (const std::string& p : *got) out.push_back(p.substr(dir_.path().size() + 1));
    return out;
  }

  zelk::testing::support::TempDir dir_;
};

TEST_F(GlobTest, MatchesInNameOrder) {
  using V = std::vector<std::string>;
  struct Case {
    std::string pattern;
    V want;
  };
  // The wanted lists are in byte order: "a.log" comes before "a1.log" because "." sorts below "1",
  // and "ü.log" comes last because its first byte lies above ASCII. "?" takes "ü" as one character
  // although UTF-8 stores it in two bytes.
  for (const Case& c : std::vector<Case>{
           {"logs/*.log",
            {"logs/a.log", "logs/a1.log", "logs/a2.log", "logs/ab.log", "logs/b.log",
             "logs/x*y.log", "logs/ü.log"}},
           {"logs/a?.log", {"logs/a1.log", "logs/a2.log", "logs/ab.log"}},
           {"logs/?.log", {"logs/a.log", "logs/b.log", "logs/ü.log"}},
           {"logs/a[0-9].log", {"logs/a1.log", "logs/a2.log"}},
           {"logs/a[!0-9].log", {"logs/ab.log"}},
           {"logs/a[^0-9].log", {"logs/ab.log"}},
           {"logs/[ab].log", {"logs/a.log", "logs/b.log"}},
           {"logs/x\\*y.log", {"logs/x*y.log"}},
           {"logs/x\\*\\?.log", {}},
           {"logs/*/z.log", {"logs/app/z.log", "logs/link/z.log", "logs/web/z.log"}},
           {"*/z.log", {"other/z.log"}},
           {"logs/*",
            {"logs/a.log", "logs/a1.log", "logs/a2.log", "logs/ab.log", "logs/app", "logs/b.log",
             "logs/c.txt", "logs/link", "logs/web", "logs/x*y.log", "logs/ü.log"}},
           // Hidden names only for a pattern that starts with a dot.
           {"logs/.*.log", {"logs/.secret.log"}},
           {"*/h.log", {}},
           {".*/h.log", {".hid/h.log"}},
           {"logs/c.txt", {"logs/c.txt"}},
           {"logs/none.txt", {}},
           {"logs/c.txt/*", {}},
           {"nowhere/*.log", {}},
           {"logs/**/z.log", {"logs/app/z.log", "logs/link/z.log", "logs/web/z.log"}},
       }) {
    EXPECT_EQ(Run(c.pattern), c.want) << c.pattern;
  }
}

TEST_F(GlobTest, ARelativePatternReadsTheWorkingFolder) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.File("logs").c_str()), 0);
  auto got = Glob("a?.log");
  // The old folder is restored before the result is checked, because a failed ASSERT returns at
  // once and would leave later tests in the wrong folder.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"a1.log", "a2.log", "ab.log"}));
}

TEST_F(GlobTest, AMalformedPatternIsAnErrorNotALiteral) {
  // Even a file of that very name is no match.
  dir_.Write("logs/[", "");
  // The faults are an unclosed class at the end, after a letter and before a "/", a backslash with
  // nothing to escape, and a range that runs backwards.
  for (const char* p : {"logs/[", "logs/a[b", "[/a.log", "logs/*\\", "logs/[z-a]"}) {
    auto got = Glob(dir_.path() + "/" + std::string(p));
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(got.error().Is(paths::BadPattern())) << got.error().Text();
    EXPECT_NE(got.error().Text().find("syntax error in pattern"), std::string::npos);
  }
  // An empty pattern is well formed and simply matches nothing.
  auto empty = Glob("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zelk::pkg::glob
