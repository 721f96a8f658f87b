#include "pkg/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zelk::pkg::paths {
namespace {

TEST(PathsClean, ResolvesLexically) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"//", "/"},
      {"///", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a//b/../c/.", "a/c"},
      {"..a/.b", "..a/.b"},
      {"./..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

TEST(PathsJoin, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "", "c"), "a/c");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("a/", "/b"), "a/b");
  EXPECT_EQ(Join("/tmp/x", "../../../etc"), "/etc");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "", "b/"}), "a/b");
  EXPECT_EQ(Join(std::vector<std::string>{}), "");
  std::string folder = "/tmp";
  EXPECT_EQ(Join(folder, "plugin"), "/tmp/plugin");
}

TEST(PathsElements, BaseDirExtSplitIsAbs) {
  struct Case {
    std::string_view in, base, dir, ext, split_dir, split_file;
    bool abs;
  } cases[] = {
      {"", ".", ".", "", "", "", false},
      {".", ".", ".", ".", "", ".", false},
      {"/", "/", "/", "", "/", "", true},
      {"////", "/", "/", "", "////", "", true},
      {"a", "a", ".", "", "", "a", false},
      {"a/", "a", "a", "", "a/", "", false},
      {"a/b", "b", "a", "", "a/", "b", false},
      {"/a", "a", "/", "", "/", "a", true},
      {"a/b/c.tar.gz", "c.tar.gz", "a/b", ".gz", "a/b/", "c.tar.gz", false},
      {"/x/.bashrc", ".bashrc", "/x", ".bashrc", "/x/", ".bashrc", true},
      {"a.d/b", "b", "a.d", "", "a.d/", "b", false},
      {"a//b//", "b", "a/b", "", "a//b//", "", false},
      {"/usr/local/../bin/", "bin", "/usr/bin", "", "/usr/local/../bin/", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
    auto [d, f] = Split(c.in);
    EXPECT_EQ(d, c.split_dir) << c.in;
    EXPECT_EQ(f, c.split_file) << c.in;
    EXPECT_EQ(d + f, c.in);
    EXPECT_EQ(IsAbs(c.in), c.abs) << c.in;
  }
}

TEST(PathsRel, FindsRelativePaths) {
  struct Case {
    std::string_view base, target, want;
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/../../a/b", "/a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a/b", "a/b"},
      {"/a/b/c", "/", "../../.."},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    ASSERT_TRUE(r.has_value()) << c.base << " " << c.target << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.base << " -> " << c.target;
  }
  struct Bad {
    std::string_view base, target;
  } bad[] = {{"/a", "a"}, {"a", "/a"}, {"..", "."}, {"../a", "b"}};
  for (const auto& c : bad) {
    auto r = Rel(c.base, c.target);
    ASSERT_FALSE(r.has_value()) << c.base << " " << c.target;
    EXPECT_EQ(r.error().Text(), std::string("Rel: can't make ") + std::string(c.target) +
                                    " relative to " + std::string(c.base));
  }
}

// A temporary folder that makes files and folders by their path relative to it.
class TempDir : public ::zelk::testing::support::TempDir {
 public:
  std::string Make(std::string_view rel, bool dir = false) const {
    std::string p = Join(path(), rel);
    if (dir) {
      EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    } else {
      std::ofstream(p) << "x";
    }
    return p;
  }
};

TEST(PathsAbs, JoinsRelativePathsToTheCurrentFolder) {
  EXPECT_EQ(*Abs("/a/../b/"), "/b");
  char* wd = ::getcwd(nullptr, 0);
  ASSERT_NE(wd, nullptr);
  EXPECT_EQ(*Abs("x/./y"), std::string(wd) + "/x/y");
  EXPECT_EQ(*Abs(""), Clean(wd));
  free(wd);
}

TEST(PathsReadDir, ListsEntriesSortedByName) {
  TempDir t;
  t.Make("b");
  t.Make("a", true);
  t.Make("C");
  t.Make("a.txt");
  ASSERT_EQ(::symlink("b", Join(t.path(), "link").c_str()), 0);
  auto entries = ReadDir(t.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "a.txt", "b", "link"}));
  EXPECT_TRUE((*entries)[1].IsDir());
  EXPECT_FALSE((*entries)[2].IsDir());
  EXPECT_EQ((*entries)[4].type, static_cast<mode_t>(S_IFLNK));

  auto missing = ReadDir(Join(t.path(), "nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open " + Join(t.path(), "nope") + ": no such file or directory");
}

TEST(PathsWalk, VisitsInLexicalOrderAndHonoursSkips) {
  TempDir t;
  t.Make("b", true);
  t.Make("b/2");
  t.Make("b/1");
  t.Make("a", true);
  t.Make("a/skipme", true);
  t.Make("a/skipme/hidden");
  t.Make("a/z");
  t.Make("c");
  t.Make("d", true);
  t.Make("d/1");
  t.Make("d/stop");
  t.Make("d/3");
  t.Make("e");

  std::vector<std::string> seen;
  auto r =
      Walk(t.path(), [&](const std::string& p, const FileInfo* info, const Error* err) -> Result<> {
        EXPECT_EQ(err, nullptr) << p;
        EXPECT_NE(info, nullptr);
        auto rel = Rel(t.path(), p);
        seen.push_back(*rel);
        if (info->name == "skipme") return Fail(SkipDir());
        if (info->name == "2") return Fail(SkipDir());  // on a file: skip the rest of b
        return {};
      });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/skipme", "a/z", "b", "b/1", "b/2", "c",
                                            "d", "d/1", "d/3", "d/stop", "e"}));

  seen.clear();
  r = Walk(t.path(), [&](const std::string& p, const FileInfo* info, const Error*) -> Result<> {
    seen.push_back(*Rel(t.path(), p));
    if (info->name == "stop") return Fail(SkipAll());
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen.back(), "d/stop");
  EXPECT_EQ(seen.size(), 13u);  // everything up to d/stop, nothing after it

  // Any other error ends the walk and comes back.
  r = Walk(t.path(), [&](const std::string&, const FileInfo* info, const Error*) -> Result<> {
    if (info->name == "c") return Fail("boom");
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "boom");
}

TEST(PathsWalk, ReportsAMissingRoot) {
  TempDir t;
  std::string missing = Join(t.path(), "missing");
  std::vector<std::string> errors;
  auto r = Walk(missing, [&](const std::string& p, const FileInfo* info, const Error* err) {
    EXPECT_EQ(p, missing);
    EXPECT_EQ(info, nullptr);
    if (err) errors.push_back(err->Text());
    return Result<>();
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(errors, (std::vector<std::string>{"lstat " + missing + ": no such file or directory"}));
}

TEST(PathsWalk, ReportsAnUnreadableFolderWithoutEnteringIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  TempDir t;
  std::string closed = t.Make("closed", true);
  t.Make("closed/inner");
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  std::vector<std::string> seen;
  auto r = Walk(t.path(), [&](const std::string& p, const FileInfo*, const Error* err) -> Result<> {
    seen.push_back(Base(p) + (err ? " " + err->Text() : ""));
    return {};
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "closed open " + closed + ": permission denied");
}

}  // namespace
}  // namespace zelk::pkg::paths
