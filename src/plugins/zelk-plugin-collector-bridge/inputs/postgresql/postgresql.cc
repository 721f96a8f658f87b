/*
 * Reads PostgreSQL statistics views over one libpq connection and turns each row into a
 * measurement. A gather takes the mutex, opens a connection if there is none, it is too old or it
 * is broken, then runs two queries whose rows Query converts by column type. Start, Stop and
 * GatherLocked lock mu_ themselves, while Connect and Query expect their caller to hold it. Errors
 * travel up as results until Gather hands them to the accumulator, and the address appears in them
 * only in its sanitized form.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/postgresql/postgresql.h"

#include <libpq-fe.h>

#include <charconv>

#include "pkg/redact/redact.h"

namespace zelk::plugins::bridge::inputs::postgresql {

// Built at the first call and shared by later ones. A member added to Settings needs its own Field
// entry here to be part of this description.
const toml::Type& TomlType(toml::Tag<Settings>) {
  static const toml::Type& t =
      toml::Record<Settings>("postgresql.Postgresql")
          .Field("Address", &Settings::address, {.toml = "address"})
          .Field("OutputAddress", &Settings::outputaddress, {.toml = "outputaddress"})
          .Field("MaxLifetime", &Settings::max_lifetime, {.toml = "max_lifetime"})
          .Field("Databases", &Settings::databases, {.toml = "databases"})
          .Field("IgnoredDatabases", &Settings::ignored_databases, {.toml = "ignored_databases"})
          .Done();
  return t;
}

// Copies the pairs one by one and drops those with a secret key, so "host = h  sslpassword=k"
// becomes "host=h". Spaces around the equals sign vanish and kept pairs are joined by one space;
// quoted values keep their quotes and escapes.
std::string SanitizedAddress(std::string_view address) {
  if (address.starts_with("postgres://") || address.starts_with("postgresql://")) {
    return pkg::redact::MaskURLs(address);
  }
  // key = value pairs; a value may be quoted with escapes.
  std::string out;
  size_t i = 0;
  while (i < address.size()) {
    while (i < address.size() && std::isspace(static_cast<unsigned char>(address[i]))) ++i;
    if (i >= address.size()) break;
    const size_t key_start = i;
    while (i < address.size() && address[i] != '=' &&
           !std::isspace(static_cast<unsigned char>(address[i]))) {
      ++i;
    }
    const std::string key(address.substr(key_start, i - key_start));
    while (i < address.size() && std::isspace(static_cast<unsigned char>(address[i]))) ++i;
    if (i < address.size() && address[i] == '=') ++i;
    while (i < address.size() && std::isspace(static_cast<unsigned char>(address[i]))) ++i;
    const size_t value_start = i;
    // Inside quotes a backslash takes the next character with it, so in 'a b\' c' the middle quote
    // does not end the value. Ending there would leave the rest of a password to be read as a new
    // key and copied out.
    if (i < address.size() && address[i] == '\'') {
      ++i;
      while (i < address.size() && address[i] != '\'') i += address[i] == '\\' ? 2 : 1;
      if (i < address.size()) ++i;
    } else {
      while (i < address.size() && !std::isspace(static_cast<unsigned char>(address[i]))) ++i;
    }
    // Decided only after the value has been scanned, so that i already stands behind the secret
    // and the loop goes on with the next pair.
    if (key == "password" || key == "sslpassword" || pkg::redact::IsSecretKey(key)) continue;
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += address.substr(value_start, std::min(i, address.size()) - value_start);
  }
  return out;
}

// Quoting each item keeps commas, spaces, empty names and the word NULL as plain text. Only the
// double quote and the backslash need escaping inside; a single quote does not, since the literal
// is bound and not pasted into SQL.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Owns the libpq handle, so dropping the unique_ptr closes the connection, also when an attempt
// fails halfway.
struct Postgresql::Conn {
  PGconn* pg = nullptr;
  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }
};

// Defined here, not in the header, because destroying unique_ptr<Conn> needs the complete Conn
// type.
Postgresql::Postgresql() = default;
Postgresql::~Postgresql() { Stop(); }

namespace {

// libpq's message without its trailing line feed, and with any password of the address masked.
std::string PQText(const char* message) {
  std::string m = message == nullptr ? "" : message;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return pkg::redact::Obfuscate(m);
}

// Column type OIDs that Query reads as int64 or as double; columns of other types are left out of
// the fields.
bool IsInteger(Oid type) { return type == 20 || type == 21 || type == 23 || type == 26; }
bool IsFloat(Oid type) { return type == 700 || type == 701 || type == 1700; }

}  // namespace

// The old connection is closed before the new one is tried, so a failure leaves conn_ empty and
// the next gather tries again. conn_ and opened_ are set only once the status is good.
Result<void> Postgresql::Connect() {
  conn_.reset();
  auto c = std::make_unique<Conn>();
  // A connection attempt gives up after 10 s unless the address sets its own connect_timeout
  // (later entries win, and the address is expanded after ours).
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", settings_.address.c_str(), nullptr};
  c->pg = PQconnectdbParams(keys, values, 1);
  if (c->pg == nullptr) return Fail("could not allocate a connection");
  if (PQstatus(c->pg) != CONNECTION_OK) {
    return Fail(fmt::format("connecting to {}: {}", SanitizedAddress(settings_.address),
                            PQText(PQerrorMessage(c->pg))));
  }
  conn_ = std::move(c);
  opened_ = std::chrono::steady_clock::now();
  return {};
}

Result<void> Postgresql::Start(std::shared_ptr<Accumulator>) {
  std::lock_guard lock(mu_);
  return Connect();
}

void Postgresql::Stop() {
  std::lock_guard lock(mu_);
  conn_.reset();
}

// Needs an open conn_. Parameters go as text, with their types left to the server, and the final 0
// asks for text results, which is why the numbers are parsed from strings below.
Result<void> Postgresql::Query(Accumulator& acc, const std::string& sql,
                               const std::vector<std::string>& params, const std::string& server) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* res = PQexecParams(conn_->pg, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  // Frees the result on every way out, including the error return.
  struct Clear {
    PGresult* r;
    ~Clear() { PQclear(r); }
  } clear{res};
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    return Fail(fmt::format("query failed: {}", PQText(PQresultErrorMessage(res))));
  }
  const int columns = PQnfields(res);
  // -1 when the view has no such column, as for pg_stat_bgwriter; its row then keeps the db tag
  // "postgres".
  int datname = PQfnumber(res, "datname");
  for (int row = 0; row < PQntuples(res); ++row) {
    Fields fields;
    std::string db = "postgres";
    if (datname >= 0) {
      // A row without a database name has nothing to be tagged with and is skipped whole.
      if (PQgetisnull(res, row, datname)) continue;
      db = PQgetvalue(res, row, datname);
    }
    for (int col = 0; col < columns; ++col) {
      if (col == datname || PQgetisnull(res, row, col)) continue;
      const Oid type = PQftype(res, col);
      const std::string_view v = PQgetvalue(res, row, col);
      if (IsInteger(type)) {
        int64_t n = 0;
        if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) {
          fields[PQfname(res, col)] = n;
        }
      } else if (IsFloat(type)) {
        double d = 0;
        if (std::from_chars(v.data(), v.data() + v.size(), d).ec == std::errc()) {
          fields[PQfname(res, col)] = d;
        }
      }
    }
    acc.AddFields("postgresql", std::move(fields), {{"db", db}, {"server", server}});
  }
  return {};
}

Result<void> Postgresql::Gather(Accumulator& acc) {
  // A server that is away is an error of this collection only; the next one connects again.
  if (auto r = GatherLocked(acc); !r) acc.AddError(r.error());
  return {};
}

Result<void> Postgresql::GatherLocked(Accumulator& acc) {
  std::lock_guard lock(mu_);
  // With a max_lifetime of 60 s, a connection opened 61 s ago is replaced; zero turns the check
  // off.
  const bool expired = conn_ && settings_.max_lifetime.value.count() > 0 &&
                       std::chrono::steady_clock::now() - opened_ >= settings_.max_lifetime.value;
  if (!conn_ || expired || PQstatus(conn_->pg) != CONNECTION_OK) {
    if (auto r = Connect(); !r) return r;
  }
  const std::string server = settings_.outputaddress.empty() ? SanitizedAddress(settings_.address)
                                                             : settings_.outputaddress;
  std::string sql = "SELECT * FROM pg_stat_database";
  std::vector<std::string> params;
  // A non-empty databases list wins, and ignored_databases is then not looked at.
  if (!settings_.databases.empty()) {
    sql += " WHERE datname = ANY($1::text[])";
    params.push_back(ArrayLiteral(settings_.databases));
  } else if (!settings_.ignored_databases.empty()) {
    sql += " WHERE NOT (datname = ANY($1::text[]))";
    params.push_back(ArrayLiteral(settings_.ignored_databases));
  }
  for (const auto& [query, args] :
       {std::pair{sql, params},
        std::pair{std::string("SELECT * FROM pg_stat_bgwriter"), std::vector<std::string>{}}}) {
    // The first failure ends the gather, so a failed database query also skips the bgwriter one. A
    // query error on a healthy connection keeps that connection.
    if (auto r = Query(acc, query, args, server); !r) {
      // A broken connection is opened again at the next gather.
      if (PQstatus(conn_->pg) != CONNECTION_OK) conn_.reset();
      return r;
    }
  }
  return {};
}

}  // namespace zelk::plugins::bridge::inputs::postgresql
