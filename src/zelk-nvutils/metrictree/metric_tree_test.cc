#include "zelk-nvutils/metrictree/metric_tree.h"

#include <gtest/gtest.h>

namespace zelk::nvutils::metrictree {
namespace {

std::vector<std::string> Names(MetricTree& t, const Path& walk) {
  struct Collect : TreeAction {
    Result<void> Action(node& n) override {
      seen.push_back(n.Name);
      return {};
    }
    std::vector<std::string> seen;
  } a;
  auto r = t.treeWalk(walk, a);
  EXPECT_TRUE(r) << r.error().Text();
  return a.seen;
}

TEST(MetricTree, PatternGivesDynamicNamesAndRefusesOthers) {
  MetricTree pattern("oracledb");
  ASSERT_TRUE(
      pattern.AddMetric({"oracledb", "*db_host", "instance_status"}, {}, {}, "st", nullptr));
  MetricTree result("oracledb");
  ASSERT_TRUE(result.AddMetric({"oracledb", "db1", "instance_status"}, int64_t{1}, {{"a", "1"}}, "",
                               &pattern));
  ASSERT_EQ(result.root().Children.size(), 1u);
  const node& db1 = *result.root().Children[0];
  EXPECT_EQ(db1.Name, "db1");
  EXPECT_EQ(db1.DynamicName, "db_host");
  // The same path written with its dynamic form reaches the same node; tags merge, value replaced.
  ASSERT_TRUE(result.AddMetric({"oracledb", "*db_host|db1", "instance_status"}, int64_t{2},
                               {{"b", "2"}}, "", &pattern));
  ASSERT_EQ(result.root().Children.size(), 1u);
  const node& leaf = *db1.Children.at(0);
  EXPECT_EQ(*leaf.Data.If<int64_t>(), 2);
  EXPECT_EQ(leaf.Tags, (Tags{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(MetricTree::nodePath(leaf), (Path{"oracledb", "*db_host|db1", "instance_status"}));

  MetricTree rest("a");
  ASSERT_TRUE(rest.AddMetric({"a", "#"}, {}, {}, "", nullptr));
  MetricTree r2("a");
  EXPECT_TRUE(r2.AddMetric({"a", "x", "y"}, int64_t{1}, {}, "", &rest));

  MetricTree leafpat("a");
  ASSERT_TRUE(leafpat.AddMetric({"a", "b"}, {}, {}, "", nullptr));
  MetricTree r3("a");
  EXPECT_TRUE(r3.AddMetric({"a", "b", "c", "d"}, int64_t{1}, {}, "", &leafpat));
  auto bad = r3.AddMetric({"a", "x"}, int64_t{1}, {}, "", &leafpat);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "metric does not match pattern, p = x, pn = a");
}

TEST(MetricTree, AddMetricErrors) {
  MetricTree t("a");
  MetricTree other("b");
  struct Case {
    Path path;
    const MetricTree* pattern;
    std::string error;
  };
  ASSERT_TRUE(t.AddMetric({"a", "b", "c"}, int64_t{1}, {}, "", nullptr));
  const std::vector<Case> cases = {
      {{}, nullptr, "invalid path"},
      {{"z"}, nullptr, "invalid root node"},
      {{"a", "b"}, &other, "invalid pattern, root nodes do not match"},
      {{"a", "b"}, nullptr, "cannot set value for not a leaf"},
      {{"a"}, nullptr, "cannot set value for not a leaf"},
  };
  for (const auto& c : cases) {
    auto r = t.AddMetric(c.path, int64_t{1}, {}, "", c.pattern);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  MetricTree single("a");
  EXPECT_TRUE(single.AddMetric({"a"}, int64_t{3}, {}, "", nullptr));
  EXPECT_EQ(*single.root().Data.If<int64_t>(), 3);
}

TEST(MetricTree, WalksVisitDepthFirstInInsertionOrder) {
  MetricTree t("a");
  ASSERT_TRUE(t.AddMetric({"a", "b", "c"}, {}, {}, "", nullptr));
  ASSERT_TRUE(t.AddMetric({"a", "d"}, {}, {}, "", nullptr));
  EXPECT_EQ(Names(t, {"a"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Names(t, {"a", "*"}), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Names(t, {"a", "[1]"}), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(Names(t, {"a", "[7]"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Names(t, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  struct Nop : TreeAction {
    Result<void> Action(node&) override { return {}; }
  } nop;
  auto r = t.treeWalk({"x", "y"}, nop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "root node [a] does not match path [x y]");
  EXPECT_EQ(t.treeWalk({}, nop).error().Text(), "invalid path");
}

TEST(MetricTree, CheckPathMatchesDynamicElements) {
  struct Case {
    Path added;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"a", "*ep", "items", "x"}, true},
      {{"a", "*ep|h1", "items"}, true},
      {{"a", "*ep", "slabs"}, false},
  };
  for (const auto& c : cases) {
    MetricTree t("a");
    ASSERT_TRUE(t.AddMetric(c.added, {}, {}, "", nullptr));
    auto r = t.CheckPath({"a", "*", "items"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << fmt::format("{}", fmt::join(c.added, "/"));
  }
}

TEST(MetricTree, MetricsTagsAndPluginNamespaces) {
  MetricTree catalogue("m");
  ASSERT_TRUE(catalogue.AddMetric({"m", "*host", "up"}, {}, {}, "is up", nullptr));
  ASSERT_TRUE(catalogue.AddMetric({"m", "*host", "down"}, {}, {}, "is down", nullptr));
  auto types = catalogue.GetZelkMetrics({"m", "*"}, false);
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), 2u);
  EXPECT_EQ((*types)[0].Namespace.Strings(), (std::vector<std::string>{"m", "*", "up"}));
  EXPECT_EQ((*types)[0].Namespace[1].Name, "host");
  EXPECT_EQ((*types)[0].Description, "is up");

  // A request naming only "up" makes a template that refuses "down".
  std::vector<plugin::Metric> requested(1);
  requested[0].Namespace = (*types)[0].Namespace;
  MetricTree tmpl = NewMetricTreeFromPluginMetrics("m", requested, &catalogue);
  MetricTree result("m");
  ASSERT_TRUE(result.AddMetric({"m", "h1", "up"}, uint64_t{1}, {}, "", &tmpl));
  EXPECT_FALSE(result.AddMetric({"m", "h1", "down"}, uint64_t{0}, {}, "", &tmpl));
  ASSERT_TRUE(result.AddMetric({"m", "h2"}, {}, {}, "", nullptr));  // a leaf without a value

  EXPECT_EQ(result.SetMetricTags({"m", "*"}, nullptr).error().Text(), "no tags requested");
  const Tags v{{"version", "1"}};
  ASSERT_TRUE(result.SetMetricTags({"m", "*"}, &v));
  auto got = result.GetZelkMetrics({"m", "*"}, true);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const plugin::Metric& m = (*got)[0];
  EXPECT_EQ(m.Namespace.Strings(), (std::vector<std::string>{"m", "h1", "up"}));
  EXPECT_EQ(m.Namespace[1].Name, "host");
  EXPECT_EQ(m.Tags, v);
  EXPECT_NE(m.Timestamp, plugin::kZeroTime);
  auto all = result.GetMetrics({"m", "*"}, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Path, (Path{"m", "*host|h1", "up"}));
  (*(*all)[0].Tags)["x"] = "y";  // the leaf's own table
  EXPECT_EQ(result.GetZelkMetrics({"m", "*"}, true)->at(0).Tags.at("x"), "y");

  plugin::Namespace ns{
      {.Value = "m"}, {.Value = "*", .Name = "host"}, {.Value = "h9", .Name = "host"}};
  EXPECT_EQ(NamespaceToPath(ns), (Path{"m", "*host", "*host|h9"}));
}

}  // namespace
}  // namespace zelk::nvutils::metrictree
