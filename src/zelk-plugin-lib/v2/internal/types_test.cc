#include "zelk-plugin-lib/v2/internal/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
  EXPECT_EQ(m.Tags_->at("c"), "3");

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
