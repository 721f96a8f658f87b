/*
 * Plays an Oracle database in memory: sessions look statements up by their exact text and return
 * scripted rows, errors and delays. FakeOracle and its connections share one State under one
 * mutex, which is released during delays so that other sessions can go on. Content comes from the
 * setters or from a JSON script file, which is read again on Connect and Ping. Each address has a
 * generation number, and raising it breaks the sessions opened earlier. WriteScript and ReadRecord
 * are the counterparts for a test that drives the fake through files.
 */
#include "testing/oracledb/fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/duration/duration.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"

namespace zelk::testing::oracledb {

using Answer = FakeOracle::Answer;
using Database = FakeOracle::Database;
using Event = FakeOracle::Event;

// Held by shared_ptr from the FakeOracle and from each connection, so a connection may outlive the
// FakeOracle. The mutex guards all other members, and the methods ending in Locked expect the
// caller to hold it.
struct FakeOracle::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Database, std::less<>> databases;
  // Bumped by Restart: a session opened under an older generation is gone.
  std::map<std::string, int, std::less<>> generation;
  // The "restarts" number last seen in the script per address; a change in it counts as a restart.
  std::map<std::string, int, std::less<>> scripted_restarts;
  // Successful connects per address; refused ones are not counted.
  std::map<std::string, size_t, std::less<>> connects;
  std::vector<Event> events;
  size_t open = 0;
  // Queries between their arrival and their answer, which includes those sitting out a delay.
  size_t in_flight = 0;
  std::string script;
  // The script text last applied. Comparing against it keeps an unchanged file from being applied
  // again and undoing changes made through the setters.
  std::string last_script;
  std::string record;

  // Keeps the event in memory and, if a record path is set, appends it to that file as one JSON
  // line. A file that cannot be opened is skipped without an error.
  void RecordLocked(Event e) {
    if (!record.empty()) {
      const std::string line =
          nlohmann::json{{"kind", e.kind}, {"address", e.address}, {"sql", e.sql}}.dump() + "\n";
      // Opened for each event, since a script reload may change the path. O_APPEND puts each line
      // at the current end of the file.
      const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
    }
    events.push_back(std::move(e));
  }
  Result<void> ReloadLocked();
};

namespace {

// The JSON type decides the cell type: 3 becomes an integer and 3.0 a double, true becomes 1, and
// arrays and objects are refused.
Result<dbaccess::Cell> CellOf(const nlohmann::json& v) {
  if (v.is_null()) return dbaccess::Cell{};
  if (v.is_boolean()) return dbaccess::Cell{int64_t{v.get<bool>() ? 1 : 0}};
  if (v.is_number_integer()) return dbaccess::Cell{v.get<int64_t>()};
  if (v.is_number_unsigned()) return dbaccess::Cell{static_cast<int64_t>(v.get<uint64_t>())};
  if (v.is_number()) return dbaccess::Cell{v.get<double>()};
  if (v.is_string()) return dbaccess::Cell{v.get<std::string>()};
  return Failf("fake script: a cell cannot be {}", v.type_name());
}

// The reverse of CellOf. The library writes a whole double as 3.0, so it comes back as a double
// and not as an integer.
nlohmann::json JsonOf(const dbaccess::Cell& c) {
  if (auto* d = std::get_if<double>(&c)) return *d;
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  return nullptr;
}

// Parsed completely before any of it reaches the State, so a bad script leaves the old content in
// place.
struct Script {
  std::map<std::string, Database, std::less<>> databases;
  std::map<std::string, int, std::less<>> restarts;
  std::string record;
};

// Members are optional except an answer's "sql". Exceptions thrown by the JSON library for bad
// syntax or a wrong type end up as an error result.
Result<Script> ParseScript(const std::string& text) {
  Script out;
  try {
    const auto j = nlohmann::json::parse(text);
    out.record = j.value("record", "");
    // Needs a name of its own: items() refers to the object, and a temporary would be gone before
    // the loop body ran.
    const nlohmann::json databases = j.value("databases", nlohmann::json::object());
    for (const auto& [address, d] : databases.items()) {
      Database db;
      db.unreachable = d.value("unreachable", false);
      db.ping_fails = d.value("ping_fails", false);
      if (d.contains("connect_delay")) {
        auto cd = pkg::duration::ParseChrono(d["connect_delay"].get<std::string>());
        if (!cd) return Fail(cd.error());
        db.connect_delay = std::chrono::duration_cast<std::chrono::microseconds>(*cd);
      }
      out.restarts[address] = d.value("restarts", 0);
      for (const auto& a : d.value("answers", nlohmann::json::array())) {
        Answer answer;
        answer.columns = a.value("columns", std::vector<std::string>{});
        for (const auto& row : a.value("rows", nlohmann::json::array())) {
          std::vector<dbaccess::Cell> cells;
          for (const auto& v : row) {
            auto c = CellOf(v);
            if (!c) return Fail(c.error());
            cells.push_back(std::move(*c));
          }
          answer.rows.push_back(std::move(cells));
        }
        // A null or non-string error is ignored, and the answer then counts as a success.
        if (a.contains("error") && a["error"].is_string()) answer.error = a["error"];
        if (a.contains("delay")) {
          auto d = pkg::duration::ParseChrono(a["delay"].get<std::string>());
          if (!d) return Fail(d.error());
          answer.delay = std::chrono::duration_cast<std::chrono::microseconds>(*d);
        }
        // at() throws when "sql" is missing, which rejects the whole script. If a statement is
        // listed twice, the later answer wins.
        db.answers[a.at("sql").get<std::string>()] = std::move(answer);
      }
      out.databases[address] = std::move(db);
    }
  } catch (const std::exception& e) {
    return Failf("fake script: {}", e.what());
  }
  return out;
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns its copy of the answer, so a script reload or SetAnswer does not affect rows still being
// fetched.
class FakeCursor final : public dbaccess::Cursor {
 public:
  explicit FakeCursor(Answer a) : answer_(std::move(a)) {}
  const std::vector<std::string>& Columns() const override { return answer_.columns; }
  Result<bool> Fetch(std::vector<dbaccess::Cell>& row) override {
    // At the end the caller's row is left as it was, and further calls keep returning false.
    if (next_ >= answer_.rows.size()) return false;
    row = answer_.rows[next_++];
    return true;
  }
  void Close() override {}

 private:
  Answer answer_;
  size_t next_ = 0;
};

// Remembers the generation its address had when it was opened. Once the State holds another
// number, pings and queries fail as if the connection had been lost.
class FakeConnection final : public dbaccess::Connection {
 public:
  FakeConnection(std::shared_ptr<FakeOracle::State> s, std::string address, int generation)
      : s_(std::move(s)), address_(std::move(address)), generation_(generation) {}
  ~FakeConnection() override { Close(); }

  // Rereads the script first, so a restart written there is noticed by this very ping; Query does
  // not reread it. A script that fails to parse is ignored here and the previous content stays.
  // The event is recorded even when the ping then fails.
  Result<void> Ping() override {
    std::lock_guard lock(s_->mu);
    (void)s_->ReloadLocked();
    s_->RecordLocked({"ping", address_, ""});
    if (auto gone = GoneLocked(); !gone) return gone;
    auto db = s_->databases.find(address_);
    if (db == s_->databases.end() || db->second.ping_fails || db->second.unreachable) {
      return Fail("ping failed: the fake database does not answer");
    }
    return {};
  }

  // Records the query, waits out the scripted delay, records the answer and then decides the
  // outcome. A statement without a script therefore leaves both events too, but fails without a
  // delay.
  Result<std::unique_ptr<dbaccess::Cursor>> Query(std::string_view sql) override {
    std::unique_lock lock(s_->mu);
    s_->RecordLocked({"query", address_, std::string(sql)});
    if (auto gone = GoneLocked(); !gone) return Fail(gone.error());
    Answer answer;
    bool found = false;
    if (auto db = s_->databases.find(address_); db != s_->databases.end()) {
      if (auto a = db->second.answers.find(sql); a != db->second.answers.end()) {
        // Copied because the map may change while the wait below has the mutex released.
        answer = a->second;
        found = true;
      }
    }
    ++s_->in_flight;
    if (answer.delay.count() > 0) {
      // Other sessions run during this wait. It ends early when the FakeOracle is destroyed.
      s_->cv.wait_for(lock, answer.delay, [&] { return s_->stopping; });
    }
    --s_->in_flight;
    s_->RecordLocked({"answered", address_, std::string(sql)});
    // Checked again because a restart or a Close may have happened during the delay; the answer is
    // then lost, as with a real broken connection.
    if (auto gone = GoneLocked(); !gone) return Fail(gone.error());
    if (!found) return Fail("fake: no answer scripted for this statement");
    if (answer.error) return Fail(*answer.error);
    return std::unique_ptr<dbaccess::Cursor>(std::make_unique<FakeCursor>(std::move(answer)));
  }

  // The flag makes a second call harmless, so an explicit Close followed by the destructor lowers
  // the open count once.
  void Close() override {
    std::lock_guard lock(s_->mu);
    if (closed_) return;
    closed_ = true;
    --s_->open;
    s_->RecordLocked({"close", address_, ""});
  }

 private:
  Result<void> GoneLocked() const {
    if (closed_) return Fail("fake: session closed");
    // An address that was never restarted has no entry yet; the lookup adds one with 0, which
    // matches sessions opened at generation 0.
    if (s_->generation[address_] != generation_) {
      return Fail("connection lost: the fake database was restarted");
    }
    return {};
  }

  std::shared_ptr<FakeOracle::State> s_;
  const std::string address_;
  const int generation_;
  bool closed_ = false;
};

}  // namespace

// Applies the script file if its text has changed. The databases are replaced as a whole, so
// whatever the setters added before is dropped.
Result<void> FakeOracle::State::ReloadLocked() {
  if (script.empty()) return {};
  std::string text = ReadFile(script);
  // last_script starts out empty, so a missing or empty file at the first load counts as unchanged
  // and yields no databases.
  if (text == last_script) return {};
  auto parsed = ParseScript(text);
  // last_script keeps its old value on failure, so the next call tries to parse the text again.
  if (!parsed) return Fail(parsed.error());
  last_script = std::move(text);
  databases = std::move(parsed->databases);
  record = parsed->record;
  for (const auto& [address, n] : parsed->restarts) {
    // The first number seen is a baseline: starting at 3 breaks nothing. A change from 3 to 4, or
    // from 3 to 7, raises the generation by one.
    auto [it, fresh] = scripted_restarts.try_emplace(address, n);
    if (!fresh && it->second != n) {
      it->second = n;
      ++generation[address];
    }
  }
  return {};
}

std::shared_ptr<FakeOracle> FakeOracle::New() {
  return std::shared_ptr<FakeOracle>(new FakeOracle(std::make_shared<State>()));
}

// A script that does not parse is an error here, while later reloads from Connect and Ping ignore
// it.
Result<std::shared_ptr<FakeOracle>> FakeOracle::FromScript(std::string path) {
  auto s = std::make_shared<State>();
  s->script = std::move(path);
  if (auto r = s->ReloadLocked(); !r) return Fail(r.error());
  return std::shared_ptr<FakeOracle>(new FakeOracle(std::move(s)));
}

// Ends running delays early and makes later ones return at once. Open sessions keep working on the
// shared State.
FakeOracle::~FakeOracle() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

// Replaces the database with all its answers, but leaves the generation alone, so open sessions
// survive and see the new content.
void FakeOracle::SetDatabase(std::string address, Database db) {
  std::lock_guard lock(state_->mu);
  state_->databases[std::move(address)] = std::move(db);
}

// Creates the database with default settings if the address is new.
void FakeOracle::SetAnswer(std::string_view address, std::string sql, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->databases[std::string(address)].answers[std::move(sql)] = std::move(answer);
}

// Open sessions fail from their next check on, yet still count as open until they are closed.
void FakeOracle::Restart(std::string_view address) {
  std::lock_guard lock(state_->mu);
  ++state_->generation[std::string(address)];
}

std::vector<std::string> FakeOracle::Statements(std::string_view address) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& e : state_->events) {
    // Each query also leaves an "answered" event, which would list the statement twice if it were
    // not filtered out.
    if (e.kind == "query" && e.address == address) out.push_back(e.sql);
  }
  return out;
}

std::vector<Event> FakeOracle::Events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

// Clears the events in memory; the record file and the counters stay.
void FakeOracle::ClearRecord() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

size_t FakeOracle::OpenSessions() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

size_t FakeOracle::InFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

size_t FakeOracle::Connects(std::string_view address) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->connects.find(address);
  return it == state_->connects.end() ? 0 : it->second;
}

// Rereads the script, waits out the connect delay and then decides. Failed attempts leave no event
// and are not counted.
Result<std::unique_ptr<dbaccess::Connection>> FakeOracle::Connect(const dbaccess::ConnSpec& spec) {
  std::unique_lock lock(state_->mu);
  (void)state_->ReloadLocked();
  const std::string address = spec.Address();
  auto db = state_->databases.find(address);
  if (db == state_->databases.end()) return Failf("fake: no database at {}", address);
  if (const auto delay = db->second.connect_delay; delay.count() > 0) {
    state_->cv.wait_for(lock, delay, [&] { return state_->stopping; });
    // The mutex was released during the wait, so the map may have changed and the old iterator may
    // be invalid.
    db = state_->databases.find(address);
    if (db == state_->databases.end()) return Failf("fake: no database at {}", address);
  }
  // Checked after the delay, so a refused connection takes as long as a successful one.
  if (db->second.unreachable) {
    return Failf("dial tcp {}:{}: connect: connection refused", spec.host, spec.port);
  }
  ++state_->connects[address];
  ++state_->open;
  state_->RecordLocked({"open", address, ""});
  // The generation is read after the delay, so a restart during the connect does not break the new
  // session.
  return std::unique_ptr<dbaccess::Connection>(
      std::make_unique<FakeConnection>(state_, address, state_->generation[address]));
}

FakeOracle::Answer Table(std::vector<std::string> columns,
                         std::vector<std::vector<dbaccess::Cell>> rows,
                         std::chrono::microseconds delay) {
  Answer a;
  a.columns = std::move(columns);
  a.rows = std::move(rows);
  a.delay = delay;
  return a;
}

FakeOracle::Answer Failing(std::string error, std::chrono::microseconds delay) {
  Answer a;
  a.error = std::move(error);
  a.delay = delay;
  return a;
}

// Scripts an answer for each statement in the queries header, keyed by the SQL text from there, so
// a reader must send exactly those texts. The shape sets the instance details, the flags and the
// number of rows.
FakeOracle::Database Catalogued(const Shape& shape) {
  namespace sql = ::zelk::plugins::oracledb::v5::queries::sql;
  using Cells = std::vector<dbaccess::Cell>;
  Database db;
  db.answers[sql::DbInfo()] =
      Table({"INSTANCE_NAME", "HOST_NAME", "VERSION", "STATUS", "DATABASE_STATUS", "DBID"},
            {{shape.instance, shape.host, shape.version, shape.instance_status,
              shape.database_status, shape.db_id}});
  db.answers[sql::ResponseTime()] = Table({"1"}, {{int64_t{1}}});
  db.answers[sql::IsRac()] = Table({"COUNT"}, {{shape.rac}});
  db.answers[sql::IsExadata()] = Table({"COUNT"}, {{shape.exadata}});
  // The leading 0 is the disk's index, and it matches the integer first column of catalogue query
  // 23 below.
  const Cells disk = {int64_t{0}, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  db.answers[sql::OnAsm()] =
      Table({"COMPOUND_INDEX", "R", "W", "RT", "WT", "BR", "BW"},
            shape.asm_disks ? std::vector<Cells>{disk} : std::vector<Cells>{});
  // Columns of each catalogue query.
  static constexpr int kColumns[39] = {2, 2, 1, 1, 1, 1, 3, 2,  2, 2, 2, 2, 5, 3, 1, 1, 1, 1, 1, 1,
                                       1, 1, 7, 2, 2, 2, 6, 12, 2, 1, 3, 2, 6, 1, 4, 2, 4, 1, 2};
  // The name of the rows' first column, for the queries with one.
  const auto name_of = [](int k) -> const char* {
    switch (k) {
      case 23:
        return "DISK";
      case 35:
        return "PROC";
      case 36:
      case 37:
        return "TS";
      case 39:
        return "USER";
      default:
        return nullptr;
    }
  };
  // Query numbers start at 1 while both tables start at 0, hence the k - 1. Catalogue() must hold
  // at least 39 statements.
  for (int k = 1; k <= 39; ++k) {
    const struct {
      int columns;
      const char* name;
    } q{kColumns[k - 1], name_of(k)};
    std::vector<std::string> columns;
    for (int c = 1; c <= q.columns; ++c) columns.push_back(fmt::format("C{}", c));
    std::vector<Cells> rows;
    // Queries without a name column give one row. The named ones give shape.rows rows, except
    // query 23, which gives none when there are no ASM disks.
    const size_t n = q.name == nullptr ? 1 : (k == 23 && !shape.asm_disks ? 0 : shape.rows);
    for (size_t i = 0; i < n; ++i) {
      Cells row;
      for (int c = 1; c <= q.columns; ++c) {
        if (c == 1 && q.name != nullptr) {
          // With two rows, query 35 names them "PROC 0" and "PROC 1", while query 23 uses the
          // integers 0 and 1.
          row.push_back(k == 23 ? dbaccess::Cell{static_cast<int64_t>(i)}
                                : dbaccess::Cell{fmt::format("{} {}", q.name, i)});
        } else {
          // The value tells where it came from: column 2 of query 7 is 702. With at most 12
          // columns, no two queries share a value.
          row.push_back(static_cast<double>(k * 100 + c));
        }
      }
      rows.push_back(std::move(row));
    }
    db.answers[sql::Catalogue()[k - 1]] = Table(std::move(columns), std::move(rows));
  }
  return db;
}

// Writes what ParseScript reads. Writing the file again with another restarts number for an
// address makes the fake drop that address's sessions at its next reload. A restarts entry whose
// address is not among the databases is ignored.
std::string WriteScript(const std::map<std::string, Database>& databases,
                        const std::map<std::string, int>& restarts, std::string_view record) {
  nlohmann::json dbs = nlohmann::json::object();
  for (const auto& [address, db] : databases) {
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& [sql, a] : db.answers) {
      nlohmann::json rows = nlohmann::json::array();
      for (const auto& row : a.rows) {
        nlohmann::json r = nlohmann::json::array();
        for (const auto& c : row) r.push_back(JsonOf(c));
        rows.push_back(std::move(r));
      }
      nlohmann::json one = {{"sql", sql},
                            {"columns", a.columns},
                            {"rows", std::move(rows)},
                            {"delay", fmt::format("{}us", a.delay.count())}};
      if (a.error) one["error"] = *a.error;
      answers.push_back(std::move(one));
    }
    auto r = restarts.find(address);
    dbs[address] = {{"unreachable", db.unreachable},
                    {"connect_delay", fmt::format("{}us", db.connect_delay.count())},
                    {"ping_fails", db.ping_fails},
                    {"restarts", r == restarts.end() ? 0 : r->second},
                    {"answers", std::move(answers)}};
  }
  nlohmann::json j = {{"databases", std::move(dbs)}};
  if (!record.empty()) j["record"] = std::string(record);
  return j.dump(1);
}

// Reads the lines written by RecordLocked, possibly while the fake is still appending. A missing
// file gives an empty list, and a member missing from a line becomes an empty string.
std::vector<Event> ReadRecord(const std::string& path) {
  std::vector<Event> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    try {
      const auto j = nlohmann::json::parse(line);
      out.push_back({j.value("kind", ""), j.value("address", ""), j.value("sql", "")});
    } catch (const std::exception&) {
      // A line still being written.
    }
  }
  return out;
}

}  // namespace zelk::testing::oracledb
