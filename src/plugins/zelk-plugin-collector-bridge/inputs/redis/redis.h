// The redis input: asks each configured server for INFO ALL and reports
//   redis {server, port, replication_role}        every numeric value of INFO
//   redis_keyspace {server, port, replication_role, database}   keys, expires, avg_ttl
//   redis_cmdstat {server, port, replication_role, command}     calls, usec, usec_per_call
//
//   servers = ["tcp://:password@127.0.0.1:6379", "unix:///run/redis.sock"]
//   password = ""      # used for servers whose address carries none
//   tls_ca = "/etc/zelk/ca.pem"   # any TLS key turns TLS on for the tcp servers
//   tls_cert = "..."  tls_key = "..."  insecure_skip_verify = false
//
// A server that cannot be reached or refuses the password is an error of the gather; the others
// are still read. Passwords reach no tag, log line or error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/redis/resp.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

namespace zelk::plugins::bridge::inputs::redis {

struct Settings {
  std::vector<std::string> servers{};
  std::string password{};
  settings::ClientTLS tls{};
};
const toml::Type& TomlType(toml::Tag<Settings>);

// One configured server: where to dial, its password, and the tags it reports under.
struct Server {
  resp::Address address;
  std::string password;
  std::string host;   // the "server" tag
  std::string port;   // the "port" tag
  std::string shown;  // the address without its password, for error texts
};
// Reads "tcp://[:password@]host[:port]", "unix:///path" or a bare "host:port".
Result<Server> ParseServer(std::string_view text, const std::string& default_password);

// Reports the measurements of one INFO ALL text under `tags`.
void ReportInfo(std::string_view info, Tags tags, Accumulator& acc);

class Redis final : public Input {
 public:
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  bool HasInit() const override { return true; }
  Result<void> Init() override;
  Result<void> Gather(Accumulator& acc) override;
  bool SetLog(std::shared_ptr<Logger> log) override {
    log_ = std::move(log);
    return true;
  }

 private:
  Result<void> GatherServer(const Server& s, Accumulator& acc);

  redis::Settings settings_;
  std::vector<Server> servers_;
  std::shared_ptr<pkg::tlsdial::ClientContext> tls_;
  std::shared_ptr<Logger> log_;
};

inline void Register() {
  Add("redis", [] { return std::make_unique<Redis>(); });
}

}  // namespace zelk::plugins::bridge::inputs::redis
