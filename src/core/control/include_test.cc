#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control/config.h"
#include "core/control/plugin_config.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "testing/cdata/item.h"
#include "testing/support/temp_dir.h"

namespace zelk::core::control {
namespace {

using plugin::PluginType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::zelk::testing::cdata::Item;
using ::zelk::testing::support::TempDir;

std::string Field(const pkg::log::Record& r, const std::string& key) {
  auto it = r.fields.find(key);
  return it == r.fields.end() ? "<absent>" : pkg::value::Sprint(it->second);
}

std::vector<std::string> Files(const pkg::log::MemorySink& sink, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& r : sink.WithMessage(message)) out.push_back(Field(r, "file"));
  return out;
}

TEST(IncludeFolderTest, FoldersAndFilesInOrderLaterFilesWinWhole) {
  TempDir first, second;
  first.Write("10-cpu.yaml", R"(
v1:
  collector:
    cpu:
      all: {interval: 5, from: first}
      versions: {"1.0.0": {v: 1}}
  all: {common: first}
)");
  first.Write("20-cpu.json", R"({"collector": {"cpu": {"all": {"from": "second"}}}})");
  second.Write("00-cpu.yml", R"(
v1:
  collector:
    cpu: {all: {from: third}}
    all: {type_item: 1}
v2:
  publisher:
    file: {all: {path: /x}}
)");
  auto sink = pkg::log::CaptureForTest();
  auto w = NewPluginConfigWrapper();
  w->Include = first.path() + ":" + second.path();
  ASSERT_TRUE(w->UnmarshalIncludedPluginsJSON(std::nullopt).has_value());

  auto v1 = w->Get(1);
  auto cpu = v1->GetPluginConfigDataNode(PluginType::kCollector, "cpu",
                                         pkg::semverutil::FromString("1.0.0").value());
  // The second folder's file came last: its cpu object replaced the earlier ones whole.
  EXPECT_EQ(Item(cpu, "from"), R"("third")");
  EXPECT_EQ(Item(cpu, "interval"), "<absent>");
  EXPECT_EQ(Item(cpu, "v"), "<absent>");
  EXPECT_EQ(Item(cpu, "type_item"), "1");
  EXPECT_EQ(Item(cpu, "common"), R"("first")");
  EXPECT_EQ(Item(w->Get(2)->GetPluginConfigDataNode(PluginType::kPublisher, "file",
                                                    pkg::semverutil::Version{}),
                 "path"),
            R"("/x")");

  auto overwrites = sink->WithMessage("Overwriting already included plugin configuration");
  ASSERT_EQ(overwrites.size(), 2u);
  EXPECT_EQ(Field(overwrites[0], "file"), first.File("20-cpu.json"));
  EXPECT_EQ(Field(overwrites[1], "file"), second.File("00-cpu.yml"));
  for (const auto& r : overwrites) {
    EXPECT_EQ(Field(r, "plugin-version"), "v1");
    EXPECT_EQ(Field(r, "plugin-type"), "collector");
    EXPECT_EQ(Field(r, "plugin-name"), "cpu");
  }
  std::vector<std::string> folders;
  for (const auto& r : sink->WithMessage("Autoloading plugins"))
    folders.push_back(Field(r, "path"));
  EXPECT_THAT(folders, ElementsAre(first.path(), second.path()));
  EXPECT_THAT(
      Files(*sink, "Loading plugin configuration"),
      ElementsAre(first.File("10-cpu.yaml"), first.File("20-cpu.json"), second.File("00-cpu.yml")));
}

TEST(IncludeFolderTest, WhichEntriesAreRead) {
  TempDir dir, elsewhere;
  std::string target = elsewhere.Write("real.conf", "collector: {linked: {all: {k: 1}}}\n");
  ASSERT_EQ(::symlink(target.c_str(), dir.File("a-link.yaml").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.File("b-dir-link.yaml").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dir.File("c-dangling.yaml").c_str()), 0);
  dir.Write("d-upper.YAML", "collector: {upper: {all: {k: 1}}}\n");
  dir.Write("e-notes.txt", "not configuration");
  dir.Mkdir("f-sub.yaml");
  dir.Write("g-top-all.yaml", "all: {k: 1}\n");
  dir.Write("h-bad-load.yaml", "load: {plugin: p, extra: 1}\n");
  dir.Write("i-ok.json", R"({"collector": {"ok": {"all": {"k": 1}}}, "load": {"plugin": "p"}})");

  auto sink = pkg::log::CaptureForTest();
  auto w = NewPluginConfigWrapper();
  w->Include = dir.path() + ":" + dir.File("missing");
  ASSERT_TRUE(w->UnmarshalIncludedPluginsJSON(std::nullopt).has_value());

  std::vector<std::string> plugins;
  for (const auto& [name, _] : w->Get(1)->Collector->Plugins) plugins.push_back(name);
  EXPECT_THAT(plugins, ElementsAre("linked", "ok"));
  EXPECT_THAT(w->Get(1)->LoadPlugins, ElementsAre("p"));

  EXPECT_THAT(Files(*sink, "Loading plugin configuration"),
              ElementsAre(dir.File("a-link.yaml"), dir.File("g-top-all.yaml"),
                          dir.File("h-bad-load.yaml"), dir.File("i-ok.json")));
  EXPECT_THAT(Files(*sink, "Ignoring subdirectory"),
              ElementsAre(dir.File("b-dir-link.yaml"), dir.File("f-sub.yaml")));
  EXPECT_THAT(Files(*sink, "Cannot follow symlink"), ElementsAre(dir.File("c-dangling.yaml")));
  // Files the schema refuses are reported with the violation's place and skipped.
  EXPECT_THAT(Files(*sink, "Error parsing plugin config, skipping"),
              ElementsAre(dir.File("g-top-all.yaml"), dir.File("h-bad-load.yaml")));
  auto read_errors = sink->WithMessage("Config read error");
  ASSERT_EQ(read_errors.size(), 2u);
  EXPECT_EQ(Field(read_errors[0], "context"), "(root)");
  EXPECT_EQ(Field(read_errors[1], "context"), "(root)::load");
  EXPECT_THAT(Field(read_errors[0], "error"), ::testing::StartsWith("Validate schema error"));
  // A missing folder is reported and the others are still read.
  auto missing = sink->WithMessage("Error reading directory");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(Field(missing[0], "path"), dir.File("missing"));
}

TEST(IncludeFolderTest, LoadSectionsOfBothVersionsReachVersionOne) {
  TempDir dir;
  dir.Write("a.yaml", "v2:\n  load: {plugin: v2-plugin, task: v2-task.yaml}\n");
  dir.Write("b.yaml", "v1:\n  load: {task: only-task.yaml}\n");
  auto w = NewPluginConfigWrapper();
  w->Include = dir.path();
  ASSERT_TRUE(w->UnmarshalIncludedPluginsJSON(std::nullopt).has_value());
  EXPECT_THAT(w->Get(1)->LoadPlugins, ElementsAre("", "v2-plugin"));
  EXPECT_THAT(w->Get(1)->LoadTasks, ElementsAre("only-task.yaml", "v2-task.yaml"));
  EXPECT_TRUE(w->Get(2)->LoadPlugins.empty());
}

TEST(IncludeFolderTest, ValuesOfTheWrongShapeStopTheControlSection) {
  for (std::string_view file : {"v1:\n  collector: cpu\n", "v2:\n  publisher: [1]\n",
                                "v1:\n  load: {plugin: 5}\n", "v1:\n  other: 5\n"}) {
    TempDir dir;
    dir.Write("bad.yaml", file);
    auto sink = pkg::log::CaptureForTest();
    Config cfg = GetDefaultConfig();
    auto r = cfg.UnmarshalJSON(R"({"plugins": {"include": ")" + dir.path() + R"("}})");
    ASSERT_FALSE(r.has_value()) << file;
    EXPECT_THAT(r.error().Text(),
                ::testing::StartsWith("failed to parse included plugins configuration: json: "))
        << file;
    EXPECT_TRUE(sink->Contains("Error loading plugin directory"));
  }
}

TEST(IncludeFolderTest, IncludeTextOfTheInlineSection) {
  TempDir dir;
  dir.Write("a.json", R"({"collector": {"cpu": {"all": {"k": 1}}}})");
  auto sink = pkg::log::CaptureForTest();

  // An include that is not a text is reported and the folders already set are read.
  auto w = NewPluginConfigWrapper();
  w->Include = dir.path();
  ASSERT_TRUE(w->UnmarshalIncludedPluginsJSON(R"({"include": 5})").has_value());
  EXPECT_TRUE(w->Get(1)->Collector->Plugins.contains("cpu"));
  auto warnings = sink->WithMessage("Error reading include path");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(Field(warnings[0], "_module"), "core-control");

  // An empty include reads nothing; stray separators name no folder.
  for (std::string include : {std::string(""), std::string(":")}) {
    sink->Clear();
    auto empty = NewPluginConfigWrapper();
    ASSERT_TRUE(empty->UnmarshalIncludedPluginsJSON(R"({"include": ")" + include + R"("})"));
    EXPECT_EQ(empty->Include, include);
    EXPECT_TRUE(empty->Get(1)->Collector->Plugins.empty());
    EXPECT_FALSE(sink->Contains("Autoloading plugins"));
  }
  // A missing or unreadable inline section is no error.
  auto unreadable = NewPluginConfigWrapper();
  unreadable->Include = dir.path();
  EXPECT_TRUE(unreadable->UnmarshalIncludedPluginsJSON("{broken").has_value());
  EXPECT_TRUE(unreadable->Get(1)->Collector->Plugins.contains("cpu"));
}

TEST(IncludeFolderTest, IncludeFilesWinOverTheInlineSection) {
  TempDir dir;
  dir.Write("a.yaml", "v1:\n  all: {key: include}\n  collector: {cpu: {all: {k: include}}}\n");
  Config cfg = GetDefaultConfig();
  ASSERT_TRUE(cfg.UnmarshalJSON(R"({"plugins": {"include": ")" + dir.path() + R"(",
      "all": {"key": "inline"}, "collector": {"cpu": {"all": {"k": "inline", "own": 1}}}}})")
                  .has_value());
  auto cpu =
      cfg.GetPluginConfigDataNode(PluginType::kCollector, "cpu", pkg::semverutil::LowestVersion());
  EXPECT_EQ(Item(cpu, "key"), R"("include")");
  EXPECT_EQ(Item(cpu, "k"), R"("include")");
  EXPECT_EQ(Item(cpu, "own"), "1");
}

TEST(IncludeFolderTest, TheExampleFileIsAValidIncludeFile) {
  TempDir dir;
  auto data = pkg::fileutils::ReadFile(std::string(ZELK_EXAMPLES_DIR) + "/plugins.d-cpu.yaml");
  ASSERT_TRUE(data.has_value());
  dir.Write("cpu.yaml", *data);
  auto sink = pkg::log::CaptureForTest();
  auto w = NewPluginConfigWrapper();
  w->Include = dir.path();
  ASSERT_TRUE(w->UnmarshalIncludedPluginsJSON(std::nullopt).has_value());
  EXPECT_FALSE(sink->Contains("Config read error"));
  EXPECT_TRUE(w->Get(1)->Collector->Plugins.contains("cpu"));
  EXPECT_THAT(w->Get(1)->LoadTasks, ElementsAre("cpu.yaml"));
}

}  // namespace
}  // namespace zelk::core::control
