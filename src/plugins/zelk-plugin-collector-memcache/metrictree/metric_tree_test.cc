/*
 * Shows the rules for dynamic elements on small hand-built trees: how they are named, how leaves
 * are rendered, and where "*" is a wildcard rather than a plain name.
 */
#include "plugins/zelk-plugin-collector-memcache/metrictree/metric_tree.h"

#include <gtest/gtest.h>

namespace zelk::plugins::memcache::metrictree {
namespace {

TEST(McMetricTree, DynamicElementsKeepTheirValueInTheName) {
  MetricTree t("memcached");
  ASSERT_TRUE(t.AddMetric({"memcached", "*endpoint|h1", "pid"}, uint64_t{1}, {}, nullptr));
  ASSERT_TRUE(t.AddMetric({"memcached", "*endpoint", "pid"}, {}, {}, nullptr));
  // "h1" and "*" are different node names, so the two paths share only the root.
  ASSERT_EQ(t.root().Children.size(), 2u);
  EXPECT_EQ(t.root().Children[0]->Name, "h1");
  EXPECT_EQ(t.root().Children[0]->DynamicName, "endpoint|h1");
  EXPECT_EQ(t.root().Children[1]->Name, "*");
  EXPECT_EQ(t.root().Children[1]->DynamicName, "endpoint");
  EXPECT_EQ(MetricTree::nodePath(*t.root().Children[0]->Children[0]),
            (Path{"memcached", "h1", "pid"}));
  auto m = t.GetZelkMetrics({"memcached", "*"}, true);
  ASSERT_TRUE(m);
  // Two leaves exist, but only the one below h1 was given a value, and passing true leaves out the
  // one without.
  ASSERT_EQ(m->size(), 1u);
  // The namespace element takes the dynamic name, value included, whereas the node path above has
  // just "h1".
  EXPECT_EQ((*m)[0].Namespace[1].Name, "endpoint|h1");
  EXPECT_EQ((*m)[0].Description, "");
}

TEST(McMetricTree, StringListsLeaves) {
  MetricTree t("a");
  ASSERT_TRUE(t.AddMetric({"a", "b"}, {}, {}, nullptr));
  ASSERT_TRUE(t.AddMetric({"a", "c", "d"}, {}, {}, nullptr));
  EXPECT_EQ(t.String(), "/a/b\n/a/c/d\n");
}

TEST(McMetricTree, OnlyBareWildcardsMatchAnyChild) {
  MetricTree t("memcached");
  ASSERT_TRUE(t.AddMetric({"memcached", "*endpoint|h1", "items", "x"}, {}, {}, nullptr));
  // "*endpoint" is compared by name: nothing below the root is visited.
  EXPECT_EQ(t.GetZelkMetrics({"memcached", "*endpoint"}, false)->size(), 0u);
  // The same tree answers here because a bare "*" accepts the child h1, and the leaf is found
  // although it lies two levels further down.
  EXPECT_EQ(t.GetZelkMetrics({"memcached", "*"}, false)->size(), 1u);
  // A "*" in a checked path matches only a node named "*".
  EXPECT_FALSE(*t.CheckPath({"memcached", "*", "items"}));
  // The checked path may end above a leaf: "items" is enough for the stored path that goes on to
  // "x".
  EXPECT_TRUE(*t.CheckPath({"memcached", "h1", "items"}));
  MetricTree c("memcached");
  ASSERT_TRUE(
      c.AddMetric({"memcached", "*endpoint", "items", "*slabclass", "age"}, {}, {}, nullptr));
  // Here "*endpoint" without a bar made a node really named "*", so the literal comparison
  // succeeds.
  EXPECT_TRUE(*c.CheckPath({"memcached", "*", "items"}));
  EXPECT_FALSE(*c.CheckPath({"memcached", "*", "slabs"}));
}

}  // namespace
}  // namespace zelk::plugins::memcache::metrictree
