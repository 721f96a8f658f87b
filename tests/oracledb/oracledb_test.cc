// The program zelk-plugin-collector-oracledb as a user runs it: loaded into the built daemon with
// the client, its definitions listed, and examples/tasks/oracledb.yaml created with `tolzelk task
// create -t`, publishing through the test file publisher instead of the metrics service. The
// twin (the program built with the fake database of testing/oracledb) reads the databases the
// test scripts, with its collect wait shortened; the real program finds no client library here.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "testing/daemon/daemon.h"
#include "testing/oracledb/fake.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::oracledb {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace daemon = ::zelk::testing::daemon;
namespace fake = ::zelk::testing::oracledb;
namespace sql = ::zelk::plugins::oracledb::v5::queries::sql;
namespace support = ::zelk::testing::support;

constexpr char kExampleConn[] = "oracle://zelk_monitor:CHANGE-ME@127.0.0.1:1521/ORCLPDB1";
constexpr char kA[] = "127.0.0.1:1521/ORCLPDB1";
constexpr char kConnB[] = "zelk/hunter3@127.0.0.2:1521/ORCL";
constexpr char kB[] = "127.0.0.2:1521/ORCL";

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// One collection as the file publisher wrote it: namespace text to metric.
using Batch = std::map<std::string, nlohmann::json>;

// The batches of the publisher's output file, in order.
std::vector<Batch> Batches(const std::string& out) {
  std::vector<Batch> batches;
  for (const std::string& line : Lines(support::ReadAll(out))) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("metrics")) continue;
    Batch b;
    for (const auto& m : j["metrics"]) b[m.value("namespace", "")] = m;
    batches.push_back(std::move(b));
  }
  return batches;
}

// A daemon with the publisher and `program` loaded; a twin reads the fake's script at `script`
// and waits `wait` for its databases.
struct Session {
  support::TempDir dir;
  std::string script = dir.File("script.json");
  std::string record = dir.File("record.jsonl");
  std::string out = dir.File("published.out");
  std::optional<daemon::Daemon> d;

  void Script(const std::map<std::string, fake::FakeOracle::Database>& dbs) {
    // Whole, so the fake never reads half a script.
    std::filesystem::rename(dir.Write("script.tmp", fake::WriteScript(dbs, {}, record)), script);
  }

  ::testing::AssertionResult Start(const std::string& program, const std::string& wait = "40s") {
    d.emplace(daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"),
              daemon::Env({std::string(fake::kScriptVariable) + "=" + script,
                           "ZELK_ORACLE_V1_WAIT=" + wait}));
    if (!d->Started()) return ::testing::AssertionFailure() << d->Log();
    return d->LoadPlugins(ZELK_TOLZELK_PATH, {program, testing::plugins::FilePublisherPath()});
  }

  // The example task every second into `out`, its connection string replaced by `conns`.
  ::testing::AssertionResult CreateTask(const std::string& conns,
                                        const std::string& custom_extra = "") {
    std::string task =
        support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/oracledb.yaml");
    support::ReplaceAll(task, "interval: 60s", "interval: 1s");
    support::ReplaceAll(task, std::string("          ") + kExampleConn + "\n", conns);
    support::ReplaceAll(task, "            metrics: [reads.total, writes]\n",
                        "            metrics: [reads.total, writes]\n" + custom_extra);
    task.erase(task.find("    publish:\n"));
    task +=
        "    publish:\n      - plugin_name: mock-file\n        config:\n          file: " + out +
        "\n";
    auto created =
        d->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", dir.Write("oracledb.yaml", task)});
    if (!created || created->status != 0) {
      return ::testing::AssertionFailure()
             << task << (created ? created->out + created->err : created.error().Text())
             << d->Log();
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for a batch that holds `ns`, written after the first `skip` batches.
  std::optional<Batch> BatchWith(const std::string& ns, size_t skip = 0) {
    std::optional<Batch> found;
    support::Eventually(
        [&] {
          const auto all = Batches(out);
          for (size_t i = skip; i < all.size(); ++i) {
            if (all[i].contains(ns)) found = all[i];
          }
          return found.has_value();
        },
        60s);
    return found;
  }

  void ExpectNoSecret() {
    for (const auto& line : d->Lines()) {
      EXPECT_THAT(line, Not(HasSubstr("CHANGE-ME")));
      EXPECT_THAT(line, Not(HasSubstr("hunter3")));
    }
    for (const char* target : {"/v1/tasks", "/v2/tasks", "/v3/tasks"}) {
      const auto answer = d->Do("GET", target);
      EXPECT_THAT(answer.body, Not(HasSubstr("CHANGE-ME"))) << target;
      EXPECT_THAT(answer.body, Not(HasSubstr("hunter3"))) << target;
    }
  }
};

fake::FakeOracle::Database Answering(const std::string& host) {
  fake::Shape shape;
  shape.host = host;
  auto db = fake::Catalogued(shape);
  db.answers["select sum(reads), sum(writes) from app_owner.io_stats"] =
      fake::Table({"R", "W"}, {{11.0, 22.0}});
  // Both databases are asked who they are before either answers.
  db.answers[sql::DbInfo()].delay = 300ms;
  return db;
}

TEST(OracleProgram, HelpNamesTheConfiguration) {
  for (const char* program : {ZELK_ORACLEDB_PATH, ZELK_ORACLEDB_TWIN_PATH}) {
    auto r = testing::process::Run({program, "--help"}, {}, 30s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 0) << program;
    for (const char* word : {"oracle_connection_strings", "custom_sql_queries", "40 s"}) {
      EXPECT_THAT(r->out, HasSubstr(word)) << program;
    }
  }
}

TEST(OracleProgram, TheTwinCollectsTheExampleTaskFromTwoDatabasesAtOnce) {
  Session s;
  s.Script({{kA, Answering("dbhost1")}, {kB, Answering("dbhost2")}});
  ASSERT_TRUE(s.Start(ZELK_ORACLEDB_TWIN_PATH));

  auto listed = s.d->Client(ZELK_TOLZELK_PATH, {"metric", "list", "--verbose"});
  ASSERT_TRUE(listed && listed->status == 0);
  std::string custom_line;
  for (const auto& line : Lines(listed->out)) {
    if (line.find("/oracledb/") != std::string::npos &&
        line.find("/custom/#") != std::string::npos) {
      custom_line = line;
    }
  }
  EXPECT_THAT(custom_line, HasSubstr("/oracledb/[db_host]/custom/#")) << listed->out;
  EXPECT_THAT(custom_line, HasSubstr("Custom queries")) << listed->out;

  // Three lines, one of them empty: two databases.
  ASSERT_TRUE(
      s.CreateTask(std::string("          ") + kExampleConn + "\n\n          " + kConnB + "\n"));
  const auto batch = s.BatchWith("/oracledb/dbhost2/instance_status");
  ASSERT_TRUE(batch) << support::ReadAll(s.out) << s.d->Log();
  for (const char* host : {"dbhost1", "dbhost2"}) {
    SCOPED_TRACE(host);
    const std::string base = fmt::format("/oracledb/{}/", host);
    ASSERT_TRUE(batch->contains(base + "instance_status"));
    const auto& status = batch->at(base + "instance_status");
    EXPECT_EQ(status["data"], 3) << status.dump();
    EXPECT_EQ(status["tags"].value("db_id", ""), "1234567890") << status.dump();
    EXPECT_EQ(status["tags"].value("db_version", ""), "19.0.0.0.0");
    EXPECT_EQ(status["tags"].value("db_instance_name", ""), "ORCL1");
    for (const char* name :
         {"database_status", "net/response_time", "sessions/active", "buffer/cache/hit_ratio",
          "cpu/count", "tablespace/ts_0/used_percent", "custom/writes"}) {
      EXPECT_TRUE(batch->contains(base + name)) << name;
    }
    EXPECT_EQ(batch->at(base + "custom/reads/total")["data"], 11);
    EXPECT_FALSE(batch->contains(base + "sessions/total/x"));
  }
  // Each collection opened both databases, and both were asked before either answered.
  const auto events = fake::ReadRecord(s.record);
  size_t first_answer = events.size();
  std::set<std::string> asked_before;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == "answered" && events[i].sql == sql::DbInfo()) {
      first_answer = i;
      break;
    }
    if (events[i].kind == "query" && events[i].sql == sql::DbInfo()) {
      asked_before.insert(events[i].address);
    }
  }
  EXPECT_EQ(asked_before, (std::set<std::string>{kA, kB}));
  EXPECT_LT(first_answer, events.size());
  s.ExpectNoSecret();
  EXPECT_EQ(s.d->Stop(), std::optional<int>(0)) << s.d->Log();
}

TEST(OracleProgram, TheTwinOnAFailingAndASilentDatabase) {
  Session s;
  fake::FakeOracle::Database down;
  down.unreachable = true;
  s.Script({{kA, Answering("dbhost1")}, {kB, down}});
  ASSERT_TRUE(s.Start(ZELK_ORACLEDB_TWIN_PATH, "2s"));
  ASSERT_TRUE(
      s.CreateTask(std::string("          ") + kExampleConn + "\n          " + kConnB + "\n"));
  // One failing database costs the collection its metrics.
  ASSERT_TRUE(s.d->WaitForLog(
      "errors during metrics collection: [could not open database zelk/<redacted>@127.0.0.2:1521/"
      "ORCL, "))
      << s.d->Log();
  EXPECT_TRUE(Batches(s.out).empty()) << support::ReadAll(s.out);

  // B answers, but more slowly than the collection waits: A's metrics come alone, no error, and
  // B's late worker closes its handle.
  fake::FakeOracle::Database silent = Answering("dbhost2");
  silent.answers[sql::DbInfo()].delay = 3s;
  s.Script({{kA, Answering("dbhost1")}, {kB, silent}});
  const auto batch = s.BatchWith("/oracledb/dbhost1/instance_status");
  ASSERT_TRUE(batch) << s.d->Log();
  for (const auto& [ns, m] : *batch) EXPECT_THAT(ns, Not(HasSubstr("dbhost2")));
  EXPECT_TRUE(s.d->WaitForLog("Timeout occurred")) << s.d->Log();
  ASSERT_TRUE(support::Eventually(
      [&] {
        for (const auto& e : fake::ReadRecord(s.record)) {
          if (e.kind == "close" && e.address == kB) return true;
        }
        return false;
      },
      30s))
      << s.d->Log();
  s.ExpectNoSecret();
  EXPECT_EQ(s.d->Stop(), std::optional<int>(0)) << s.d->Log();
}

// The real program: no client library is installed here, so every collection fails to open the
// database and says why, and the program stays up for the next one.
TEST(OracleProgram, TheRealProgramWithoutTheClientLibrary) {
  Session s;
  ASSERT_TRUE(s.Start(ZELK_ORACLEDB_PATH));
  ASSERT_TRUE(s.CreateTask(std::string("          ") + kExampleConn + "\n"));
  const std::string why =
      "could not open database oracle://zelk_monitor:<redacted>@127.0.0.1:1521/ORCLPDB1, Oracle "
      "client library not available: ";
  const auto failures = [&] {
    const auto lines = s.d->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(why) != std::string::npos; });
  };
  ASSERT_TRUE(s.d->WaitForLog(why)) << s.d->Log();
  // The next collection tries again, with the program still loaded.
  const auto first = failures();
  EXPECT_TRUE(support::Eventually([&] { return failures() > first; }, 60s)) << s.d->Log();
  auto plugins = s.d->Client(ZELK_TOLZELK_PATH, {"plugin", "list"});
  ASSERT_TRUE(plugins && plugins->status == 0);
  EXPECT_THAT(plugins->out, HasSubstr("oracledb"));
  EXPECT_TRUE(Batches(s.out).empty());
  s.ExpectNoSecret();
  EXPECT_EQ(s.d->Stop(), std::optional<int>(0)) << s.d->Log();
}

}  // namespace
}  // namespace zelk::tests::oracledb
