// tol's Oracle sub-collector inside tol's multi-collector, run by plugin library v2's collector
// context manager in process, against the fake database of testing/oracledb.
#include "plugins/zelk-plugin-collector-oracledb/v5/oracledb/oracledb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "plugins/zelk-plugin-collector-tol/collector.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "testing/oracledb/fake.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/collection.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

namespace zelk::plugins::oracledb::v5::oracledb {
namespace {

namespace internal = plugin_lib::v2::internal;
namespace proxy = internal::plugins::collector::proxy;
namespace sql = queries::sql;
using ::testing::HasSubstr;
using ::testing::Not;
using ::zelk::testing::oracledb::Catalogued;
using ::zelk::testing::oracledb::Failing;
using ::zelk::testing::oracledb::FakeOracle;
using ::zelk::testing::oracledb::Shape;
using ::zelk::testing::oracledb::Table;
using ::zelk::testing::support::Eventually;
using namespace std::chrono_literals;

constexpr char kA[] = "127.0.0.1:1521/ORCL";
constexpr char kConnA[] = "oracle://zelk:hunter2@127.0.0.1:1521/ORCL";
constexpr char kB[] = "127.0.0.2:1521/ORCL";
constexpr char kConnB[] = "zelk/hunter3@127.0.0.2:1521/ORCL";

struct Got {
  std::string unit;
  plugin::MetricType type;
  plugin::MetricValue value;
  plugin::TagMap tags;
};

double Number(const plugin::MetricValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return -1;
}

// The catalogue query numbers among the statements asked, counting from 1.
std::set<int> Asked(const std::vector<std::string>& statements) {
  std::set<int> out;
  for (const auto& s : statements) {
    for (size_t i = 0; i < sql::Catalogue().size(); ++i) {
      if (sql::Catalogue()[i] == s) out.insert(static_cast<int>(i) + 1);
    }
  }
  return out;
}

class TolOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tol::registerCollector("oracledb", NewCreator()); }
  TolOracleTest() {
    previous_ = dbaccess::SetBackend(fake_);
    manager_ = proxy::NewContextManager(
        pkg::sync::Context(),
        internal::NewCollector("tol", "0.0.0", std::make_shared<tol::collector>(false)), nullptr,
        {.clock = nullptr, .unloadRetryPause = 10ms});
  }
  ~TolOracleTest() override {
    (void)manager_->UnloadTask("t1");
    EXPECT_TRUE(Eventually([&] { return manager_.use_count() == 1; })) << "a request still runs";
    EXPECT_TRUE(Eventually([&] { return fake_->OpenSessions() == 0; })) << "a handle stays open";
    dbaccess::SetBackend(previous_);
    for (const auto& line : sink_->Lines()) {
      EXPECT_THAT(line, Not(HasSubstr("hunter"))) << "a password reached the log";
    }
  }

  Result<void> Load(std::string oracledb_config) {
    return manager_->LoadTask("t1", fmt::format(R"({{"oracledb": {}}})", oracledb_config), {});
  }

  std::map<std::string, Got> Collect(std::optional<Error>* err = nullptr) {
    std::map<std::string, Got> out;
    auto got = ::zelk::testing::v2plugin::ReadCollection(manager_->RequestCollect("t1"));
    if (err != nullptr) *err = got.err;
    for (const auto& m : got.metrics) {
      std::string ns;
      auto n = m->Namespace();
      for (size_t i = 0; i < n->Len(); ++i) ns += "|" + n->At(i).Value();
      out[ns] = Got{m->Unit(), m->Type(), m->Value(), m->Tags() ? *m->Tags() : plugin::TagMap{}};
    }
    return out;
  }

  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest();
  std::shared_ptr<FakeOracle> fake_ = FakeOracle::New();
  std::shared_ptr<dbaccess::Backend> previous_;
  std::shared_ptr<proxy::ContextManager> manager_;
};

TEST_F(TolOracleTest, VersionAndPropertyGates) {
  struct Case {
    Shape shape;
    std::set<int> asked;
    std::set<int> not_asked;
  };
  const Case cases[] = {
      {{.version = "9.2.0.8.0"},
       {3, 13, 17, 1, 2, 5, 7, 8, 10, 19, 20, 21, 22, 29, 39},
       {4, 6, 9, 14, 18, 23, 24, 25, 26, 27, 28}},
      {{.version = "19.0.0.0.0"}, {4, 14, 18, 6, 9, 23, 24, 25, 26, 27, 28}, {3, 13, 17}},
      {{.version = "19.0.0.0.0", .rac = 0, .exadata = 0, .asm_disks = false},
       {4, 14, 18},
       {23, 24, 25, 26, 27, 28}},
  };
  for (const auto& c : cases) {
    fake_->SetDatabase(kA, Catalogued(c.shape));
    fake_->ClearRecord();
    ASSERT_TRUE(Load(fmt::format(R"({{"connection_strings": ["{}"]}})", kConnA)));
    std::optional<Error> err;
    Collect(&err);
    EXPECT_FALSE(err) << err->Text();
    const std::set<int> asked = Asked(fake_->Statements(kA));
    for (int q : c.asked) EXPECT_TRUE(asked.contains(q)) << c.shape.version << " asks " << q;
    for (int q : c.not_asked) EXPECT_FALSE(asked.contains(q)) << c.shape.version << " not " << q;
    ASSERT_TRUE(manager_->UnloadTask("t1"));
  }
  // Versions before 11.1 never ask whether the storage is engineered; the last case skipped the
  // property-gated queries with the missing property named.
  bool rac_missing = false;
  for (const auto& r : sink_->WithMessage("skipping because database property is missing")) {
    rac_missing |= pkg::value::Sprint(r.fields.at("error")) == "IS_RAC_SQL property is not present";
  }
  EXPECT_TRUE(rac_missing);
}

TEST_F(TolOracleTest, MetricsTagsAndCustomQueries) {
  auto db = Catalogued({.host = "dbhost1",
                        .instance_status = "OPEN MIGRATE",
                        .database_status = "INSTANCE RECOVERY",
                        .rows = 2});
  db.answers["select reads, writes from app"] = Table({"R", "W"}, {{4.0, 5.0}, {40.0, 50.0}});
  db.answers["select a, b, c from app"] = Table({"A", "B", "C"}, {{1.0, 2.0, 3.0}});
  // The probe's round trip in whole milliseconds, the fraction dropped.
  db.answers[sql::ResponseTime()].delay = 12700us;
  db.answers[sql::Catalogue()[36]] =
      Table({"TS", "U", "S", "P"}, {{std::string("USERS DATA"), 10.0, 20.0, 50.0}});
  // Two ASM disks: the summary is their sum, added once.
  db.answers[sql::Catalogue()[22]] = Table(
      {"CI", "R", "W", "RT", "WT", "BR", "BW"},
      {{int64_t{0}, 2.0, 1.0, 10.0, 0.0, 3.0, 4.0}, {int64_t{1}, 2.0, 1.0, 30.0, 4.0, 5.0, 6.0}});
  fake_->SetDatabase(kA, db);
  ASSERT_TRUE(Load(fmt::format(R"({{"connection_strings": ["{}"], "collect_timeout": 30000000000,
      "custom_sql_queries": [{{"sql": "select reads, writes from app", "metrics": ["reads.total", "writes"]}},
                             {{"sql": "select a, b, c from app", "metrics": ["a", "b"]}}]}})",
                               kConnA)));
  std::optional<Error> err;
  auto got = Collect(&err);
  ASSERT_FALSE(err) << err->Text();

  const Got& status = got.at("|oracledb|dbhost1|instance_status");
  EXPECT_EQ(status.value, plugin::MetricValue(int64_t{4}));
  EXPECT_EQ(status.type, plugin::MetricType::kGauge);
  EXPECT_EQ(status.tags, (plugin::TagMap{{"collector_plugin", "oracledb"},
                                         {"db_id", "1234567890"},
                                         {"db_instance_name", "ORCL1"},
                                         {"db_version", "19.0.0.0.0"}}));
  EXPECT_EQ(got.at("|oracledb|dbhost1|database_status").value, plugin::MetricValue(int64_t{3}));
  const Got& rtt = got.at("|oracledb|dbhost1|net|response_time");
  EXPECT_EQ(rtt.unit, "ms");
  ASSERT_TRUE(std::holds_alternative<int64_t>(rtt.value));
  EXPECT_GE(std::get<int64_t>(rtt.value), 12);

  // Custom queries: the first row only; three columns for two names fail every row.
  EXPECT_EQ(got.at("|oracledb|dbhost1|custom|reads|total").value, plugin::MetricValue(4.0));
  EXPECT_EQ(got.at("|oracledb|dbhost1|custom|writes").value, plugin::MetricValue(5.0));
  EXPECT_EQ(got.at("|oracledb|dbhost1|custom|writes").type, plugin::MetricType::kGauge);
  EXPECT_FALSE(got.contains("|oracledb|dbhost1|custom|a"));
  bool three = false;
  for (const auto& r : sink_->WithMessage("Could not parse result")) {
    three |= pkg::value::Sprint(r.fields.at("query")) == "select a, b, c from app" &&
             pkg::value::Sprint(r.fields.at("results_length")) == "2";
  }
  EXPECT_TRUE(three);

  // Catalogue values, names and units.
  const Got& sent = got.at("|oracledb|dbhost1|net|sql|sent");
  EXPECT_EQ(sent.value, plugin::MetricValue(101.0));
  EXPECT_EQ(sent.unit, "B");
  EXPECT_EQ(sent.type, plugin::MetricType::kSum);
  EXPECT_EQ(sent.tags.at("db_instance_name"), "ORCL1");
  EXPECT_EQ(got.at("|oracledb|dbhost1|tablespace|users_data|used_space").value,
            plugin::MetricValue(10.0));
  EXPECT_EQ(got.at("|oracledb|dbhost1|pga|process|proc_1|memory_used").value,
            plugin::MetricValue(3503.0));
  EXPECT_EQ(got.at("|oracledb|dbhost1|disk|user|user_0|used").value, plugin::MetricValue(3902.0));
  EXPECT_EQ(Number(got.at("|oracledb|dbhost1|asm|summary|reads").value), 4);
  EXPECT_EQ(Number(got.at("|oracledb|dbhost1|asm|summary|read|time").value), 10);
  EXPECT_EQ(Number(got.at("|oracledb|dbhost1|asm|summary|write|time").value), 2);
  EXPECT_EQ(Number(got.at("|oracledb|dbhost1|asm|summary|write|bytes").value), 10);
  EXPECT_EQ(got.at("|oracledb|dbhost1|io_saved_by_cell_offload").unit, "B");
}

TEST_F(TolOracleTest, RestartedDatabaseGetsANewHandle) {
  fake_->SetDatabase(kA, Catalogued());
  ASSERT_TRUE(Load(fmt::format(R"({{"connection_strings": ["{}"]}})", kConnA)));
  std::optional<Error> err;
  EXPECT_FALSE(Collect(&err).empty());
  EXPECT_FALSE(err);
  EXPECT_FALSE(Collect(&err).empty());
  EXPECT_EQ(fake_->Connects(kA), 1u) << "the handle is kept between collections";

  fake_->Restart(kA);
  auto got = Collect(&err);
  EXPECT_FALSE(err) << err->Text();
  EXPECT_TRUE(got.contains("|oracledb|dbhost1|instance_status"));
  EXPECT_EQ(fake_->Connects(kA), 2u);
  EXPECT_EQ(fake_->OpenSessions(), 1u) << "the handle whose ping failed is closed";

  ASSERT_TRUE(manager_->UnloadTask("t1"));
  EXPECT_EQ(fake_->OpenSessions(), 0u);
}

TEST_F(TolOracleTest, AnUnreachableDatabaseFailsTheCollectionNotTheOther) {
  fake_->SetDatabase(kA, Catalogued());
  // Refusing takes a while, as an unreachable host's connect does.
  FakeOracle::Database down;
  down.unreachable = true;
  down.connect_delay = 1s;
  fake_->SetDatabase(kB, down);
  ASSERT_TRUE(Load(fmt::format(R"({{"connection_strings": ["{}", "{}"]}})", kConnA, kConnB)));
  std::optional<Error> err;
  auto got = Collect(&err);
  ASSERT_TRUE(err);
  const std::string report =
      "could not open database zelk/<redacted>@127.0.0.2:1521/ORCL: dial tcp 127.0.0.2:1521: "
      "connect: connection refused";
  EXPECT_THAT(err->Text(), HasSubstr("error while collecting metrics: " + report));
  EXPECT_TRUE(sink_->Contains(report));
  // The other worker ran to its end, and its metrics came with the error.
  EXPECT_TRUE(got.contains("|oracledb|dbhost1|instance_status"));
  EXPECT_TRUE(got.contains("|oracledb|dbhost1|disk|user|user_0|used"));
}

TEST_F(TolOracleTest, TimeOutLeavesTheWorkerGoingAndUnloadClosesItsHandleAfterIt) {
  auto db = Catalogued();
  db.answers[sql::Catalogue()[19]].delay = 1500ms;
  fake_->SetDatabase(kA, db);
  ASSERT_TRUE(Load(
      fmt::format(R"({{"connection_strings": ["{}"], "collect_timeout": 300000000}})", kConnA)));
  std::optional<Error> err;
  const auto started = std::chrono::steady_clock::now();
  auto got = Collect(&err);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(),
              HasSubstr("error while collecting metrics: timed out collecting metrics"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "Collect waited for its worker";
  EXPECT_TRUE(got.contains("|oracledb|dbhost1|instance_status"));
  EXPECT_FALSE(got.contains("|oracledb|dbhost1|disk|used"));

  // Unloaded while the worker waits on its answer: the handle stays open until the worker lets
  // go, the worker's later metrics are refused, and then the handle is closed.
  ASSERT_TRUE(manager_->UnloadTask("t1"));
  EXPECT_EQ(fake_->OpenSessions(), 1u);
  ASSERT_TRUE(Eventually([&] { return Asked(fake_->Statements(kA)).contains(39); }, 10s));
  ASSERT_TRUE(Eventually([&] { return fake_->OpenSessions() == 0; }, 10s));
  EXPECT_TRUE(sink_->Contains("Could not add metric: disk|used"));
}

TEST_F(TolOracleTest, ConfigurationRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format(R"({{"connection_strings": ["{}"], "collect_timeout": "30s"}})", kConnA),
       "could not parse config json: cannot unmarshal string"},
      {R"({"connection_strings": []})",
       "could not parse config list of connections strings should contain at least one string"},
      {fmt::format(R"({{"connection_strings": ["{}"], "custom_sql_queries": [
           {{"sql": "select 1 from dual; drop table t", "metrics": ["a"]}}]}})",
                   kConnA),
       "could not parse config custom query at index 0 refused"},
  };
  for (const auto& [config, want] : cases) {
    auto r = Load(config);
    ASSERT_FALSE(r) << config;
    EXPECT_THAT(r.error().Text(), HasSubstr(want));
  }
  EXPECT_EQ(fake_->Connects(kA), 0u);
}

// Without the fake, the client library is looked for: it is not installed here.
TEST_F(TolOracleTest, AbsentClientLibrary) {
  dbaccess::SetBackend(nullptr);
  ASSERT_TRUE(Load(fmt::format(R"({{"connection_strings": ["{}"]}})", kConnA)));
  for (int i = 0; i < 2; ++i) {
    std::optional<Error> err;
    EXPECT_TRUE(Collect(&err).empty());
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Text(), HasSubstr("could not open database oracle://zelk:<redacted>@127.0.0.1:"
                                       "1521/ORCL: Oracle client library not available: "));
  }
  dbaccess::SetBackend(fake_);
}

// Counts what the sub-collector defines.
class Definitions final : public plugin::CollectorDefinition {
 public:
  void AllowUndefinedMetrics() override { undefined = true; }
  void AllowValuesAtAnyNamespaceLevel() override {}
  Result<void> DefineExampleConfig(std::string_view) override { return {}; }
  void DefineGroup(std::string_view name, std::string_view) override { groups.emplace_back(name); }
  Result<void> DefineInstancesLimit(int) override { return {}; }
  void DefineMetric(std::string_view ns, std::string_view unit, bool is_default,
                    std::string_view description) override {
    EXPECT_TRUE(metrics.emplace(std::string(ns), std::string(unit)).second) << ns;
    EXPECT_FALSE(description.empty()) << ns;
    defaults[std::string(ns)] = is_default;
  }
  Result<void> DefineTasksPerInstanceLimit(int) override { return {}; }
  Result<void> SetGlobalMetricPrefix(std::string_view, bool) override { return {}; }
  bool undefined = false;
  std::vector<std::string> groups;
  std::map<std::string, std::string> metrics;
  std::map<std::string, bool> defaults;
};

TEST(TolOracleDefinition, EachNameOnce) {
  Definitions d;
  ASSERT_TRUE(collectorPlugin().PluginDefinition(d));
  EXPECT_TRUE(d.undefined);
  EXPECT_EQ(d.groups, (std::vector<std::string>{"db_host", "process", "tablespace", "user"}));
  // 3 instance metrics and 75 catalogue metrics, of which three names two queries share.
  EXPECT_EQ(d.metrics.size(), 3u + 75u - 3u);
  EXPECT_EQ(d.metrics.at("|oracledb|[db_host]|net|response_time"), "ms");
  EXPECT_TRUE(d.defaults.at("|oracledb|[db_host]|sessions|active"));
  EXPECT_FALSE(d.defaults.at("|oracledb|[db_host]|cpu|count"));
  EXPECT_EQ(d.metrics.at("|oracledb|[db_host]|tablespace|[tablespace]|used_percent"), "%");
}

}  // namespace
}  // namespace zelk::plugins::oracledb::v5::oracledb
