/*
 * Checks the SQL texts as plain strings, without a server: how many there are, that no two are
 * equal, the exact wording of two of them, and which queries CheckQuery lets through.
 */
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"

#include <gtest/gtest.h>

#include <set>

namespace zelk::plugins::oracledb::v5::queries::sql {
namespace {

TEST(OracleSql, Texts) {
  EXPECT_EQ(Catalogue().size(), 39u);
  EXPECT_EQ(IdleEvents().size(), 89u);
  // A set drops duplicates, so a size of 39 shows that no statement was entered twice.
  EXPECT_EQ(std::set<std::string>(Catalogue().begin(), Catalogue().end()).size(), 39u);
  EXPECT_EQ(DbInfo(),
            "select vi.instance_name, vi.host_name, vi.version, vi.status, vi.database_status, "
            "vd.dbid  from v$instance vi, v$database vd");
  EXPECT_EQ(Catalogue()[29],
            "select distinct value from v$metric where metric_name='Enqueue Timeouts Per Sec' "
            "and  ROWNUM= 1");
  // The built-in statements have to pass the rule set for configured ones, so none of them may end
  // in a semicolon.
  for (const auto& q : Catalogue()) EXPECT_TRUE(CheckQuery(q)) << q;
}

TEST(OracleSql, CheckQuery) {
  // Each query is paired with whether it should pass. The semicolons in the accepted ones stand
  // inside quotes or comments.
  const std::pair<const char*, bool> cases[] = {
      {"select 1 from dual", true},
      {"  SELECT 1 FROM DUAL", true},
      {"-- reads\n/* and writes */ With x as (select 1 a from dual) select a from x", true},
      {"select ';' from dual", true},
      {"select 'it''s; fine' \"a;b\" from dual -- ; here\n", true},
      {"select 1 /* ; */ from dual", true},
      {"select 1 from dual;", false},
      {"select 1 from dual; drop table t", false},
      {"delete from t", false},
      {"selective from t", false},
      {"begin null; end;", false},
      {"/* select */ update t set a = 1", false},
      {"select 'open from dual", false},
      {"select 1 from dual /* never closed", false},
      {"", false},
  };
  for (const auto& [q, ok] : cases) EXPECT_EQ(CheckQuery(q).has_value(), ok) << q;
}

}  // namespace
}  // namespace zelk::plugins::oracledb::v5::queries::sql
