#include "pkg/fileutils/fileutils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pkg/paths/paths.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::fileutils {
namespace {

using ::zelk::testing::support::ReadAll;
using ::zelk::testing::support::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class WriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<log::Logger>();
    sink_ = log::CaptureForTest(logger_);
  }
  log::Entry Log() const { return log::Entry(logger_); }

  TempDir folder_;
  const std::string root_ = folder_.path();
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(WriteFileTest, CreatesAFreshFolderForEveryCallWithoutAFolder) {
  std::string data(
      "\x7f"
      "ELF\0binary",
      10);
  auto first = WriteFile("plugin", root_, "", data, Log());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = WriteFile("plugin", root_, "", "other", Log());
  ASSERT_TRUE(second.has_value()) << second.error().Text();

  EXPECT_NE(first->folder, second->folder);
  for (const auto* w : {&*first, &*second}) {
    EXPECT_EQ(paths::Dir(w->folder), root_);
    EXPECT_TRUE(paths::Base(w->folder).starts_with("zelk-plugin-")) << w->folder;
    EXPECT_EQ(paths::Base(w->folder).size(), std::string("zelk-plugin-XXXXXX").size());
    EXPECT_EQ(ModeOf(w->folder), 0700u);
    EXPECT_EQ(w->path, w->folder + "/plugin");
    EXPECT_EQ(ModeOf(w->path), 0700u);
  }
  EXPECT_EQ(ReadAll(first->path), data);
  EXPECT_EQ(ReadAll(second->path), "other");

  auto records = sink_->WithMessage("wrote 10 to " + first->path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kDebug);
}

TEST_F(WriteFileTest, OverwritesAFileInAGivenFolder) {
  std::string folder = paths::Join(root_, "given");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string existing = folder + "/plugin.bin";
  std::ofstream(existing) << "a much longer old content that must disappear";
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);

  // Repeated separators and "." in the name are cleaned away.
  auto w = WriteFile(".//plugin.bin", "", folder + "/", "new", Log());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(w->path, existing);
  EXPECT_EQ(w->folder, folder + "/");
  EXPECT_EQ(ReadAll(existing), "new");
  EXPECT_EQ(ModeOf(existing), 0700u);

  // Nothing but the file was created.
  auto entries = paths::ReadDir(root_);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "given");
}

TEST_F(WriteFileTest, ReturnsFailures) {
  auto no_root = WriteFile("p", root_ + "/missing", "", "x", Log());
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().Text(),
            "mkdirtemp " + root_ + "/missing/zelk-plugin-*: no such file or directory");

  auto no_folder = WriteFile("p", "", root_ + "/missing", "x", Log());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().Text(), "open " + root_ + "/missing/p: no such file or directory");

  // A folder in the way of the file.
  ASSERT_EQ(::mkdir((root_ + "/dir").c_str(), 0755), 0);
  auto is_dir = WriteFile("dir", "", root_, "x", Log());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().Text(), "open " + root_ + "/dir: is a directory");
}

TEST_F(WriteFileTest, RefusesNamesThatLeaveTheFolder) {
  std::string folder = paths::Join(root_, "f");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (std::string_view name : {"../escaped", "a/../../escaped", "..", "", "."}) {
    auto w = WriteFile(name, "", folder, "x", Log());
    ASSERT_FALSE(w.has_value()) << name;
    EXPECT_EQ(w.error().Text(),
              "file name \"" + std::string(name) + "\" does not name a file inside " + folder);
  }
  EXPECT_NE(::access((root_ + "/escaped").c_str(), F_OK), 0);
  // Sub-folders inside the folder are fine.
  ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
  auto w = WriteFile("sub/../sub/x", "", folder, "x", Log());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_EQ(w->path, folder + "/sub/x");
}

TEST(SanitizeFilename, CollapsesRunsIntoOneDash) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"my plugin.v1", "my-plugin-v1"},
      {"a--b", "a-b"},
      {"a-.-b", "a-b"},
      {"&@%?!~=+:./\\|<>[]'\"* ", "-"},
      {"-", "-"},
      {"", ""},
      {"../../etc/passwd", "-etc-passwd"},
      {"collector:cpu:1", "collector-cpu-1"},
      {"snake_case,comma;semi(paren)", "snake_case,comma;semi(paren)"},
      {"caf\xC3\xA9 au lait", "caf\xC3\xA9-au-lait"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFilename(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelk::pkg::fileutils

namespace zelk::pkg::fileutils {
namespace {

TEST(ReadFileTest, ReadsRefusesOversizeAndReportsMissing) {
  TempDir folder;
  const std::string dir = folder.path();
  std::string path = std::string(dir) + "/f";
  ASSERT_TRUE(WriteFile("f", "", dir, "hello").has_value());
  EXPECT_EQ(ReadFile(path).value(), "hello");
  EXPECT_EQ(ReadFile(path, 5).value(), "hello");
  EXPECT_EQ(ReadFile(path, 4).error().Text(), "file " + path + " is larger than 4 bytes");
  EXPECT_EQ(ReadFile(std::string(dir) + "/none").error().Text(),
            "open " + std::string(dir) + "/none: no such file or directory");
}

}  // namespace
}  // namespace zelk::pkg::fileutils
