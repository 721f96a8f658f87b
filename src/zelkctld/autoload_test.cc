#include "zelkctld/autoload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/support/temp_dir.h"

namespace zelk::zelkctld {
namespace {

using Strings = std::vector<std::string>;

void Touch(const std::string& path, mode_t mode = 0644) {
  std::ofstream(path) << "x";
  ::chmod(path.c_str(), mode);
}

class AutoloadTest : public ::testing::Test {
 protected:
  AutoloadTest() : logger_(std::make_shared<pkg::log::Logger>()) {
    lines_ = pkg::log::CaptureForTest(logger_);
    cfg_.Control->AutoDiscoverPath.clear();
    cfg_.Control->TasksAutoloadPath.clear();
  }
  pkg::log::Entry lg() const { return pkg::log::Entry(logger_); }
  // The "path" fields of the entries with `message`.
  Strings PathsOf(std::string_view message) const {
    Strings out;
    for (const auto& r : lines_->WithMessage(message)) {
      if (auto it = r.fields.find("path"); it != r.fields.end())
        out.push_back(it->second.AsString());
    }
    return out;
  }

  testing::support::TempDir dir_;
  std::shared_ptr<pkg::log::Logger> logger_;
  std::shared_ptr<pkg::log::MemorySink> lines_;
  Config cfg_ = getDefaultConfig();
};

TEST_F(AutoloadTest, SortsAFolderIntoTasksPluginsAndSkippedFiles) {
  const std::string d = dir_.path();
  Touch(d + "/a.json");
  Touch(d + "/b", 0755);
  Touch(d + "/c.asc");
  Touch(d + "/d.exe");
  Touch(d + "/e.txt");
  Touch(d + "/TASK.YAML");
  Touch(d + "/X.ASC", 0755);
  std::filesystem::create_directory(d + "/sub");
  ::chmod((d + "/sub").c_str(), 0755);
  Touch(d + "/sub/f", 0700);
  Touch(d + "/target", 0755);
  std::filesystem::create_symlink(d + "/target", d + "/link");
  std::filesystem::create_directory_symlink(d + "/sub", d + "/dirlink");
  cfg_.Control->AutoDiscoverPath = d;

  auto got = processPluginDrivenAutoloadPaths(cfg_, lg());
  EXPECT_FALSE(got.err) << got.err->Text();
  EXPECT_EQ(got.task_files, (Strings{d + "/TASK.YAML", d + "/a.json"}));
  EXPECT_EQ(got.plugin_files,
            (Strings{d + "/b", d + "/d.exe", d + "/link", d + "/sub/f", d + "/target"}));
  EXPECT_EQ(PathsOf("Skipping file"), (Strings{d + "/X.ASC", d + "/c.asc"}));
  EXPECT_EQ(PathsOf("Auto-loading skipped (plugin not executable)"), Strings{d + "/e.txt"});
  auto skipped = lines_->WithMessage("Auto-loading skipped (plugin not executable)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(skipped[0].fields.at("discover-path").AsString(), d);
  EXPECT_EQ(skipped[0].fields.at("_function").AsString(), "processAutoloadPaths");
  EXPECT_EQ(skipped[0].fields.at("_block").AsString(), "config");
}

TEST_F(AutoloadTest, SingleFilesLoadListsAndMissingPaths) {
  const std::string d = dir_.path();
  Touch(d + "/plugin", 0755);
  std::filesystem::create_directory(d + "/plugins");
  std::filesystem::create_directory(d + "/tasks");
  Touch(d + "/plugins/p1", 0755);
  Touch(d + "/tasks/t1.yaml");
  cfg_.Control->AutoDiscoverPath = d + "/plugin:" + d + "/gone1:" + d + "/gone2:" + d + "/plugin";
  cfg_.Control->PluginPath = d + "/plugins";
  cfg_.Control->TaskPath = d + "/tasks";
  auto plugins = cfg_.Control->Plugins(1);
  // An empty name would stand for the folder itself and load everything in it.
  plugins->LoadPlugins = {"p1", ""};
  plugins->LoadTasks = {"t1.yaml"};

  auto got = processPluginDrivenAutoloadPaths(cfg_, lg());
  EXPECT_EQ(got.plugin_files, (Strings{d + "/plugin", d + "/plugin", d + "/plugins/p1"}));
  EXPECT_EQ(got.task_files, Strings{d + "/tasks/t1.yaml"});
  EXPECT_EQ(lines_->WithMessage("Walking directories failed").size(), 2u);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Text(), "there were errors while walking autodiscovery: [lstat " + d +
                                 "/gone1: no such file or directory lstat " + d +
                                 "/gone2: no such file or directory]");

  EXPECT_EQ(getLoadFileList("/opt", {"a", "", "b"}), (Strings{"/opt/a", "/opt/b"}));
}

TEST_F(AutoloadTest, TaskDrivenKeepsOnlyManifestsAndEmptySettingsWarn) {
  const std::string d = dir_.path();
  Touch(d + "/x.json");
  Touch(d + "/y.txt", 0755);
  cfg_.Control->TasksAutoloadPath = d;
  auto got = processTaskDrivenAutoloadPaths(cfg_, lg());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.task_files, Strings{d + "/x.json"});
  EXPECT_TRUE(PathsOf("Auto-loading skipped (plugin not executable)").empty());
  EXPECT_EQ(lines_->Lines().size(), 3u);  // discovering, checking, adding

  lines_->Clear();
  Config empty = getDefaultConfig();
  empty.Control->AutoDiscoverPath.clear();
  empty.Control->TasksAutoloadPath.clear();
  auto p = processPluginDrivenAutoloadPaths(empty, lg());
  auto t = processTaskDrivenAutoloadPaths(empty, lg());
  EXPECT_TRUE(p.plugin_files.empty() && p.task_files.empty() && t.task_files.empty());
  EXPECT_FALSE(p.err);
  EXPECT_FALSE(t.err);
  // The default: said at info level, with what the daemon does instead.
  auto discover = lines_->WithMessage(
      "Config setting Control.AutoDiscoverPath is empty: no folder is searched for plugins and "
      "tasks to auto-load (only the plugin configuration's load lists and the task auto-load "
      "paths are read)");
  ASSERT_EQ(discover.size(), 1u);
  EXPECT_EQ(discover[0].level, pkg::log::Level::kInfo);
  EXPECT_TRUE(lines_->Contains(
      "Config setting Control.TasksAutoloadPath is empty. This may affect tasks autoloading."));
}

TEST_F(AutoloadTest, ABrokenLinkIsReportedAndPassedOver) {
  const std::string d = dir_.path();
  std::filesystem::create_symlink(d + "/nowhere", d + "/broken");
  Touch(d + "/ok", 0755);
  cfg_.Control->AutoDiscoverPath = d;
  auto got = processPluginDrivenAutoloadPaths(cfg_, lg());
  EXPECT_EQ(got.plugin_files, Strings{d + "/ok"});
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(lines_->Contains("Failed to resolve symlinks"));
}

}  // namespace
}  // namespace zelk::zelkctld
