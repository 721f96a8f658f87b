#include "plugins/zelk-plugin-collector-oracledb/oracledb/queries/queries.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"

namespace zelk::plugins::oracledb::oracledb::queries {
namespace {

using ::testing::ElementsAre;

// The calculation of `query` (counted from 1) whose definition path is `name`.
const MetricCalc& Calc(int query, const std::vector<std::string>& name) {
  for (const MetricCalc& c : MetricQueries().at(query - 1).Mcs) {
    if (c.Name == name) return c;
  }
  ADD_FAILURE() << "query " << query << " has no such metric";
  static const MetricCalc none;
  return none;
}

Destinations Floats(std::initializer_list<double> v) {
  Destinations d;
  for (double x : v) d.emplace_back(x);
  return d;
}

TEST(ProgramCatalogue, HoldsTheSharedTextsAndTheProgramsNames) {
  const auto& q = MetricQueries();
  ASSERT_EQ(q.size(), 39u);
  size_t metrics = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    EXPECT_EQ(q[i].Shared->Query, v5::queries::sql::Catalogue()[i]) << "query " << i + 1;
    metrics += q[i].Mcs.size();
    for (const MetricCalc& c : q[i].Mcs) {
      EXPECT_TRUE(c.Description.empty());
      for (const std::string& e : c.Name) EXPECT_EQ(e.find('['), std::string::npos) << e;
    }
  }
  EXPECT_EQ(metrics, 75u);
  EXPECT_THAT(q[34].Mcs[0].Name, ElementsAre("pga", "process", "*process", "memory_allocated"));
  EXPECT_THAT(q[35].Mcs[0].Name, ElementsAre("tablespace", "*tablespace", "temp_space_used"));
  EXPECT_THAT(q[38].Mcs[0].Name, ElementsAre("disk", "user", "*user", "used"));
  EXPECT_TRUE(q[37].Shared->SingleRow);
  EXPECT_TRUE(q[22].Shared->SumRows);
  ASSERT_EQ(q[27].Shared->RequiredProperties.size(), 1u);
  EXPECT_EQ(q[27].Shared->RequiredProperties[0].Name, "IS_RAC_SQL");

  const auto& p = PropertyQueries();
  ASSERT_EQ(p.size(), 3u);
  std::vector<std::string> names;
  for (const auto& pq : p) names.push_back(pq.Mcs.at(0).Name.at(0));
  EXPECT_THAT(names, ElementsAre("IS_RAC_SQL", "IS_EXADATA_SQL", "ON_ASM_SQL"));
}

TEST(ProgramCatalogue, ComputesTheValuesOfItsRows) {
  struct Case {
    int query;
    std::vector<std::string> name;
    Destinations row;
    double want;
  };
  std::vector<double> gc(12, 0.0);
  const Case cases[] = {
      {14, {"buffer", "cache", "hit_ratio"}, Floats({10, 900, 100}), 99},
      {10, {"disk", "read", "time", "single_block"}, Floats({200, 50}), 2.5},
      {10, {"disk", "read", "time", "single_block"}, Floats({0, 50}), 0},
      {8, {"cpu", "utilization_by_oracle"}, Floats({500, 1000}), 50},
      {8, {"cpu", "utilization_by_oracle"}, Floats({20000, 1000}), 0.2},
      {8, {"cpu", "utilization_by_oracle"}, Floats({50, 0}), 0},
      {28, {"gc", "cr", "avg_block_receive_time"}, Floats({0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0}), 7},
      {2, {"user", "transactions"}, Floats({3, 4}), 7},
  };
  for (const Case& c : cases) {
    const MetricCalc& calc = Calc(c.query, c.name);
    ASSERT_TRUE(calc.CalcFn) << c.query;
    const auto [name, value] = calc.CalcFn(c.row);
    EXPECT_EQ(name, c.name) << c.query;
    EXPECT_DOUBLE_EQ(value, c.want) << c.query;
  }
}

TEST(ProgramCatalogue, FillsDynamicElementsWithTheSanitisedName) {
  Destinations row{std::string("USERS DATA"), 1.0, 2.0, 3.0};
  const auto [name, value] = Calc(37, {"tablespace", "*tablespace", "size"}).CalcFn(row);
  EXPECT_THAT(name, ElementsAre("tablespace", "*tablespace|users_data", "size"));
  EXPECT_DOUBLE_EQ(value, 2.0);
}

TEST(ProgramCatalogue, CustomQueriesNameTheirColumnsUnderCustom) {
  const MetricQuery q = ConvertCustomQuery("select 1, 2 from dual", {"a", "b.c"});
  EXPECT_EQ(q.Shared->Query, "select 1, 2 from dual");
  ASSERT_EQ(q.Mcs.size(), 2u);
  const Destinations d = Floats({5, 6});
  const auto [first, v1] = q.Mcs[0].CalcFn(d);
  const auto [second, v2] = q.Mcs[1].CalcFn(d);
  EXPECT_THAT(first, ElementsAre("custom", "a"));
  EXPECT_THAT(second, ElementsAre("custom", "b", "c"));
  EXPECT_EQ(q.Mcs[1].Name, second);
  EXPECT_EQ(v1, 5.0);
  EXPECT_EQ(v2, 6.0);
}

}  // namespace
}  // namespace zelk::plugins::oracledb::oracledb::queries
