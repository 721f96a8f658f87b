// The database access layer both Oracle collectors read their databases through: a handle opened
// from a connection string, statements run without parameters, rows stepped through and scanned
// into typed destinations, and the masking of the password a connection string carries.
//
//   auto db = dbaccess::DB::Open("oracle://zelk:secret@db1:1521/ORCL");
//   if (!db) return Failf("could not open database {}: {}", dbaccess::MaskPassword(conn),
//                         db.error().Text());
//   auto rows = (*db)->Query("select name, value from v$sysstat");
//   std::vector<dbaccess::Dest> dest{std::string(), 0.0};
//   while (rows && rows->Next()) {
//     if (auto s = rows->Scan(dest); !s) ...          // a NULL into a number fails the row
//     const double value = std::get<double>(dest[1]);
//   }
//   rows->Close();
//   (*db)->Close();
//
// What speaks to the database is a `Backend`. By default that is the Oracle client library,
// loaded at the first open (real.h); a program or a test can put another in its place with
// SetBackend before it opens anything.
//
// Guarantees: a handle may be used from several threads at once (its calls take turns); closing a
// handle closes every result still open on it, and later calls on either fail; no error text of
// this layer holds the password of a connection string.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::plugins::oracledb::dbaccess {

// One column of one row as a backend delivers it; std::monostate is NULL.
using Cell = std::variant<std::monostate, double, int64_t, std::string>;

// A scan destination: the alternative it holds is the type the column is read as. A number takes
// a numeric column or a text that holds a whole number (integers) or any number (floats); a text
// takes any column but NULL (numbers in their shortest decimal form).
using Dest = std::variant<double, int64_t, std::string>;

// A connection string taken apart. Two forms are read:
//   oracle://user:password@host:port/service?option=value&...   (user and password URL-escaped)
//   user/password@host:port/service
// The port may be left out (1521); the second form takes no options.
struct ConnSpec {
  std::string user;
  std::string password;
  std::string host;
  uint16_t port = 1521;
  std::string service;
  // Options of the URL form. Understood: "ssl" (true/false: TLS to the listener) and "wallet"
  // (the folder of the wallet that holds the TLS trust and keys).
  std::map<std::string, std::string, std::less<>> options;

  // "host:port/service", the database a backend connects to (a host with ":" in brackets).
  std::string Address() const;
};

// Reads either form. Errors name what is wrong without quoting the password.
Result<ConnSpec> ParseConnString(std::string_view conn);

// The connection string with its password replaced by "<redacted>" (either form, through
// pkg/redact); a text of neither form whose part before the last "@" holds a "/" or ":" has that
// part replaced, and one without "@" stays.
std::string MaskPassword(std::string_view conn);

// Reads one cell into one destination; the text says why it cannot.
Result<void> ConvertCell(const Cell& cell, Dest& dest);

// The result of one statement on a backend's connection. Calls come one at a time.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // The next row into `row` (resized to the column count); false at the end.
  virtual Result<bool> Fetch(std::vector<Cell>& row) = 0;
  // Frees what the statement holds; called once, before the connection closes.
  virtual void Close() = 0;
};

// A session with one database. Calls come one at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<void> Ping() = 0;
  // Runs `sql` as it is, read-only.
  virtual Result<std::unique_ptr<Cursor>> Query(std::string_view sql) = 0;
  // Ends the session; called once.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::unique_ptr<Connection>> Connect(const ConnSpec& spec) = 0;
};

// Puts `backend` in the place of the one handles are opened with; nullptr brings back the Oracle
// client library. Handles already open keep their backend. Returns the backend that was in place
// (nullptr for the library).
std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> backend);

namespace internal {
struct Session;
}

// The rows of one statement. Closing it (or its destruction) frees the statement.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<std::string>& Columns() const;
  // Moves to the next row: false at the end, after Close or when fetching failed (Err says).
  bool Next();
  // The failure that ended Next early, if any.
  const std::optional<Error>& Err() const { return err_; }
  // Reads the current row into `dest`, one destination per column. Errors: "scan: <n>
  // destinations for <m> columns", "scan: no current row", "scan: column <i> (<name>): ...".
  Result<void> Scan(std::vector<Dest>& dest) const;
  void Close();

 private:
  friend class DB;
  Rows(std::shared_ptr<internal::Session> session, std::unique_ptr<Cursor> cursor);

  std::shared_ptr<internal::Session> session_;
  std::unique_ptr<Cursor> cursor_;
  std::vector<std::string> columns_;
  std::vector<Cell> row_;
  bool has_row_ = false;
  std::optional<Error> err_;
};

// A database handle.
class DB {
 public:
  // Connects to the database the string names, through the backend in place. Errors: the
  // string's (ParseConnString) or the backend's.
  static Result<std::shared_ptr<DB>> Open(std::string_view conn);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Whether the session is still usable. "database is closed" after Close.
  Result<void> Ping();
  // Runs a statement without parameters. "database is closed" after Close.
  Result<Rows> Query(std::string_view sql);
  // Ends the session and every result still open on it; later calls are harmless.
  void Close();

 private:
  explicit DB(std::shared_ptr<internal::Session> session) : session_(std::move(session)) {}
  std::shared_ptr<internal::Session> session_;
};

}  // namespace zelk::plugins::oracledb::dbaccess
