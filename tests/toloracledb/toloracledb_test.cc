// tol's Oracle sub-collector as a user runs it: the twin of tol (tol built with the fake database
// of testing/oracledb in the place of the Oracle client library) loaded into the built daemon with
// the client, examples/tasks/tol-oracledb.yaml created with `tolzelk task create -t` and
// published by the compiled-in file publisher; the fake's script rewritten under the running task
// for its faults. And the real tol, which finds no client library here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "testing/daemon/daemon.h"
#include "testing/oracledb/fake.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::toloracledb {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace sql = ::zelk::plugins::oracledb::v5::queries::sql;
using ::testing::HasSubstr;
using ::zelk::testing::oracledb::Catalogued;
using ::zelk::testing::oracledb::FakeOracle;
using ::zelk::testing::oracledb::ReadRecord;
using ::zelk::testing::oracledb::Table;
using ::zelk::testing::oracledb::WriteScript;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReadAll;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

constexpr char kExampleConn[] = "oracle://zelk_monitor:CHANGE-ME@127.0.0.1:1521/ORCLPDB1";
constexpr char kA[] = "127.0.0.1:1521/ORCLPDB1";
constexpr char kConnB[] = "zelk/hunter3@127.0.0.2:1521/ORCL";
constexpr char kB[] = "127.0.0.2:1521/ORCL";

using Publish = std::map<std::string, nlohmann::json>;  // namespace -> record

// The first publish of the file publisher's output, from its line `from` on, that holds `ns`.
std::optional<Publish> With(const std::string& out, const std::string& ns, size_t from = 0) {
  std::ifstream in(out);
  size_t i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    if (i < from || line.find("\"" + ns + "\"") == std::string::npos) continue;
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_array()) continue;
    Publish p;
    for (const auto& r : doc) p[r.value("namespace", "")] = r;
    return p;
  }
  return std::nullopt;
}

size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The record of `ns` in `p`; a failure naming what `p` holds when there is none.
const nlohmann::json& At(const Publish& p, const std::string& ns) {
  static const nlohmann::json kNone;
  auto it = p.find(ns);
  if (it != p.end()) return it->second;
  std::string names;
  for (const auto& [n, r] : p) names += n + "\n";
  ADD_FAILURE() << "no " << ns << " among\n" << names;
  return kNone;
}

size_t Count(const std::vector<FakeOracle::Event>& events, std::string_view kind,
             std::string_view address) {
  size_t n = 0;
  for (const auto& e : events) n += e.kind == kind && e.address == address;
  return n;
}

// A daemon of the test's own with `plugin` loaded, the fake's script at `script`.
struct Harness {
  TempDir dir;
  std::string script = dir.File("script.json");
  std::string record = dir.File("record.jsonl");
  std::string out = dir.File("out.json");
  std::optional<daemon::Daemon> d;
  std::string binary;

  void Script(const std::map<std::string, FakeOracle::Database>& dbs,
              const std::map<std::string, int>& restarts = {}) {
    // Whole, so the fake never reads half a script.
    const std::string tmp = dir.Write("script.json.tmp", WriteScript(dbs, restarts, record));
    std::filesystem::rename(tmp, script);
  }

  ::testing::AssertionResult Start(const std::string& plugin) {
    binary = std::filesystem::path(plugin).filename().string();
    const std::string config = dir.Write(
        "config.yaml",
        "control:\n  plugin_path: " + std::filesystem::path(plugin).parent_path().string() + "\n");
    d.emplace(
        daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
        dir.File("z.sock"),
        daemon::Env({std::string(::zelk::testing::oracledb::kScriptVariable) + "=" + script}));
    if (!d->Started()) return ::testing::AssertionFailure() << d->Log();
    return d->LoadPlugins(ZELK_TOLZELK_PATH, {plugin});
  }

  // The example task, collecting every second into `out`, its connection string replaced by
  // `conns` and `edit` applied.
  Result<::zelk::testing::process::Output> CreateTask(
      const std::vector<std::string>& conns,
      const std::vector<std::pair<std::string, std::string>>& edit = {}) {
    std::string task = ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/tol-oracledb.yaml");
    ReplaceAll(task, "interval: 10s", "interval: 1s");
    ReplaceAll(task, "binary_name: tol", "binary_name: " + binary);
    ReplaceAll(task, "/tmp/zelk-tol-oracledb.json", out);
    std::string list;
    for (const auto& c : conns) list += (list.empty() ? "" : "\n          - ") + c;
    ReplaceAll(task, kExampleConn, list);
    for (const auto& [from, to] : edit) ReplaceAll(task, from, to);
    return d->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", dir.Write("task.yaml", task)});
  }
};

// The example's custom query, and one whose three columns do not fit its two names.
FakeOracle::Database Answering() {
  auto db = Catalogued({.host = "dbhost1"});
  db.answers["select sum(reads), sum(writes) from app_owner.io_stats"] =
      Table({"R", "W"}, {{11.0, 22.0}});
  db.answers["select a, b, c from app"] = Table({"A", "B", "C"}, {{1.0, 2.0, 3.0}});
  return db;
}

std::string TaskId(const std::string& created) {
  const size_t at = created.find("ID: ");
  if (at == std::string::npos) return "";
  return created.substr(at + 4, created.find('\n', at) - at - 4);
}

TEST(TolOracleE2E, TheTwinCollectsTheExampleTaskAcrossARestart) {
  Harness s;
  s.Script({{kA, Answering()}});
  ASSERT_TRUE(s.Start(ZELK_TOL_ORACLEDB_TWIN_PATH));
  auto created = s.CreateTask({kExampleConn}, {{"    publish:",
                                                "          - sql: select a, b, c from app\n"
                                                "            metrics: [a, b]\n    publish:"}});
  ASSERT_TRUE(created && created->status == 0)
      << (created ? created->out : created.error().Text()) << s.d->Log();

  const std::string base = "/oracledb/[db_host=dbhost1]";
  ASSERT_TRUE(Eventually([&] { return With(s.out, base + "/instance_status").has_value(); }, 60s))
      << ReadAll(s.out) << s.d->Log();
  const Publish p = *With(s.out, base + "/instance_status");
  const auto& status = At(p, base + "/instance_status");
  EXPECT_EQ(status["data"], 3) << status.dump();
  EXPECT_EQ(status["tags"]["db_id"], "1234567890");
  EXPECT_EQ(status["tags"]["db_version"], "19.0.0.0.0");
  EXPECT_EQ(status["tags"]["db_instance_name"], "ORCL1");
  EXPECT_EQ(status["tags"]["collector_plugin"], "oracledb");
  EXPECT_EQ(At(p, base + "/database_status")["data"], 1);
  EXPECT_EQ(At(p, base + "/net/response_time")["unit"], "ms");
  // Custom metrics are not in the catalogue: their host element is a plain one.
  EXPECT_EQ(At(p, "/oracledb/dbhost1/custom/reads/total")["data"], 11);
  EXPECT_EQ(At(p, "/oracledb/dbhost1/custom/writes")["data"], 22);
  EXPECT_FALSE(p.contains("/oracledb/dbhost1/custom/a"));
  EXPECT_TRUE(p.contains(base + "/sessions/active"));
  EXPECT_TRUE(p.contains(base + "/tablespace/[tablespace=ts_0]/used_space")) << p.begin()->first;
  EXPECT_TRUE(s.d->WaitForLog("Could not parse result")) << s.d->Log();
  EXPECT_EQ(Count(ReadRecord(s.record), "open", kA), 1u);

  // The database restarts: the next collection's ping fails, a new handle is opened and the
  // collections go on.
  s.Script({{kA, Answering()}}, {{kA, 1}});
  ASSERT_TRUE(Eventually([&] { return Count(ReadRecord(s.record), "open", kA) == 2; }, 30s))
      << s.d->Log();
  const size_t after = LineCount(s.out);
  ASSERT_TRUE(
      Eventually([&] { return With(s.out, base + "/instance_status", after).has_value(); }, 30s))
      << s.d->Log();

  // Removing the task unloads it: no handle stays open.
  auto stop = s.d->Client(ZELK_TOLZELK_PATH, {"task", "stop", TaskId(created->out)});
  ASSERT_TRUE(stop && stop->status == 0) << (stop ? stop->out : stop.error().Text());
  auto remove = s.d->Client(ZELK_TOLZELK_PATH, {"task", "remove", TaskId(created->out)});
  ASSERT_TRUE(remove && remove->status == 0) << (remove ? remove->out : remove.error().Text());
  EXPECT_TRUE(Eventually(
      [&] {
        const auto r = ReadRecord(s.record);
        return Count(r, "open", kA) == Count(r, "close", kA);
      },
      30s))
      << s.d->Log();
  for (const auto& line : s.d->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("CHANGE-ME")));
  EXPECT_EQ(s.d->Stop(), std::optional<int>(0)) << s.d->Log();
}

TEST(TolOracleE2E, UnreachableDatabaseTimeOutAndABadTimeOut) {
  Harness s;
  FakeOracle::Database down;
  down.unreachable = true;
  down.connect_delay = 300ms;
  auto slow = Answering();
  s.Script({{kA, slow}, {kB, down}});
  ASSERT_TRUE(s.Start(ZELK_TOL_ORACLEDB_TWIN_PATH));

  // A time-out written as a duration text is refused when the task loads.
  auto bad =
      s.CreateTask({kExampleConn}, {{"collect_timeout: 30000000000", "collect_timeout: 30s"}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(s.d->WaitForLog("could not parse config json: cannot unmarshal string"))
      << bad->out << s.d->Log();

  // Two databases, one of them unreachable: its error, the other's metrics.
  auto created = s.CreateTask({kExampleConn, kConnB});
  ASSERT_TRUE(created && created->status == 0)
      << (created ? created->out : created.error().Text()) << s.d->Log();
  ASSERT_TRUE(s.d->WaitForLog(
      "could not open database zelk/<redacted>@127.0.0.2:1521/ORCL: dial tcp 127.0.0.2:1521: "
      "connect: connection refused"))
      << s.d->Log();
  ASSERT_TRUE(Eventually(
      [&] { return With(s.out, "/oracledb/[db_host=dbhost1]/instance_status").has_value(); }, 60s))
      << s.d->Log();
  // Neither password in the REST answers about the task.
  for (const std::string& target :
       std::vector<std::string>{"/v3/tasks", "/v3/tasks/" + TaskId(created->out)}) {
    const auto answer = s.d->Do("GET", target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("CHANGE-ME"))) << target;
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("hunter3"))) << target;
  }
  auto stop = s.d->Client(ZELK_TOLZELK_PATH, {"task", "stop", TaskId(created->out)});
  ASSERT_TRUE(stop && stop->status == 0);

  // One answer slower than the whole collection may take: the collection times out and its
  // worker goes on to the end of the catalogue.
  slow.answers[sql::Catalogue()[19]].delay = 1500ms;
  s.Script({{kA, slow}, {kB, down}});
  auto timed = s.CreateTask({kExampleConn},
                            {{"collect_timeout: 30000000000", "collect_timeout: 500000000"}});
  ASSERT_TRUE(timed && timed->status == 0)
      << (timed ? timed->out : timed.error().Text()) << s.d->Log();
  ASSERT_TRUE(s.d->WaitForLog("timed out collecting metrics")) << s.d->Log();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : ReadRecord(s.record)) {
          if (e.kind == "answered" && e.sql == sql::Catalogue()[38]) return true;
        }
        return false;
      },
      30s))
      << s.d->Log();
  for (const auto& line : s.d->Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("CHANGE-ME")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter3")));
  }
  EXPECT_EQ(s.d->Stop(), std::optional<int>(0)) << s.d->Log();
}

// The real tol: no client library is installed here, so each collection fails to open the
// database, says why, and tol stays up for the next one.
TEST(TolOracleE2E, RealTolWithoutTheClientLibrary) {
  Harness s;
  ASSERT_TRUE(s.Start(ZELK_TOL_PATH));
  auto created = s.CreateTask({kExampleConn});
  ASSERT_TRUE(created && created->status == 0)
      << (created ? created->out : created.error().Text()) << s.d->Log();
  const std::string why =
      "could not open database oracle://zelk_monitor:<redacted>@127.0.0.1:1521/ORCLPDB1: Oracle "
      "client library not available: ";
  ASSERT_TRUE(s.d->WaitFor([&](const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(why) != std::string::npos;
    return n >= 2;
  })) << s.d->Log();
  auto list = s.d->Client(ZELK_TOLZELK_PATH, {"plugin", "list"});
  ASSERT_TRUE(list && list->status == 0);
  EXPECT_THAT(list->out, HasSubstr("tol"));
  for (const auto& line : s.d->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("CHANGE-ME")));
  EXPECT_EQ(s.d->Stop(), std::optional<int>(0)) << s.d->Log();
}

}  // namespace
}  // namespace zelk::tests::toloracledb
