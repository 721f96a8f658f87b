/*
 * Pins the metric catalogue down without a database: its size and order, the numbers its
 * calculations give and the server versions its queries apply to. The tests pick a query by its
 * 1-based number and a metric by its name parts joined with "|", hand the metric a made-up row and
 * compare the value, name and modifiers that come back. The rows list their values in the order of
 * the select lists in sql.cc, so a change of column order there has to be repeated here.
 */
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

namespace zelk::plugins::oracledb::v5::queries {
namespace {

using ::testing::ElementsAre;

// Number 1 is index 0. A number outside the catalogue, 0 included, makes at() throw instead of
// reading past the end.
const MetricQuery& Query(int number) { return Queries().at(number - 1); }

// The reference points into q, so q has to outlive it. A part filled from the row is looked up by
// its bracketed placeholder, such as "[tablespace]". An unknown name throws, which fails the test
// that asked for it.
const Metric& Named(const MetricQuery& q, std::string_view name) {
  for (const auto& m : q.Mcs) {
    if (fmt::format("{}", fmt::join(m.Name, "|")) == name) return m;
  }
  throw std::runtime_error("no metric " + std::string(name));
}

Row Of(std::initializer_list<dbaccess::Dest> values) { return Row(values); }

TEST(OracleQueries, CatalogueShape) {
  ASSERT_EQ(Queries().size(), 39u);
  size_t metrics = 0;
  for (const auto& q : Queries()) {
    metrics += q.Mcs.size();
    // Every calculation reads only what the query's destinations hold.
    const Row row = q.Args();
    // The value is dropped on purpose: the row holds just the initial destinations, and the call
    // has to get through without reading a column that is not there.
    for (const auto& m : q.Mcs) (void)m.Calculate(row);
  }
  EXPECT_EQ(metrics, 75u);
  ASSERT_EQ(PropertyQueries().size(), 3u);
  EXPECT_THAT(PropertyQueries()[0].Mcs[0].Name, ElementsAre("IS_RAC_SQL"));
  EXPECT_THAT(PropertyQueries()[1].Mcs[0].Name, ElementsAre("IS_EXADATA_SQL"));
  EXPECT_THAT(PropertyQueries()[2].Mcs[0].Name, ElementsAre("ON_ASM_SQL"));
  ASSERT_EQ(InstanceMetrics().size(), 3u);
  EXPECT_THAT(InstanceMetrics()[2].Name, ElementsAre("net", "response_time"));
  EXPECT_EQ(InstanceMetrics()[2].Unit, "ms");
  // Only query 38 is single-row; only 23 sums its rows.
  for (int i = 1; i <= 39; ++i) {
    EXPECT_EQ(Query(i).SingleRow, i == 38) << i;
    EXPECT_EQ(Query(i).SumRows, i == 23) << i;
  }
  EXPECT_EQ(Query(28).RequiredProperties[0].Name, "IS_RAC_SQL");
  EXPECT_EQ(Query(23).RequiredProperties[0].Name, "ON_ASM_SQL");
  EXPECT_EQ(Named(Query(24), "io_saved_by_cell_offload").Unit, "B");
}

TEST(OracleQueries, Values) {
  struct Case {
    int query;
    const char* metric;
    Row row;
    double want;
  };
  // The rows follow the select lists. Query 14: 10 physical reads over 900 + 100 gets leave 99
  // percent; query 13 first takes both direct counts off, 30 - 10 - 10 = 10. Query 10: 50
  // hundredths of a second over 200 waits are 2.5 ms. Query 28: 2 * 10 / 4 = 5 for the receive
  // time and (1 + 2 + 3) * 10 / 20 = 3 for the service time. With no blocks received, the cr
  // metric is expected to give the bare time, 7, and the current one 0.
  const Case cases[] = {
      {14, "buffer|cache|hit_ratio", Of({10.0, 900.0, 100.0}), 99},
      {14, "buffer|cache|hit_ratio", Of({10.0, 0.0, 0.0}), 0},
      {13, "buffer|cache|hit_ratio", Of({30.0, 10.0, 10.0, 900.0, 100.0}), 99},
      {10, "disk|read|time|single_block", Of({200.0, 50.0}), 2.5},
      {10, "disk|read|time|single_block", Of({0.0, 50.0}), 0},
      {8, "cpu|utilization_by_oracle", Of({500.0, 1000.0}), 50},
      {8, "cpu|utilization_by_oracle", Of({20000.0, 1000.0}), 0.2},
      {8, "cpu|utilization_by_oracle", Of({500.0, 0.0}), 0},
      {9, "cpu|utilization", Of({25.0, 75.0}), 25},
      {28, "gc|cr|avg_block_receive_time",
       Of({0.0, 0.0, 0.0, 0.0, 0.0, 7.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}), 7},
      {28, "gc|cr|avg_block_receive_time",
       Of({0.0, 0.0, 0.0, 0.0, 4.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}), 5},
      {28, "lms|service_time", Of({1.0, 2.0, 3.0, 20.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}),
       3},
      {28, "gc|current|avg_block_receive_time",
       Of({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 9.0}), 0},
      {2, "user|transactions", Of({3.0, 4.0}), 7},
      {29, "shared_pool|free_percent", Of({25.0, 200.0}), 12.5},
      {24, "io_saved_by_cell_offload", Of({1.0, 4.0}), 25},
      {25, "flash_cache|hit_ratio", Of({1.0, 0.0}), 0},
      {23, "asm|summary|read|time", Of({std::string("0"), 4.0, 2.0, 10.0, 8.0, 1.0, 1.0}), 2.5},
      {23, "asm|summary|write|time", Of({std::string("0"), 4.0, 0.0, 10.0, 8.0, 1.0, 1.0}), 0},
      {23, "asm|summary|write|bytes", Of({std::string("0"), 4.0, 0.0, 10.0, 8.0, 1.0, 3.0}), 3},
  };
  for (const auto& c : cases) {
    const Calculated got = Named(Query(c.query), c.metric).Calculate(c.row);
    EXPECT_DOUBLE_EQ(got.Value, c.want) << c.query << " " << c.metric;
  }
}

TEST(OracleQueries, DynamicElementsAndModifiers) {
  const auto used = Named(Query(37), "tablespace|[tablespace]|used_space")
                        .Calculate(Of({std::string("USERS DATA"), 10.0, 20.0, 50.0}));
  // The first column replaces the bracketed part, in lower case and with the blank turned into an
  // underscore. The value is the column after it, 10.
  EXPECT_THAT(used.Name, ElementsAre("tablespace", "users_data", "used_space"));
  EXPECT_EQ(used.Value, 10);
  // Type, then unit.
  EXPECT_EQ(used.Modifiers.size(), 2u);
  const auto pga = Named(Query(35), "pga|process|[process]|memory_total")
                       .Calculate(Of({std::string("Freeable"), 1.0, 2.0, 3.0}));
  EXPECT_THAT(pga.Name, ElementsAre("pga", "process", "freeable", "memory_total"));
  // The columns are category, allocated, used and max_allocated; this metric reads the last one.
  EXPECT_EQ(pga.Value, 3);
  const auto commits = Named(Query(2), "user|commits").Calculate(Of({5.0, 6.0}));
  EXPECT_EQ(commits.Modifiers.size(), 1u);
  EXPECT_EQ(commits.Value, 5);
}

TEST(OracleQueries, CustomQuery) {
  // A custom metric is named "custom" plus the column name split at its dots, so "b.c" gives three
  // parts.
  const MetricQuery q = ConvertCustomQuery("select a, b from t", {"a", "b.c"});
  EXPECT_EQ(q.Query, "select a, b from t");
  EXPECT_TRUE(q.SingleRow);
  EXPECT_FALSE(q.VersionMin || q.VersionMax);
  EXPECT_TRUE(q.RequiredProperties.empty());
  ASSERT_EQ(q.Mcs.size(), 2u);
  EXPECT_THAT(q.Mcs[0].Name, ElementsAre("custom", "a"));
  EXPECT_THAT(q.Mcs[1].Name, ElementsAre("custom", "b", "c"));
  // Args gives one destination per column, and each metric reads the one at its own position: 4
  // for the first, 8 for the second.
  Row row = q.Args();
  ASSERT_EQ(row.size(), 2u);
  row[0] = 4.0;
  row[1] = 8.0;
  EXPECT_EQ(q.Mcs[0].Calculate(row).Value, 4);
  EXPECT_EQ(q.Mcs[1].Calculate(row).Value, 8);
  EXPECT_EQ(q.Mcs[1].Calculate(row).Modifiers.size(), 1u);
}

TEST(OracleQueries, SharedNamesHaveDisjointVersions) {
  const auto v9 = version::NewOracleDbMust("9.2.0.8.0");
  const auto v19 = version::NewOracleDbMust("19.0.0.0.0");
  // Both bounds are inclusive, and a missing bound leaves that side open.
  auto runs = [](const MetricQuery& q, const version::OracleDbVersion& v) {
    return (!q.VersionMin || v.GE(*q.VersionMin)) && (!q.VersionMax || v.LE(*q.VersionMax));
  };
  std::set<int> on9, on19;
  for (int i = 1; i <= 39; ++i) {
    if (runs(Query(i), v9)) on9.insert(i);
    if (runs(Query(i), v19)) on19.insert(i);
  }
  // Each number in this list and the one after it in the next list form a pair, 3 with 4 for
  // example: the old server runs the first, the new server the second.
  for (int i : {3, 13, 17}) EXPECT_TRUE(on9.contains(i) && !on19.contains(i)) << i;
  for (int i : {4, 14, 18}) EXPECT_TRUE(!on9.contains(i) && on19.contains(i)) << i;
  for (int i : {6, 9, 23, 24, 25, 26, 27, 28}) EXPECT_FALSE(on9.contains(i)) << i;
}

}  // namespace
}  // namespace zelk::plugins::oracledb::v5::queries
