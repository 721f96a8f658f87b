#include "zelk-plugin-lib/v2/internal/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelk-plugin-lib/v2/plugin/modifier_tables.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugin_lib::v2::internal {
namespace {

using plugin::MetricType;
using plugin::TagMap;

Namespace HostCpuCore() {
  return Namespace({{"", "host", ""}, {"", "cpu", ""}, {"core", "0", "CPU core"}});
}

TEST(NamespaceTest, TextAndElementQueries) {
  Namespace ns = HostCpuCore();
  EXPECT_EQ(ns.String(), "/host/cpu/[core=0]");
  EXPECT_EQ(ns.Len(), 3u);
  EXPECT_EQ(Namespace().String(), "/");

  EXPECT_TRUE(ns.HasElement("[core=0]"));
  EXPECT_TRUE(ns.HasElement("host"));
  EXPECT_FALSE(ns.HasElement("0"));  // a dynamic element matches only its "[name=value]" form
  EXPECT_FALSE(ns.HasElement("core"));

  EXPECT_TRUE(ns.HasElementOn("cpu", 1));
  EXPECT_FALSE(ns.HasElementOn("cpu", 0));
  EXPECT_FALSE(ns.HasElementOn("cpu", 3));
  EXPECT_FALSE(ns.HasElementOn("host", -1));

  const plugin::NamespaceElement& core = ns.At(2);
  EXPECT_TRUE(core.IsDynamic());
  EXPECT_EQ(core.Name(), "core");
  EXPECT_EQ(core.Value(), "0");
  EXPECT_EQ(core.Description(), "CPU core");
  EXPECT_FALSE(ns.At(0).IsDynamic());
  // At is a view into the namespace, not a copy.
  EXPECT_EQ(&ns.At(1), &ns.elements[1]);
}

TEST(NamespaceTest, SeparatorIsAlwaysSlash) {
  Namespace ns({{"", "a|b", ""}, {"path", "/var/log", ""}});
  EXPECT_EQ(ns.String(), "/a|b/[path=/var/log]");
}

// Applies the modifiers to a fresh metric in their order, as the collect context does.
Metric Modified(const plugin::Modifiers& mods) {
  Metric m;
  for (const auto& mod : mods) mod->UpdateMetric(m);
  return m;
}

TEST(ModifierTest, LaterModifiersWinAndTagsAccumulate) {
  Metric tags =
      Modified({plugin::MetricTag("a", "1"), plugin::MetricTags(TagMap{{"a", "2"}, {"b", "3"}})});
  ASSERT_NE(tags.Tags(), nullptr);
  EXPECT_EQ(*tags.Tags(), (TagMap{{"a", "2"}, {"b", "3"}}));

  EXPECT_EQ(Modified({plugin::MetricUnit("%"), plugin::MetricUnit("ms")}).Unit(), "ms");
  EXPECT_EQ(Modified({plugin::MetricTypeGauge(), plugin::MetricTypeSum()}).Type(),
            MetricType::kSum);
  EXPECT_EQ(Modified({plugin::MetricTypeSum(), plugin::MetricTypeGauge()}).Type(),
            MetricType::kGauge);

  Metric untouched = Modified({});
  EXPECT_EQ(untouched.Type(), MetricType::kUnknown);
  EXPECT_EQ(untouched.Tags(), nullptr);
  EXPECT_EQ(untouched.Unit(), "");
}

TEST(ModifierTest, SharedTableIsReadWhenApplied) {
  auto table = std::make_shared<TagMap>(TagMap{{"a", "1"}});
  plugin::Modifier mod = plugin::MetricTags(table);
  (*table)["a"] = "changed";
  (*table)["b"] = "added";
  Metric m = Modified({mod});
  EXPECT_EQ(*m.Tags(), (TagMap{{"a", "changed"}, {"b", "added"}}));

  // A table of its own is copied.
  TagMap own{{"x", "1"}};
  plugin::Modifier copied = plugin::MetricTags(own);
  own["x"] = "2";
  EXPECT_EQ(*Modified({copied}).Tags(), (TagMap{{"x", "1"}}));
}

TEST(MetricTest, Setters) {
  Metric m;
  m.RemoveTags({"a"});  // no table: nothing happens
  EXPECT_EQ(m.Tags(), nullptr);

  m.AddTags({});  // an empty argument still creates the table
  ASSERT_NE(m.Tags(), nullptr);
  EXPECT_TRUE(m.Tags()->empty());

  m.AddTags({{"a", "1"}, {"b", "2"}});
  m.RemoveTags({"b", "missing"});
  EXPECT_EQ(*m.Tags(), (TagMap{{"a", "1"}}));

  // Tags() is the metric's own table: a publisher may change it in place.
  (*m.Tags())["c"] = "3";
  EXPECT_EQ(m.Tags_.get()->at("c"), "3");

  m.SetUnit("ms");
  m.SetUnit("");
  EXPECT_EQ(m.Unit(), "");
  m.SetDescription("d");
  EXPECT_EQ(m.Description(), "d");
  m.SetType(static_cast<MetricType>(42));
  EXPECT_EQ(static_cast<int>(m.Type()), 42);
  TimePoint t{std::chrono::seconds(1700000000)};
  m.SetTimestamp(t);
  EXPECT_EQ(m.Timestamp(), t);
  m.SetTimestamp(TimePoint{});
  EXPECT_EQ(m.Timestamp(), TimePoint{});
}

// Two records share one table in each of the ways the library shares them; a change of one
// record's tags, in each of the ways plugin code and modifiers change them, reaches that record
// alone and leaves the table it shared as it was.
TEST(TagTableTest, AChangeOfOneSharingRecordNeverReachesTheOther) {
  const TagMap original{{"host", "h1"}, {"dc", "eu"}};
  struct Sharing {
    std::string name;
    std::function<void(const std::shared_ptr<const TagMap>&, Metric&, Metric&)> share;
  };
  const std::vector<Sharing> sharings = {
      {"both take the table",
       [](const auto& t, Metric& a, Metric& b) {
         a.Tags_.Share(t);
         b.Tags_.Share(t);
       }},
      {"both take a tag modifier's table",
       [](const auto& t, Metric& a, Metric& b) {
         a.AddTagTable(t);
         b.AddTagTable(t);
       }},
      {"a copy of a record", [](const auto& t, Metric& a, Metric& b) {
         a.Tags_.Share(t);
         b = a;
       }}};
  struct Change {
    std::string name;
    std::function<void(Metric&)> change;
    TagMap want;
  };
  const std::vector<Change> changes = {
      {"a write through Tags()",
       [](Metric& m) {
         (*m.Tags())["dc"] = "us";
         (*m.Tags())["rack"] = "7";
       },
       {{"host", "h1"}, {"dc", "us"}, {"rack", "7"}}},
      {"AddTags",
       [](Metric& m) {
         m.AddTags({{"dc", "us"}, {"rack", "7"}});
       },
       {{"host", "h1"}, {"dc", "us"}, {"rack", "7"}}},
      {"RemoveTags",
       [](Metric& m) {
         m.RemoveTags({"dc", "missing"});
       },
       {{"host", "h1"}}},
      {"an erase through Tags()", [](Metric& m) { m.Tags()->clear(); }, {}},
  };
  for (const Sharing& s : sharings) {
    for (const Change& c : changes) {
      SCOPED_TRACE(s.name + ", " + c.name);
      auto table = std::make_shared<const TagMap>(original);
      Metric a;
      Metric b;
      s.share(table, a, b);
      ASSERT_EQ(std::as_const(a).Tags(), std::as_const(b).Tags());  // shared, not copied

      c.change(b);
      EXPECT_EQ(*std::as_const(b).Tags(), c.want);
      EXPECT_EQ(*std::as_const(a).Tags(), original);
      EXPECT_EQ(*table, original);
      // The changed record keeps its table: the non-const Tags() gives the same one again.
      EXPECT_EQ(b.Tags(), std::as_const(b).Tags());
      EXPECT_EQ(b.Tags(), b.Tags());
      // And the other record still shares the table, unchanged by reading it.
      EXPECT_EQ(std::as_const(a).Tags(), table.get());
    }
  }
}

// Plugin code may keep the table that the non-const Tags() gave it and write to it later: every
// later change of the record goes to that table, and no copy of the record sees those writes.
TEST(TagTableTest, AKeptTableStaysTheRecordsOwn) {
  auto shared = std::make_shared<const TagMap>(TagMap{{"host", "h1"}});
  Metric m;
  m.AddTagTable(shared);
  TagMap* kept = m.Tags();
  ASSERT_NE(kept, shared.get());
  (*kept)["late"] = "1";
  EXPECT_EQ(*shared, (TagMap{{"host", "h1"}}));

  m.AddTags({{"added", "2"}});
  m.AddTagTable(std::make_shared<const TagMap>(TagMap{{"merged", "3"}}));
  m.RemoveTags({"host"});
  EXPECT_EQ(m.Tags(), kept);
  EXPECT_EQ(std::as_const(m).Tags(), kept);
  EXPECT_EQ(*kept, (TagMap{{"added", "2"}, {"late", "1"}, {"merged", "3"}}));

  Metric copy = m;
  Metric assigned;
  assigned = m;
  (*kept)["after"] = "4";
  for (const Metric* other : {&copy, &assigned}) {
    EXPECT_NE(std::as_const(*other).Tags(), kept);
    EXPECT_EQ(std::as_const(*other).Tags()->count("after"), 0u);
  }

  // An own table emptied by the plugin is still the one it holds: new tags go into it.
  kept->clear();
  m.AddTagTable(shared);
  EXPECT_EQ(m.Tags(), kept);
  EXPECT_EQ(*kept, (TagMap{{"host", "h1"}}));
}

// A tag modifier's own table is shared by the records it tags first; one over a caller's table
// is not, since the caller may change that table before the next metric.
TEST(TagTableTest, OnlyTagModifiersOwnTablesAreFixed) {
  auto callers = std::make_shared<TagMap>(TagMap{{"a", "1"}});
  EXPECT_EQ(plugin::FixedTagTable(*plugin::MetricTags(callers)), nullptr);
  EXPECT_EQ(plugin::FixedTagTable(*plugin::MetricUnit("B")), nullptr);
  for (const plugin::Modifier& own :
       {plugin::MetricTag("a", "1"), plugin::MetricTags(TagMap{{"a", "1"}})}) {
    const auto* table = plugin::FixedTagTable(*own);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(**table, (TagMap{{"a", "1"}}));
    // What AddMetric makes of it, and what applying the modifier makes: the same tags.
    Metric shared;
    shared.AddTagTable(*table);
    EXPECT_EQ(std::as_const(shared).Tags(), table->get());
    EXPECT_EQ(*std::as_const(shared).Tags(), *Modified({own}).Tags());
  }
}

TEST(MetricTest, NamespaceIsACopyAndStringShowsNamespaceValueAndTags) {
  Metric m;
  m.Namespace_ = HostCpuCore().elements;
  m.Value_ = int64_t{10};
  EXPECT_EQ(m.String(), "/host/cpu/[core=0] 10 {map[]}");
  m.AddTags({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(m.String(), "/host/cpu/[core=0] 10 {map[a:1 b:2]}");

  auto ns = m.Namespace();
  auto* copy = dynamic_cast<Namespace*>(ns.get());
  ASSERT_NE(copy, nullptr);
  copy->elements[0].Value_ = "other";
  EXPECT_EQ(m.Namespace_[0].Value_, "host");
  EXPECT_EQ(ns->String(), "/other/cpu/[core=0]");
}

TEST(PluginTypeTest, Words) {
  EXPECT_EQ(String(PluginType::kCollector), "Collector");
  EXPECT_EQ(String(PluginType::kProcessor), "Processor");
  EXPECT_EQ(String(PluginType::kPublisher), "Publisher");
  EXPECT_EQ(String(PluginType::kStreamingCollector), "Streaming Collector");
  EXPECT_EQ(String(static_cast<PluginType>(7)), "Unknown plugin type");
  EXPECT_EQ(String(static_cast<PluginType>(-1)), "Unknown plugin type");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal
