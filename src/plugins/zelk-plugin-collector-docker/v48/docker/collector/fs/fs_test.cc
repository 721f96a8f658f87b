#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace zelk::plugins::docker::collector::fs {
namespace {

using testing::support::TempDir;

TEST(DockerStdLibTest, ReadsAPathByItsShortestForm) {
  TempDir dir;
  dir.Mkdir("a/b");
  dir.Write("a/f", "content");
  auto seam = StdLib::Shared();
  for (const std::string& path : {dir.path() + "/a/f", dir.path() + "//a///f",
                                  dir.path() + "/a/b/../f", dir.path() + "/a/./nosuch/../f"}) {
    SCOPED_TRACE(path);
    auto text = seam->ReadFile(path);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, "content");
    auto stream = seam->Open(path);
    ASSERT_TRUE(stream) << stream.error().Text();
    char buf[16];
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "content");
    auto end = (*stream)->Read(buf);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
    EXPECT_TRUE((*stream)->Close());
  }
}

TEST(DockerStdLibTest, ReadsFilesLargerThanOneBuffer) {
  TempDir dir;
  std::string big(100000, 'x');
  big += "end";
  auto seam = StdLib::Shared();
  auto text = seam->ReadFile(dir.Write("big", big));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big);
}

TEST(DockerStdLibTest, MissingFilesAreNotExistErrors) {
  TempDir dir;
  auto seam = StdLib::Shared();
  const std::string missing = dir.File("nosuch");
  auto text = seam->ReadFile(missing);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(seam->IsNotExist(text.error()));
  auto open = seam->Open(missing);
  ASSERT_FALSE(open);
  EXPECT_TRUE(seam->IsNotExist(open.error()));
  auto st = seam->Stat(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(seam->IsNotExist(st.error()));
  auto list = seam->ReadDir(missing);
  ASSERT_FALSE(list);
  EXPECT_TRUE(seam->IsNotExist(list.error()));

  // A file where a folder should be is another failure.
  dir.Write("file", "x");
  auto under = seam->ReadFile(dir.File("file/x"));
  ASSERT_FALSE(under);
  EXPECT_FALSE(seam->IsNotExist(under.error()));
  EXPECT_FALSE(seam->IsNotExist(Error("no such file or directory")));
}

TEST(DockerStdLibTest, ListsAFolderSortedByName) {
  TempDir dir;
  dir.Write("b", "22");
  dir.Write("a", "1");
  dir.Mkdir("c");
  dir.Write("B", "333");
  auto seam = StdLib::Shared();
  auto list = seam->ReadDir(dir.path());
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ((*list)[0].size, 3);
  EXPECT_FALSE((*list)[0].IsDir());
  EXPECT_TRUE((*list)[3].IsDir());

  auto st = seam->Stat(dir.File("c"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "c");
  EXPECT_TRUE(st->IsDir());
  // Stat follows links; the listing does not.
  std::filesystem::create_directory_symlink(dir.File("c"), dir.File("link"));
  auto linked = seam->Stat(dir.File("link"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->name, "link");
  EXPECT_TRUE(linked->IsDir());
  auto again = seam->ReadDir(dir.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->back().IsSymlink());
}

TEST(DockerStdLibTest, RunsProgramsWithExactlyTheirArguments) {
  auto seam = StdLib::Shared();
  // No shell sees the arguments: the expansions stay as they are written.
  auto out = seam->Output(seam->Command("printf", {"%s|%s", "$(id) `id`", "a;b *"}));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "$(id) `id`|a;b *");
}

TEST(DockerStdLibTest, CommandFailuresAreErrors) {
  auto seam = StdLib::Shared();
  struct Case {
    PreparedCommand command;
    std::string error;
  } cases[] = {
      {seam->Command("false", {}), "exit status 1"},
      {seam->Command("sh", {"-c", "exit 3"}), "exit status 3"},
      {seam->Command("zelk-no-such-program", {}),
       "exec: \"zelk-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program);
    auto out = seam->Output(c.command);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

TEST(DockerStdLibTest, StatsAndStatfsThePath) {
  TempDir dir;
  auto seam = StdLib::Shared();
  struct stat st;
  ASSERT_TRUE(seam->StatS(dir.path(), &st));
  struct stat own;
  ASSERT_EQ(::stat(dir.path().c_str(), &own), 0);
  EXPECT_EQ(st.st_dev, own.st_dev);
  EXPECT_EQ(st.st_ino, own.st_ino);
  struct statfs sfs;
  ASSERT_TRUE(seam->Statfs(dir.path(), &sfs));
  EXPECT_GT(sfs.f_blocks, 0u);
  auto missing = seam->StatS(dir.File("nosuch"), &st);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(seam->IsNotExist(missing.error()));
  EXPECT_FALSE(seam->Statfs(dir.File("nosuch"), &sfs));
}

TEST(DockerStdLibTest, DatasetsNeedTheZfsTool) {
  // Without the tool (or the pool) the lookup fails and names why; it never ends the process.
  auto seam = StdLib::Shared();
  auto d = seam->GetDataset("zelk-no-such-pool/ds");
  EXPECT_FALSE(d);
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::fs
