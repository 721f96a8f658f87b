/*
 * Checks how documents become layers, how the layers merge into effective configurations, and when
 * the cache gives them up. Most tests feed JSON to a fresh wrapper, take version 1 from it, and
 * compare single items by their JSON text, with "<absent>" for a missing one; a string item
 * therefore appears with its quotes. The merge and delete tests look at the section tables
 * directly, which is allowed because nothing else is running then. The last test runs lookups on
 * several threads against a stream of changes and judges the cache after the readers have joined.
 */
#include "core/control/plugin_config.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/cdata/item.h"

namespace zelk::core::control {
namespace {

using cdata::ConfigDataNode;
using pkg::semverutil::Version;
using plugin::PluginType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::zelk::testing::cdata::Item;

Version V(std::string_view text) { return pkg::semverutil::FromString(text).value(); }
// Stands in the merge and delete tests for a request that names no version; it isn't above 0.0.0,
// so it reaches the plugin-wide node.
const Version& Lowest() { return pkg::semverutil::LowestVersion(); }

// Uses EXPECT because the ASSERT macros return without a value and so can't stand in a function
// that returns one.
std::shared_ptr<ConfigDataNode> Node(std::string_view json_text) {
  auto n = ConfigDataNode::New();
  EXPECT_TRUE(n->UnmarshalJSON(json_text).has_value());
  return n;
}

// Each of the keys a to d is overridden one layer further than the one before: "a" is set only in
// the common items, "d" in all four layers. The value seen for a key thus names the last layer
// that set it.
TEST(PluginConfigTest, EffectiveConfigurationMergesTheFourLayers) {
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({
    "all": {"a": "all", "b": "all", "c": "all", "d": "all"},
    "v1": {
      "collector": {
        "all": {"b": "type", "c": "type", "d": "type"},
        "cpu": {
          "all": {"c": "plugin", "d": "plugin", "interval": 5},
          "versions": {"2.1.0": {"d": "version", "interval": 10}}
        }
      },
      "publisher": {"all": {"b": "publisher"}}
    }
  })")
                  .has_value());
  auto v1 = w->Get(1);

  auto cpu21 = v1->GetPluginConfigDataNode(PluginType::kCollector, "cpu", V("2.1.0"));
  EXPECT_EQ(Item(cpu21, "a"), R"("all")");
  EXPECT_EQ(Item(cpu21, "b"), R"("type")");
  EXPECT_EQ(Item(cpu21, "c"), R"("plugin")");
  EXPECT_EQ(Item(cpu21, "d"), R"("version")");
  EXPECT_EQ(Item(cpu21, "interval"), "10");

  // Every other version of cpu has the plugin-wide value; another plugin the type's.
  EXPECT_EQ(
      Item(v1->GetPluginConfigDataNode(PluginType::kCollector, "cpu", V("2.0.0")), "interval"),
      "5");
  EXPECT_EQ(Item(v1->GetPluginConfigDataNode(PluginType::kCollector, "mem", V("1.0.0")), "d"),
            R"("type")");
  // Streaming collectors share the collector section under a key of their own.
  auto streaming = v1->GetPluginConfigDataNode(PluginType::kStreamingCollector, "cpu", V("2.1.0"));
  // The streaming type reads the same 2.1.0 node, so it also gets 10. The two cache checks that
  // follow show that each type has its own entry although the section is shared.
  EXPECT_EQ(Item(streaming, "interval"), "10");
  EXPECT_TRUE(v1->PluginCache("streaming-collector/cpu/2.1.0").second);
  EXPECT_TRUE(v1->PluginCache("collector/cpu/2.1.0").second);
  EXPECT_EQ(Item(v1->GetPluginConfigDataNode(PluginType::kPublisher, "cpu", V("2.1.0")), "b"),
            R"("publisher")");
  // An unknown type has only the common items.
  auto invalid = v1->GetPluginConfigDataNode(PluginType::kInvalid, "cpu", V("2.1.0"));
  // "d" is overridden in three collector layers, so seeing "all" here proves that no section was
  // consulted.
  EXPECT_EQ(Item(invalid, "d"), R"("all")");

  // Version 2 holds nothing of this.
  EXPECT_EQ(
      Item(w->Get(2)->GetPluginConfigDataNode(PluginType::kCollector, "cpu", V("2.1.0")), "a"),
      "<absent>");
}

// Covers the accepted but unusual inputs: a null plugin, loose items under a plugin name, short
// and unreadable version texts, and members that are skipped.
TEST(PluginConfigTest, DocumentShapesAndPrecedence) {
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({
    "collector": {
      "cpu": {"all": {"who": "top"}, "interval": 99},
      "mem": null
    },
    "v1": {
      "all": {"big": [12345678901234567890123]},
      "collector": {
        "cpu": {
          "all": {"who": "v1", "only_v1": true},
          "versions": {"1.2": {"x": 1}, "abc": {"x": 2}, "v3": {"x": 3}}
        }
      }
    },
    "include": "/ignored/here",
    "unknown": 1
  })")
                  .has_value());
  auto v1 = w->Get(1);
  // The entry is itself a node, so Item on it reads the plugin-wide items; single versions are
  // reached through Versions.
  auto cpu = v1->Collector->Plugins.at("cpu");
  // The unversioned section wins over "v1"; items straight under the plugin name count for
  // nothing.
  EXPECT_EQ(Item(cpu, "who"), R"("top")");
  EXPECT_EQ(Item(cpu, "only_v1"), "true");
  // The 99 stands beside "all" rather than in it, and only "all" and "versions" are read from a
  // plugin's object.
  EXPECT_EQ(Item(cpu, "interval"), "<absent>");
  std::vector<std::string> versions;
  for (const auto& [k, _] : cpu->Versions) versions.push_back(k);
  // "1.2" is filled up to 1.2.0, "v3" loses its prefix and becomes 3.0.0, and "abc" can't be
  // parsed and falls to 0.0.0. The order is that of the map's text keys.
  EXPECT_THAT(versions, ElementsAre("0.0.0", "1.2.0", "3.0.0"));
  EXPECT_EQ(Item(cpu->Versions.at("0.0.0"), "x"), "2");
  // A null plugin object makes an empty entry.
  ASSERT_TRUE(v1->Collector->Plugins.contains("mem"));
  EXPECT_TRUE(v1->Collector->Plugins.at("mem")->TableCopy().empty());
  // Numbers inside other values keep their digits.
  EXPECT_EQ(Item(v1->All, "big"), "[12345678901234567890123]");
  // UnmarshalJSON passes over "include", so the folder list keeps its default.
  EXPECT_EQ(w->Include, std::string(kDefaultPluginsInclude));
}

// Each row breaks a different level: a section, a plugin, a versions table, a member inside "v1",
// the whole document, and the JSON text itself.
TEST(PluginConfigTest, ValuesOfTheWrongShapeEndReading) {
  struct Case {
    std::string doc;
    std::string error_part;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"collector": "cpu"})", "cannot unmarshal string"},
           {R"({"collector": {"a": {"all": {"k": 1}}, "b": 7}})", "cannot unmarshal number"},
           {R"({"collector": {"cpu": {"versions": []}}})", "cannot unmarshal array"},
           {R"({"v1": {"all": "x"}})", "cannot unmarshal"},
           {R"([1])", "cannot unmarshal array"},
           {R"({"a": )", "unexpected end of JSON input"},
       }) {
    // A new wrapper for each row, since a failed read leaves behind what it had already applied.
    auto w = NewPluginConfigWrapper();
    auto r = w->UnmarshalJSON(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error_part)) << c.doc;
  }
  // What was applied before the failure stays.
  auto w = NewPluginConfigWrapper();
  // Plugins are walked in key order, so "a" is stored before the 7 under "b" stops the reading.
  EXPECT_FALSE(w->UnmarshalJSON(R"({"collector": {"a": {"all": {"k": 1}}, "b": 7}})"));
  EXPECT_EQ(Item(w->Get(1)->Collector->Plugins.at("a"), "k"), "1");
}

// One document carries three load sections: an unversioned one without a task, a legacy logs pair
// under "v1", and one under "v2". The "v2" section also shows that "Plugin" matches the field
// "plugin" and that an extra member does no harm.
TEST(PluginConfigTest, LoadSections) {
  auto sink = pkg::log::CaptureForTest();
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({
    "load": {"plugin": "only-plugin"},
    "v1": {"load": {"plugin": "zelk-plugin-collector-logs", "task": "my-logs.yaml"}},
    "v2": {"load": {"Plugin": "v2-plugin", "task": "v2-task.yaml", "other": 1}}
  })")
                  .has_value());
  auto v1 = w->Get(1);
  // A name left out is added as the empty text; the legacy logs pair is skipped; v2's section
  // fills v2's sets and reaches the sets the start-up loads.
  EXPECT_THAT(v1->LoadPlugins, ElementsAre("only-plugin", "v2-plugin"));
  EXPECT_THAT(v1->LoadTasks, ElementsAre("", "v2-task.yaml"));
  // The copying goes one way: the unversioned section stays out of version 2's sets.
  EXPECT_THAT(w->Get(2)->LoadPlugins, ElementsAre("v2-plugin"));
  EXPECT_THAT(w->Get(2)->LoadTasks, ElementsAre("v2-task.yaml"));
  auto legacy = sink->WithMessage("Skipping the legacy load section for logs collector v1");
  // Exactly one entry, because version 1's own section isn't applied a second time as the extra
  // target.
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(legacy[0].fields.at("load-task")), "my-logs.yaml");
  EXPECT_EQ(pkg::value::Sprint(legacy[0].fields.at("load-plugin")), "zelk-plugin-collector-logs");
  EXPECT_EQ(pkg::value::Sprint(legacy[0].fields.at("_function")), "updateLoadSection");
  EXPECT_EQ(pkg::value::Sprint(legacy[0].fields.at("_module")), "config");

  struct Case {
    const char* section;
    std::vector<std::string> plugins, tasks;
  };
  // A name left out and a name given as empty text end the same way, as an empty string in the
  // set.
  const Case cases[] = {
      {R"({"plugin": "only"})", {"only"}, {""}},
      {R"({"task": "only.yaml"})", {""}, {"only.yaml"}},
      {R"({"plugin": "", "task": ""})", {""}, {""}},
      {R"({})", {""}, {""}},
  };
  for (const Case& c : cases) {
    // The load sets only grow, so a shared wrapper would carry names from one row into the next.
    auto one = NewPluginConfigWrapper();
    ASSERT_TRUE(one->UnmarshalJSON(std::string(R"({"load": )") + c.section + "}").has_value());
    EXPECT_THAT(one->Get(1)->LoadPlugins, ::testing::ElementsAreArray(c.plugins)) << c.section;
    EXPECT_THAT(one->Get(1)->LoadTasks, ::testing::ElementsAreArray(c.tasks)) << c.section;
  }

  // A broken load section is ignored and the rest of the document applies.
  auto w2 = NewPluginConfigWrapper();
  // Decoding fails on the number 5, yet the read succeeds, because Apply drops the load section's
  // result.
  EXPECT_TRUE(w2->UnmarshalJSON(R"({"load": {"plugin": 5}, "all": {"k": 1}})").has_value());
  EXPECT_TRUE(w2->Get(1)->LoadPlugins.empty());
  EXPECT_EQ(Item(w2->Get(1)->All, "k"), "1");
}

// Compares node pointers, not only items: the same pointer means a cache hit, a different one a
// new build.
TEST(PluginConfigTest, CacheIsSharedUntilTheNextChange) {
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({"collector": {"cpu": {"all": {"k": 1}}}})").has_value());
  auto v1 = w->Get(1);
  auto first = v1->GetPluginConfigDataNode(PluginType::kCollector, "cpu", V("1.0.0"));
  EXPECT_EQ(first, v1->GetPluginConfigDataNode(PluginType::kCollector, "cpu", V("1.0.0")));

  v1->mergeAll(*Node(R"({"new": 2})"));
  auto second = v1->GetPluginConfigDataNode(PluginType::kCollector, "cpu", V("1.0.0"));
  // mergeAll cleared the cache, so this is a new node. The old one, still held by the test, isn't
  // updated and so lacks "new".
  EXPECT_NE(first, second);
  EXPECT_EQ(Item(second, "new"), "2");
  EXPECT_EQ(Item(first, "new"), "<absent>");

  // The cache operations.
  EXPECT_EQ(v1->PluginCacheMerge("collector/cpu/1.0.0", *Node(R"({"k": 7})")), second);
  // The merge wrote into the cached node itself, which "second" points to. The layer still holds
  // 1, so a new build would bring that back.
  EXPECT_EQ(Item(second, "k"), "7");
  EXPECT_EQ(v1->PluginCacheMerge("collector/none/1.0.0", *Node(R"({"k": 7})")), nullptr);
  v1->PluginCacheRemove("collector/cpu/1.0.0");
  EXPECT_FALSE(v1->PluginCache("collector/cpu/1.0.0").second);
  // The cache operations take any text as a key, not only the type/name/version form that lookups
  // use.
  v1->PluginCacheSet("x", first);
  EXPECT_EQ(v1->PluginCache("x").first, first);
  v1->PluginCacheInit();
  EXPECT_FALSE(v1->PluginCache("x").second);
}

// A change must stay within what the request names. After each merge the neighbouring nodes are
// checked as well, since an item put too high would reach other versions or plugins.
TEST(PluginConfigTest, RestMergesNeverWidenTheirReach) {
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({"collector": {"all": {"t": "type"}}})").has_value());
  auto v1 = w->Get(1);

  // A plugin without an entry: the version named gets its own node.
  v1->mergePluginConfigDataNode(PluginType::kCollector, "cpu", V("1.0.0"), *Node(R"({"k": 1})"));
  // This entry stays in the table for the rest of the test, so later merges for cpu show through
  // the same pointer.
  auto cpu = v1->Collector->Plugins.at("cpu");
  EXPECT_THAT(cpu->Versions, ::testing::SizeIs(1));
  EXPECT_EQ(Item(cpu->Versions.at("1.0.0"), "k"), "1");
  // An item here would reach each version of cpu, not just the 1.0.0 that was named.
  EXPECT_TRUE(cpu->TableCopy().empty());

  // Another version of it gets a node of its own too; the plugin-wide node stays as it was.
  v1->mergePluginConfigDataNode(PluginType::kCollector, "cpu", V("2.0.0"), *Node(R"({"k": 2})"));
  EXPECT_EQ(Item(cpu->Versions.at("2.0.0"), "k"), "2");
  EXPECT_EQ(Item(cpu->Versions.at("1.0.0"), "k"), "1");
  EXPECT_TRUE(cpu->TableCopy().empty());

  // An existing version node takes the items, the given ones winning.
  v1->mergePluginConfigDataNode(PluginType::kCollector, "cpu", V("1.0.0"),
                                *Node(R"({"k": 10, "j": 3})"));
  EXPECT_EQ(Item(cpu->Versions.at("1.0.0"), "k"), "10");

  // No version named: the plugin-wide node; no name: the type's common items.
  v1->mergePluginConfigDataNode(PluginType::kCollector, "cpu", Lowest(), *Node(R"({"p": 1})"));
  EXPECT_EQ(Item(cpu, "p"), "1");
  // The streaming type with an empty name lands in the common items of the collector section,
  // which both types share.
  v1->mergePluginConfigDataNode(PluginType::kStreamingCollector, "", Lowest(),
                                *Node(R"({"t": "changed"})"));
  EXPECT_EQ(Item(v1->Collector->All, "t"), R"("changed")");
  // A new plugin without a version gets a plugin-wide node.
  v1->mergePluginConfigDataNode(PluginType::kPublisher, "file", Lowest(), *Node(R"({"f": 1})"));
  EXPECT_EQ(Item(v1->Publisher->Plugins.at("file"), "f"), "1");
  EXPECT_TRUE(v1->Publisher->Plugins.at("file")->Versions.empty());
  // An unknown type changes nothing.
  v1->mergePluginConfigDataNode(PluginType::kInvalid, "cpu", Lowest(), *Node(R"({"z": 1})"));
  EXPECT_EQ(Item(v1->All, "z"), "<absent>");

  // Brings three layers together: k from the 1.0.0 node, p from the plugin-wide node and t from
  // the type's common items.
  auto eff = v1->GetPluginConfigDataNode(PluginType::kCollector, "cpu", V("1.0.0"));
  EXPECT_EQ(Item(eff, "k"), "10");
  EXPECT_EQ(Item(eff, "p"), "1");
  EXPECT_EQ(Item(eff, "t"), R"("changed")");
}

// The same key "k" sits in the type, plugin and version layers with different values, so a delete
// that hits the wrong layer shows at once.
TEST(PluginConfigTest, RestDeletesNeverWidenTheirReach) {
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({"collector": {
      "all": {"k": "type", "other": 1},
      "cpu": {"all": {"k": "plugin"}, "versions": {"1.0.0": {"k": "version"}}}}})")
                  .has_value());
  auto v1 = w->Get(1);
  auto cpu = v1->Collector->Plugins.at("cpu");

  // A plugin without an entry, or a version without its own node: nothing changes.
  v1->deletePluginConfigDataNodeField(PluginType::kCollector, "mem", V("1.0.0"), "k");
  v1->deletePluginConfigDataNodeField(PluginType::kCollector, "mem", Lowest(), "k");
  v1->deletePluginConfigDataNodeField(PluginType::kCollector, "cpu", V("2.0.0"), "k");
  EXPECT_EQ(Item(v1->Collector->All, "k"), R"("type")");
  EXPECT_EQ(Item(cpu, "k"), R"("plugin")");

  // With its own node present, only version 1.0.0 loses the item; the plugin-wide "k" stays until
  // the delete without a version that follows.
  v1->deletePluginConfigDataNodeField(PluginType::kCollector, "cpu", V("1.0.0"), "k");
  EXPECT_EQ(Item(cpu->Versions.at("1.0.0"), "k"), "<absent>");
  EXPECT_EQ(Item(cpu, "k"), R"("plugin")");
  v1->deletePluginConfigDataNodeField(PluginType::kCollector, "cpu", Lowest(), "k");
  EXPECT_EQ(Item(cpu, "k"), "<absent>");
  v1->deletePluginConfigDataNodeField(PluginType::kCollector, "", Lowest(), "k");
  EXPECT_EQ(Item(v1->Collector->All, "k"), "<absent>");
  EXPECT_EQ(Item(v1->Collector->All, "other"), "1");
  // Deleting a key that isn't there is allowed and does nothing.
  v1->deletePluginConfigDataNodeField(PluginType::kCollector, "cpu", Lowest(), "missing");
}

TEST(PluginConfigTest, WrittenForm) {
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({
    "all": {"a": 1},
    "collector": {"cpu": {"all": {"k": "<v>"}, "versions": {"1.0.0": {"hidden": 1}}}},
    "v2": {"publisher": {"all": {"p": 1.5}}}
  })")
                  .has_value());
  // The text is compared whole, so it also fixes the member order, with publisher before
  // processor, the escaping of < and > and the empty sections being written. The 1.0.0 item
  // "hidden" must not appear.
  EXPECT_EQ(
      w->MarshalJSON().value(),
      R"({"v1":{"all":{"a":1},"collector":{"Plugins":{"cpu":{"k":"\u003cv\u003e"}},"all":{}},)"
      R"("publisher":{"Plugins":{},"all":{}},"processor":{"Plugins":{},"all":{}}},)"
      R"("v2":{"all":{},"collector":{"Plugins":{},"all":{}},)"
      R"("publisher":{"Plugins":{},"all":{"p":1.5}},"processor":{"Plugins":{},"all":{}}}})");
}

TEST(PluginConfigTest, TraceOfTheEffectiveConfigurationMasksSecrets) {
  // Set up before the lookup, because the trace entry is written during that call.
  auto sink = pkg::log::CaptureForTest();
  auto w = NewPluginConfigWrapper();
  ASSERT_TRUE(w->UnmarshalJSON(R"({"collector": {"db": {"all": {
      "password": "hunter2", "url": "postgres://u:pw@host/db", "port": 5432}}}})")
                  .has_value());
  w->Get(1)->GetPluginConfigDataNode(PluginType::kCollector, "db", V("1.0.0"));
  auto entries = sink->WithMessage("Getting plugin config");
  ASSERT_EQ(entries.size(), 1u);
  const auto& f = entries[0].fields;
  EXPECT_EQ(pkg::value::Sprint(f.at("_block_")), "getPluginConfigDataNode");
  EXPECT_EQ(pkg::value::Sprint(f.at("_module")), "config");
  EXPECT_EQ(pkg::value::Sprint(f.at("config-cache-key")), "collector/db/1.0.0");
  std::string value = pkg::value::Sprint(f.at("config-cache-value"));
  // The port must survive, which shows that the masking picks out secrets rather than blanking the
  // whole value.
  EXPECT_THAT(value, HasSubstr("5432"));
  EXPECT_THAT(value, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(value, ::testing::Not(HasSubstr(":pw@")));
  // Searches the complete log lines as well, in case the password gets out through another field
  // or message.
  for (const auto& line : sink->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter2")));
}

// Readers building effective configurations while the REST API changes the layers: once the
// changes stop, no stale node may be left in the cache.
TEST(PluginConfigTest, ConcurrentBuildsAndChangesLeaveNoStaleCache) {
  auto w = NewPluginConfigWrapper();
  auto v1 = w->Get(1);
  // Many small changes, so that builds often overlap a clearing of the cache; few would seldom hit
  // that moment.
  constexpr int kChanges = 20000;
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    // t is captured by value, since the loop goes on changing it while the threads start. Even
    // numbers read as collector, odd ones as streaming collector, giving two cache keys over one
    // section.
    readers.emplace_back([&, t] {
      // Matches the value used below for an absent item, as a reader may look before the first
      // change has been made.
      int64_t last = -1;
      while (!done.load()) {
        auto n = v1->GetPluginConfigDataNode(
            t % 2 == 0 ? PluginType::kCollector : PluginType::kStreamingCollector, "cpu",
            V("1.0.0"));
        std::string seen = Item(n, "n");
        int64_t value = seen == "<absent>" ? -1 : std::stoll(seen);
        // Changes only ever raise the value; a node never goes back in time.
        EXPECT_GE(value, last);
        last = std::max(last, value);
      }
    });
  }
  // The first pass creates the cpu entry and its 1.0.0 node; each later pass overwrites "n" in
  // that node and clears the cache.
  for (int i = 0; i < kChanges; i++) {
    v1->mergePluginConfigDataNode(PluginType::kCollector, "cpu", V("1.0.0"),
                                  *Node("{\"n\": " + std::to_string(i) + "}"));
  }
  // Set after the last change. Once the joins return, no build is running, so whatever the cache
  // holds now is final.
  done = true;
  for (auto& r : readers) r.join();
  for (auto type : {PluginType::kCollector, PluginType::kStreamingCollector}) {
    // The last value written is 19999. A build begun before the final change but stored after it
    // would show up here as a smaller number.
    EXPECT_EQ(Item(v1->GetPluginConfigDataNode(type, "cpu", V("1.0.0")), "n"),
              std::to_string(kChanges - 1));
  }
}

}  // namespace
}  // namespace zelk::core::control
