#include "plugins/zelk-plugin-collector-oracledb/oracledb/oracledb.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "testing/oracledb/fake.h"
#include "testing/support/eventually.h"

namespace zelk::plugins::oracledb::oracledb {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fake = ::zelk::testing::oracledb;
namespace sql = ::zelk::plugins::oracledb::v5::queries::sql;

constexpr char kDb1[] = "127.0.0.1:1521/ORCL";
constexpr char kDb2[] = "127.0.0.2:1521/ORCL";
constexpr char kConn1[] = "oracle://zelk:s3cret-one@127.0.0.1:1521/ORCL";
constexpr char kConn2[] = "zelk/s3cret-two@127.0.0.2:1521/ORCL";

class ProgramCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = fake::FakeOracle::New();
    previous_ = dbaccess::SetBackend(fake_);
    sink_ = pkg::log::CaptureForTest();
  }
  void TearDown() override {
    // Late workers must have closed their sessions before the fake goes.
    EXPECT_TRUE(
        zelk::testing::support::Eventually([&] { return fake_->OpenSessions() == 0; }, 10s));
    dbaccess::SetBackend(previous_);
    for (const std::string& line : sink_->Lines()) {
      EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    }
  }

  // The request of `names` (each the path below oracledb/<db_host>) with this configuration.
  static std::vector<plugin::Metric> Request(const std::vector<std::vector<std::string>>& names,
                                             const std::string& conns,
                                             std::optional<std::string> custom = std::nullopt) {
    plugin::Config cfg;
    cfg.emplace(config::kConnStringsKey, pkg::value::Value(conns));
    if (custom) cfg.emplace(config::kCustomQueriesKey, pkg::value::Value(*custom));
    std::vector<plugin::Metric> out;
    for (const auto& name : names) {
      plugin::Metric m;
      m.Namespace = plugin::NewNamespace({"oracledb"})
                        .AddDynamicElement("db_host", "")
                        .AddStaticElements(name);
      m.Config = cfg;
      out.push_back(std::move(m));
    }
    return out;
  }

  // Every metric the program defines, as the daemon requests them.
  static std::vector<plugin::Metric> RequestAll(const std::string& conns,
                                                std::optional<std::string> custom = std::nullopt) {
    auto types = Collector().GetMetricTypes({});
    EXPECT_TRUE(types);
    auto out = Request({}, conns, custom);
    for (plugin::Metric m : *types) {
      m.Config = Request({{"x"}}, conns, custom)[0].Config;
      out.push_back(std::move(m));
    }
    return out;
  }

  // Path below the root ("host/a/b") to the metric.
  static std::map<std::string, plugin::Metric> ByPath(const std::vector<plugin::Metric>& ms) {
    std::map<std::string, plugin::Metric> out;
    for (const auto& m : ms) {
      std::string p;
      for (size_t i = 1; i < m.Namespace.size(); ++i)
        p += (i > 1 ? "/" : "") + m.Namespace[i].Value;
      out[p] = m;
    }
    return out;
  }

  static double Float(const plugin::Metric& m) {
    const double* d = m.Data.If<double>();
    return d == nullptr ? -1 : *d;
  }

  std::shared_ptr<fake::FakeOracle> fake_;
  std::shared_ptr<dbaccess::Backend> previous_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
};

TEST_F(ProgramCollect, VersionAndPropertyGatesPickTheQueries) {
  struct Case {
    fake::Shape shape;
    std::vector<int> asked;
    std::vector<int> not_asked;
  };
  fake::Shape old_server;
  old_server.version = "9.2.0.8.0";
  fake::Shape new_server;
  fake::Shape no_cluster;
  no_cluster.rac = 0;
  const Case cases[] = {
      {old_server, {3, 13, 17}, {4, 6, 9, 14, 18, 23, 24, 25, 26, 27, 28}},
      {new_server, {4, 14, 18, 23, 24, 28}, {3, 13, 17}},
      {no_cluster, {4, 24}, {28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.version + " rac " + std::to_string(c.shape.rac));
    fake_->SetDatabase(kDb1, fake::Catalogued(c.shape));
    fake_->ClearRecord();
    auto got = Collector().CollectMetrics(RequestAll(kConn1));
    ASSERT_TRUE(got) << got.error().Text();
    const auto asked = fake_->Statements(kDb1);
    const std::set<std::string> set(asked.begin(), asked.end());
    for (int k : c.asked) EXPECT_TRUE(set.contains(sql::Catalogue()[k - 1])) << "query " << k;
    for (int k : c.not_asked) EXPECT_FALSE(set.contains(sql::Catalogue()[k - 1])) << "query " << k;
  }
  EXPECT_FALSE(sink_->WithMessage("skipping due to property missing").empty());
  EXPECT_FALSE(sink_->WithMessage("skipping because of version").empty());
}

TEST_F(ProgramCollect, OnlyInstanceStatusRunsNoMetricQueryButTheRest) {
  fake_->SetDatabase(kDb1, fake::Catalogued());
  fake_->SetAnswer(kDb1, "select reads, writes from app", fake::Table({"R", "W"}, {{1.0, 2.0}}));
  auto got = Collector().CollectMetrics(Request(
      {{"instance_status"}}, kConn1, "- {sql: 'select reads, writes from app', metrics: [r, w]}"));
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> want{sql::DbInfo(),       sql::IsRac(),
                                sql::IsExadata(),    sql::OnAsm(),
                                sql::ResponseTime(), "select reads, writes from app"};
  EXPECT_EQ(fake_->Statements(kDb1), want);
  const auto by = ByPath(*got);
  EXPECT_TRUE(by.contains("dbhost1/instance_status"));
  EXPECT_TRUE(by.contains("dbhost1/custom/r"));
  EXPECT_FALSE(by.contains("dbhost1/database_status"));
  // Every query this version runs is asked for by none of its metrics (3, 13 and 17 are too old).
  EXPECT_EQ(sink_->WithMessage("no metric for given query requested, skipping").size(), 36u);
}

TEST_F(ProgramCollect, StatusCodesTagsAndDynamicHost) {
  struct Case {
    std::string instance, database;
    int64_t instance_code, database_code;
  };
  const Case cases[] = {{"OPEN MIGRATE", "INSTANCE RECOVERY", 4, 3},
                        {"MOUNTED", "SUSPENDED", 2, 2},
                        {"STARTED", "ACTIVE", 1, 1},
                        {"OPEN", "WHATEVER", 3, 0},
                        {"closing", "", 0, 0}};
  for (const Case& c : cases) {
    fake::Shape shape;
    shape.instance_status = c.instance;
    shape.database_status = c.database;
    fake_->SetDatabase(kDb1, fake::Catalogued(shape));
    auto got = Collector().CollectMetrics(
        Request({{"instance_status"}, {"database_status"}, {"net", "response_time"}}, kConn1));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 3u);
    const auto by = ByPath(*got);
    ASSERT_TRUE(by.contains("dbhost1/instance_status"));
    EXPECT_EQ(*by.at("dbhost1/instance_status").Data.If<int64_t>(), c.instance_code) << c.instance;
    EXPECT_EQ(*by.at("dbhost1/database_status").Data.If<int64_t>(), c.database_code) << c.database;
    for (const auto& m : *got) {
      EXPECT_EQ(m.Namespace[1].Name, "db_host");
      EXPECT_EQ(m.Namespace[1].Value, "dbhost1");
      EXPECT_EQ(m.Tags.at("db_id"), "1234567890");
      EXPECT_EQ(m.Tags.at("db_version"), "19.0.0.0.0");
      EXPECT_EQ(m.Tags.at("db_instance_name"), "ORCL1");
      EXPECT_TRUE(m.Description.empty());
    }
  }
}

TEST_F(ProgramCollect, ResponseTimeInWholeMillisecondsAndZeroOnFailure) {
  fake_->SetDatabase(kDb1, fake::Catalogued());
  fake_->SetAnswer(kDb1, sql::ResponseTime(), fake::Table({"1"}, {{int64_t{1}}}, 12700us));
  auto got = Collector().CollectMetrics(Request({{"net", "response_time"}}, kConn1));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const int64_t* ms = (*got)[0].Data.If<int64_t>();
  ASSERT_NE(ms, nullptr);
  EXPECT_GE(*ms, 12);

  fake_->SetAnswer(kDb1, sql::ResponseTime(), fake::Failing("ORA-03113: end-of-file"));
  got = Collector().CollectMetrics(Request({{"net", "response_time"}}, kConn1));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(*(*got)[0].Data.If<int64_t>(), 0);
  EXPECT_TRUE(sink_->Contains("Could not get response time"));
}

TEST_F(ProgramCollect, CatalogueValuesDynamicElementsAndAsmSums) {
  fake::Shape shape;
  shape.rows = 3;
  fake::FakeOracle::Database db = fake::Catalogued(shape);
  db.answers[sql::Catalogue()[36]] = fake::Table(
      {"TABLESPACE_NAME", "USED", "SIZE", "PCT"},
      {{std::string("USERS DATA"), 1.0, 2.0, 3.0}, {std::string("SYSTEM"), 4.0, 5.0, 6.0}});
  db.answers[sql::Catalogue()[22]] = fake::Table({"CI", "R", "W", "RT", "WT", "BR", "BW"},
                                                 {{int64_t{1}, 10.0, 20.0, 100.0, 400.0, 1.0, 2.0},
                                                  {int64_t{2}, 30.0, 20.0, 300.0, 0.0, 3.0, 4.0}});
  fake_->SetDatabase(kDb1, db);
  auto got = Collector().CollectMetrics(RequestAll(kConn1));
  ASSERT_TRUE(got) << got.error().Text();
  const auto by = ByPath(*got);
  EXPECT_EQ(Float(by.at("dbhost1/tablespace/users_data/size")), 2.0);
  EXPECT_EQ(Float(by.at("dbhost1/tablespace/system/used_percent")), 6.0);
  EXPECT_EQ(by.at("dbhost1/tablespace/users_data/size").Namespace[3].Name, "tablespace");
  EXPECT_TRUE(by.contains("dbhost1/pga/process/proc_2/memory_used"));
  EXPECT_TRUE(by.contains("dbhost1/disk/user/user_0/used"));
  // The disks' rows add up, once.
  EXPECT_EQ(Float(by.at("dbhost1/asm/summary/reads")), 40.0);
  EXPECT_EQ(Float(by.at("dbhost1/asm/summary/writes")), 40.0);
  EXPECT_EQ(Float(by.at("dbhost1/asm/summary/read/time")), 10.0);
  EXPECT_EQ(Float(by.at("dbhost1/asm/summary/write/time")), 10.0);
  EXPECT_EQ(Float(by.at("dbhost1/asm/summary/write/bytes")), 6.0);
  EXPECT_EQ(std::count_if(got->begin(), got->end(),
                          [](const plugin::Metric& m) {
                            return m.Namespace.size() > 3 && m.Namespace[2].Value == "asm";
                          }),
            6);
  // Query 38: the first row only; query 2 from its columns 201 and 202.
  EXPECT_EQ(Float(by.at("dbhost1/disk/used")), 3801.0);
  EXPECT_EQ(Float(by.at("dbhost1/user/transactions")), 403.0);
  // No same-named metric twice.
  EXPECT_EQ(by.size(), got->size());
}

TEST_F(ProgramCollect, CustomQueriesFirstRowAndBadRows) {
  fake_->SetDatabase(kDb1, fake::Catalogued());
  fake_->SetAnswer(kDb1, "select r, w from app", fake::Table({"R", "W"}, {{5.0, 6.0}, {7.0, 8.0}}));
  fake_->SetAnswer(kDb1, "select a, b, c from three",
                   fake::Table({"A", "B", "C"}, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}));
  const std::string custom =
      "- {sql: 'select r, w from app', metrics: [reads.total, writes]}\n"
      "- {sql: 'select a, b, c from three', metrics: [x, z]}\n";
  auto got = Collector().CollectMetrics(Request({{"instance_status"}}, kConn1, custom));
  ASSERT_TRUE(got) << got.error().Text();
  const auto by = ByPath(*got);
  EXPECT_EQ(Float(by.at("dbhost1/custom/reads/total")), 5.0);
  EXPECT_EQ(Float(by.at("dbhost1/custom/writes")), 6.0);
  EXPECT_FALSE(by.contains("dbhost1/custom/x"));
  const auto bad = sink_->WithMessage("Could not parse result");
  ASSERT_EQ(bad.size(), 2u);
  for (const auto& r : bad) EXPECT_EQ(pkg::value::Sprint(r.fields.at("results_length")), "2");
}

TEST_F(ProgramCollect, AFailingDatabaseCostsTheCallItsMetrics) {
  fake_->SetDatabase(kDb1, fake::Catalogued());
  fake::FakeOracle::Database down;
  down.unreachable = true;
  fake_->SetDatabase(kDb2, down);
  auto got = Collector().CollectMetrics(
      Request({{"instance_status"}}, std::string(kConn1) + "\n" + kConn2));
  ASSERT_FALSE(got);
  const std::string text = got.error().Text();
  EXPECT_THAT(text,
              ::testing::StartsWith("errors during metrics collection: [could not open database "
                                    "zelk/<redacted>@127.0.0.2:1521/ORCL, "));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 1) << text;
}

TEST_F(ProgramCollect, CallErrors) {
  EXPECT_EQ(Collector().CollectMetrics({}).error().Text(), "no requested metrics");
  // The first metric's configuration counts, even when later ones carry the key.
  auto req = Request({{"instance_status"}, {"database_status"}}, kConn1);
  req[0].Config.erase(config::kConnStringsKey);
  EXPECT_EQ(Collector().CollectMetrics(req).error().Text(),
            "could not read oracle_connection_strings: config item not found");
  EXPECT_EQ(Collector().CollectMetrics(Request({{"instance_status"}}, "")).error().Text(),
            "no valid configuration found");

  fake::FakeOracle::Database empty = fake::Catalogued();
  empty.answers[sql::DbInfo()] = fake::Table({"A", "B", "C", "D", "E", "F"}, {});
  fake_->SetDatabase(kDb1, empty);
  EXPECT_EQ(Collector().CollectMetrics(Request({{"instance_status"}}, kConn1)).error().Text(),
            "errors during metrics collection: [could not parse database version: invalid "
            "version syntax: ]");
  fake_->SetAnswer(kDb1, sql::DbInfo(), fake::Failing("ORA-00942: table or view does not exist"));
  EXPECT_EQ(Collector().CollectMetrics(Request({{"instance_status"}}, kConn1)).error().Text(),
            "errors during metrics collection: [could not query database information: ORA-00942: "
            "table or view does not exist]");
}

TEST_F(ProgramCollect, DatabasesAreReadSideBySide) {
  fake::FakeOracle::Database slow = fake::Catalogued();
  slow.answers[sql::DbInfo()].delay = 1s;
  fake_->SetDatabase(kDb1, slow);
  fake_->SetDatabase(kDb2, slow);
  auto call = std::async(std::launch::async, [&] {
    return Collector().CollectMetrics(
        Request({{"instance_status"}}, std::string(kConn1) + "\n\n" + kConn2 + "\n"));
  });
  EXPECT_TRUE(zelk::testing::support::Eventually([&] { return fake_->InFlight() == 2; }, 10s));
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(fake_->Connects(kDb1), 1u);
  EXPECT_EQ(fake_->Connects(kDb2), 1u);
}

TEST_F(ProgramCollect, ASilentDatabaseIsLeftBehindAndClosesLater) {
  fake_->SetDatabase(kDb1, fake::Catalogued());
  fake::FakeOracle::Database silent = fake::Catalogued();
  silent.answers[sql::DbInfo()].delay = 2s;
  fake_->SetDatabase(kDb2, silent);
  auto got = Collector(200ms).CollectMetrics(
      Request({{"instance_status"}}, std::string(kConn1) + "\n" + kConn2));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Namespace[1].Value, "dbhost1");
  EXPECT_TRUE(sink_->Contains("Timeout occurred"));
  // The late worker finishes, drops its result and closes its session (checked in TearDown).
  EXPECT_TRUE(zelk::testing::support::Eventually([&] { return fake_->InFlight() == 0; }, 10s));
}

TEST_F(ProgramCollect, DefinitionsListEveryMetricOnce) {
  auto types = Collector().GetMetricTypes({});
  ASSERT_TRUE(types) << types.error().Text();
  std::map<std::string, int> count;
  std::string custom_description;
  for (const auto& m : *types) {
    ASSERT_GE(m.Namespace.size(), 3u);
    EXPECT_EQ(m.Namespace[0].Value, "oracledb");
    EXPECT_EQ(m.Namespace[1].Name, "db_host");
    EXPECT_EQ(m.Namespace[1].Value, "*");
    std::string p;
    for (size_t i = 2; i < m.Namespace.size(); ++i) p += (i > 2 ? "/" : "") + m.Namespace[i].Value;
    ++count[p];
    if (p == "custom/#") custom_description = m.Description;
    if (p == "tablespace/*/size") {
      EXPECT_EQ(m.Namespace[3].Name, "tablespace");
    }
  }
  EXPECT_EQ(custom_description, "Custom queries");
  for (const char* p : {"sessions/active", "buffer/cache/hit_ratio", "cpu/count",
                        "net/response_time", "instance_status", "database_status"}) {
    EXPECT_EQ(count[p], 1) << p;
  }
  EXPECT_EQ(types->size(), 4u + 75u - 3u);
}

}  // namespace
}  // namespace zelk::plugins::oracledb::oracledb
