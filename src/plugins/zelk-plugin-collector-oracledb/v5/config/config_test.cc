#include "plugins/zelk-plugin-collector-oracledb/v5/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "pkg/log/log.h"

namespace zelk::plugins::oracledb::v5::config {
namespace {

using ::testing::HasSubstr;

class OracleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }
  std::shared_ptr<pkg::log::MemorySink> sink_;
};

TEST_F(OracleConfigTest, OneStringTakesTheDefaults) {
  auto c = Parse(R"({"connection_strings": ["oracle://u:p@db/ORCL"]})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ConnStrings.size(), 1u);
  EXPECT_EQ(c->CollectTimeout, 40'000'000'000);
  EXPECT_TRUE(c->CustomQueries.empty());
  EXPECT_TRUE(sink_->Contains(
      "collect_timeout should be a positive integer. Setting collect_timeout to 40s"));
}

TEST_F(OracleConfigTest, ReadsEveryKey) {
  auto c =
      Parse(R"({"Connection_Strings": ["a/b@db/S", "c/d@db2/S"], "collect_timeout": 30000000000,
                     "custom_sql_queries": [{"sql": "  -- mine\n with x as (select 1 a from dual) select a from x",
                                             "metrics": ["reads.total"]}], "other": 1})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ConnStrings.size(), 2u);
  EXPECT_EQ(c->CollectTimeout, 30'000'000'000);
  ASSERT_EQ(c->CustomQueries.size(), 1u);
  EXPECT_EQ(c->CustomQueries[0].Metrics, std::vector<std::string>{"reads.total"});
  EXPECT_FALSE(sink_->Contains(
      "collect_timeout should be a positive integer. Setting collect_timeout to 40s"));
  ASSERT_TRUE(sink_->Contains("Custom query"));
}

TEST_F(OracleConfigTest, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"connection_strings": ["x/y@h/s"], "collect_timeout": "30s"})",
       "json: cannot unmarshal string into Go struct field CollectorConfig.collect_timeout of "
       "type int64"},
      {R"({"connection_strings": []})",
       "list of connections strings should contain at least one string"},
      {"{}", "list of connections strings should contain at least one string"},
      {"", "list of connections strings should contain at least one string"},
      {R"({"connection_strings": ["x/y@h/s"], "custom_sql_queries": [{"sql": "select 1 from dual"},
          {"sql": "delete from t", "metrics": ["a"]}]})",
       "custom query at index 1 refused: the query is no SELECT or WITH statement"},
  };
  for (const auto& [raw, want] : cases) {
    auto c = Parse(raw);
    ASSERT_FALSE(c) << raw;
    EXPECT_EQ(c.error().Text(), want) << raw;
  }
  EXPECT_TRUE(sink_->Contains("Could not parse config"));
}

}  // namespace
}  // namespace zelk::plugins::oracledb::v5::config
