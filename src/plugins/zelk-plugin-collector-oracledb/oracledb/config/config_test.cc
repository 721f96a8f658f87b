#include "plugins/zelk-plugin-collector-oracledb/oracledb/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::plugins::oracledb::oracledb::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

plugin::Config Cfg(std::map<std::string, pkg::value::Value> entries) {
  plugin::Config c;
  for (auto& [k, v] : entries) c.emplace(k, std::move(v));
  return c;
}

TEST(ProgramConfig, PolicyHasTheTwoStringKeys) {
  const plugin::ConfigPolicy policy = GetPolicy();
  const auto& rules = policy.string_rules().at("oracledb").rules;
  ASSERT_TRUE(rules.contains(kConnStringsKey));
  ASSERT_TRUE(rules.contains(kCustomQueriesKey));
  EXPECT_TRUE(rules.at(kConnStringsKey).required);
  EXPECT_FALSE(rules.at(kCustomQueriesKey).required);
}

TEST(ProgramConfig, ReadsLinesAndCustomQueries) {
  auto sink = pkg::log::CaptureForTest();
  auto cfg =
      ParseConfig(Cfg({{kConnStringsKey, pkg::value::Value("a/p@h:1/s\n\noracle://u:p@h2/s\n")},
                       {kCustomQueriesKey, pkg::value::Value(R"(
- sql: select reads, writes from app_stats
  metrics: [reads.total, writes]
- sql: "  -- leading comment\n  WITH x AS (select 1 from dual) select * from x"
  metrics: [x]
)")}}));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_THAT(cfg->ConnStrings, ElementsAre("a/p@h:1/s", "oracle://u:p@h2/s"));
  ASSERT_EQ(cfg->CustomQueries.size(), 2u);
  EXPECT_EQ(cfg->CustomQueries[0].Sql, "select reads, writes from app_stats");
  EXPECT_THAT(cfg->CustomQueries[0].Metrics, ElementsAre("reads.total", "writes"));
  EXPECT_EQ(sink->WithMessage("Custom query").size(), 2u);
  EXPECT_FALSE(sink->Contains("Could not read custom queries configuration"));
  for (const std::string& line : sink->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("u:p")));
}

TEST(ProgramConfig, AbsentOrEmptyCustomQueries) {
  struct Case {
    std::optional<std::string> custom;
    bool warns;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", false}, Case{"[]", false}}) {
    auto sink = pkg::log::CaptureForTest();
    plugin::Config in = Cfg({{kConnStringsKey, pkg::value::Value("a/p@h/s")}});
    if (c.custom) in.emplace(kCustomQueriesKey, pkg::value::Value(*c.custom));
    auto cfg = ParseConfig(in);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_TRUE(cfg->CustomQueries.empty());
    EXPECT_EQ(sink->WithMessage("Could not read custom queries configuration").size(),
              c.warns ? 1u : 0u);
    EXPECT_FALSE(sink->Contains("Custom query"));
  }
}

TEST(ProgramConfig, Errors) {
  struct Case {
    plugin::Config cfg;
    std::string want;
  };
  const pkg::value::Value conn("a/p@h/s");
  const Case cases[] = {
      {Cfg({}), "could not read oracle_connection_strings: config item not found"},
      {Cfg({{kConnStringsKey, pkg::value::Value(int64_t{3})}}),
       "could not read oracle_connection_strings: config item is not a string"},
      {Cfg({{kConnStringsKey, pkg::value::Value("")}}), "no valid configuration found"},
      {Cfg({{kConnStringsKey, pkg::value::Value("\n\n")}}), "no valid configuration found"},
      {Cfg({{kConnStringsKey, conn}, {kCustomQueriesKey, pkg::value::Value("- sql: [")}}),
       "invalid configuration of custom queries: yaml: "},
      {Cfg({{kConnStringsKey, conn}, {kCustomQueriesKey, pkg::value::Value("sql: select 1")}}),
       "invalid configuration of custom queries: json: cannot unmarshal object"},
      {Cfg({{kConnStringsKey, conn},
            {kCustomQueriesKey, pkg::value::Value("- {sql: select 1 from dual, metrics: [a]}\n"
                                                  "- {sql: 'delete from t', metrics: [b]}")}}),
       "invalid configuration of custom queries: custom query at index 1 refused: "},
      {Cfg({{kConnStringsKey, conn},
            {kCustomQueriesKey,
             pkg::value::Value("- {sql: 'select 1 from dual; drop table t', metrics: [b]}")}}),
       "invalid configuration of custom queries: custom query at index 0 refused: "},
  };
  for (const Case& c : cases) {
    auto r = ParseConfig(c.cfg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want));
  }
}

}  // namespace
}  // namespace zelk::plugins::oracledb::oracledb::config
