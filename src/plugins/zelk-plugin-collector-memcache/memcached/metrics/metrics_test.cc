/*
 * Pins the catalogue's size, order and naming through the shared tree. The fixed indices follow
 * from the lengths of the name arrays, so adding or removing a name means adjusting them.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelk::plugins::memcache::metrics {
namespace {

TEST(StatisticsTree, Lists181TypesUptimeOnceRestMarkerLast) {
  auto types = StatisticsTree().GetZelkMetrics({"memcached", "*"}, false);
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), 181u);
  const auto strings = [&](size_t i) { return (*types)[i].Namespace.Strings(); };
  EXPECT_EQ(strings(0), (std::vector<std::string>{"memcached", "*", "pid"}));
  EXPECT_EQ(strings(1), (std::vector<std::string>{"memcached", "*", "uptime"}));
  // The name array lists "uptime" twice, and the tree must still report one type for it.
  EXPECT_EQ(
      std::count_if(types->begin(), types->end(),
                    [](const auto& m) { return m.Namespace.String() == "/memcached/*/uptime"; }),
      1);
  EXPECT_EQ(strings(76), (std::vector<std::string>{"memcached", "*", "settings", "maxbytes"}));
  // 76 general types and 44 settings precede this marker, hence index 120.
  EXPECT_EQ(strings(120), (std::vector<std::string>{"memcached", "*", "settings", "#"}));
  EXPECT_EQ(strings(180), (std::vector<std::string>{"memcached", "*", "#"}));
  // The items fill 121 to 147 and the slabs 149 to 166, each followed by its "#", so connections
  // start at 168.
  const auto& conn = (*types)[168].Namespace;
  EXPECT_EQ(conn.Strings(),
            (std::vector<std::string>{"memcached", "*", "connection", "*", "conn_closing"}));
  EXPECT_EQ(conn[1].Name, "endpoint");
  EXPECT_EQ(conn[3].Name, "fd");
  EXPECT_TRUE((*types)[0].Data.IsNone());
  EXPECT_TRUE((*types)[0].Tags.empty());
}

}  // namespace
}  // namespace zelk::plugins::memcache::metrics
