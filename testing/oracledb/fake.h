// A fake Oracle database server for the database access layer of the Oracle collectors: put in
// the place of the client library with dbaccess::SetBackend, it answers each statement text with
// the columns and rows scripted for it (or an error, after an optional delay), and records what
// the collectors did: the statements asked, the sessions opened and closed and the calls in
// progress.
//
//   auto fake = FakeOracle::New();
//   dbaccess::SetBackend(fake);
//   FakeOracle::Database db;
//   db.answers["SELECT 1 FROM DUAL"] = Table({"1"}, {{int64_t{1}}});
//   fake->SetDatabase("127.0.0.1:1521/ORCL", db);   // oracle://u:p@127.0.0.1:1521/ORCL
//   ... run the collector ...
//   EXPECT_THAT(fake->Statements("127.0.0.1:1521/ORCL"), Contains("SELECT 1 FROM DUAL"));
//   EXPECT_EQ(fake->OpenSessions(), 0u);
//
// Databases are told apart by the address of the connection string ("host:port/service"). A
// program under test in another process reads the same script from a JSON file (ReadScript, the
// twins' ZELK_ORACLE_FAKE_SCRIPT) and, when the script names one, appends its record to a file
// of JSON lines (ReadRecord).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"

namespace zelk::testing::oracledb {

namespace dbaccess = ::zelk::plugins::oracledb::dbaccess;

// The variable a twin reads the path of its script from.
inline constexpr char kScriptVariable[] = "ZELK_ORACLE_FAKE_SCRIPT";

class FakeOracle final : public dbaccess::Backend {
 public:
  // The answer to one statement text.
  struct Answer {
    std::vector<std::string> columns;
    std::vector<std::vector<dbaccess::Cell>> rows;
    // When set the statement fails with this text (after the delay).
    std::optional<std::string> error;
    std::chrono::microseconds delay{0};
  };
  struct Database {
    // Connecting fails, after `connect_delay`.
    bool unreachable = false;
    // How long connecting takes.
    std::chrono::microseconds connect_delay{0};
    // Pings of its sessions fail (their statements still run).
    bool ping_fails = false;
    std::map<std::string, Answer, std::less<>> answers;
  };
  // One thing a session did, in order.
  struct Event {
    std::string kind;  // "open", "close", "ping", "query" (asked), "answered"
    std::string address;
    std::string sql;  // for "query" and "answered"
  };

  static std::shared_ptr<FakeOracle> New();
  // A fake that reads its databases from the script at `path` now and again whenever the file
  // changed, at every connect and ping. A database whose "restarts" count grew is restarted.
  //
  //   {"record": "/tmp/t/record.jsonl",
  //    "databases": {"127.0.0.1:1521/ORCL": {
  //        "unreachable": false, "connect_delay": "0s", "ping_fails": false, "restarts": 0,
  //        "answers": [{"sql": "SELECT 1 FROM DUAL", "columns": ["1"], "rows": [[1]],
  //                     "error": null, "delay": "0s"}]}}}
  //
  // Cells: JSON integers read as integers, other numbers as floats, texts as texts, null as NULL.
  static Result<std::shared_ptr<FakeOracle>> FromScript(std::string path);
  ~FakeOracle() override;

  void SetDatabase(std::string address, Database db);
  void SetAnswer(std::string_view address, std::string sql, Answer answer);
  // Drops the database's sessions as a restarted server would: their pings and statements fail
  // from now on; new sessions work.
  void Restart(std::string_view address);

  // The statements asked of the database, in order.
  std::vector<std::string> Statements(std::string_view address) const;
  std::vector<Event> Events() const;
  void ClearRecord();
  // Sessions opened and not yet closed, of every database.
  size_t OpenSessions() const;
  // Statements and pings in progress (a delayed answer counts until it is given).
  size_t InFlight() const;
  // Sessions ever opened with the database.
  size_t Connects(std::string_view address) const;

  Result<std::unique_ptr<dbaccess::Connection>> Connect(const dbaccess::ConnSpec& spec) override;

  struct State;

 private:
  explicit FakeOracle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// An answer of these columns and rows, and one that fails with `error`, each after `delay`.
FakeOracle::Answer Table(std::vector<std::string> columns,
                         std::vector<std::vector<dbaccess::Cell>> rows,
                         std::chrono::microseconds delay = {});
FakeOracle::Answer Failing(std::string error, std::chrono::microseconds delay = {});

// A database that answers every statement of the Oracle collectors: the identity, the probe, the
// three properties and the 39 catalogue queries, each with numbers of its own (query k, column c
// gives k × 100 + c, counting from 1); the process, tablespace and owner queries and the ASM
// disks give `rows` rows each, named "PROC <i>", "TS <i>" and "USER <i>".
struct Shape {
  std::string version = "19.0.0.0.0";
  std::string host = "dbhost1";
  std::string instance = "ORCL1";
  std::string db_id = "1234567890";
  std::string instance_status = "OPEN";
  std::string database_status = "ACTIVE";
  int64_t rac = 1;
  int64_t exadata = 1;
  bool asm_disks = true;
  size_t rows = 1;
};
FakeOracle::Database Catalogued(const Shape& shape = {});

// Writes a script for FromScript.
std::string WriteScript(const std::map<std::string, FakeOracle::Database>& databases,
                        const std::map<std::string, int>& restarts = {},
                        std::string_view record = "");
// Reads the record file of a fake made by FromScript.
std::vector<FakeOracle::Event> ReadRecord(const std::string& path);

}  // namespace zelk::testing::oracledb
