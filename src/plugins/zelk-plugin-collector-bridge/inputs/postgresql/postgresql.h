// The postgresql input, a service input: Start opens one connection to the server (libpq), Stop
// closes it, and each gather reads
//   postgresql {db, server}   every numeric column of pg_stat_database, a row per database
//   postgresql {db, server}   every numeric column of pg_stat_bgwriter (db "postgres")
//
//   address = "host=127.0.0.1 port=5432 user=postgres dbname=postgres"   # or a postgres:// URL
//   outputaddress = ""          # the server tag instead of the address
//   max_lifetime = "0s"         # reconnect after this long (0: never)
//   databases = []              # only these databases
//   ignored_databases = []      # all but these (when databases is empty)
//
// The database lists reach the server as a bound parameter, never as text of the query. The
// server tag is the address with its password removed. A connection that broke is opened anew at
// the next gather; while the server is away each gather reports an error and nothing else.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

namespace zelk::plugins::bridge::inputs::postgresql {

struct Settings {
  std::string address{"host=localhost"};
  std::string outputaddress{};
  settings::Duration max_lifetime{};
  std::vector<std::string> databases{};
  std::vector<std::string> ignored_databases{};
};
const toml::Type& TomlType(toml::Tag<Settings>);

// The address as the server tag shows it: key=value forms without the password (and without
// other secrets libpq reads from it), URLs without the password of their user information.
std::string SanitizedAddress(std::string_view address);

// A text array literal of `items` for a bound parameter ('{"a","we\"ird"}').
std::string ArrayLiteral(const std::vector<std::string>& items);

class Postgresql final : public Input, public ServiceInput {
 public:
  Postgresql();
  ~Postgresql() override;
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  Result<void> Gather(Accumulator& acc) override;
  ServiceInput* AsService() override { return this; }
  bool SetLog(std::shared_ptr<Logger> log) override {
    log_ = std::move(log);
    return true;
  }
  Result<void> Start(std::shared_ptr<Accumulator> acc) override;
  void Stop() override;

 private:
  struct Conn;
  Result<void> Connect();
  Result<void> GatherLocked(Accumulator& acc);
  Result<void> Query(Accumulator& acc, const std::string& sql,
                     const std::vector<std::string>& params, const std::string& server);

  postgresql::Settings settings_;
  std::shared_ptr<Logger> log_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::chrono::steady_clock::time_point opened_{};
};

inline void Register() {
  Add("postgresql", [] { return std::make_unique<Postgresql>(); });
}

}  // namespace zelk::plugins::bridge::inputs::postgresql
