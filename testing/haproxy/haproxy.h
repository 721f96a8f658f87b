// A HAProxy of the test program's own (Debian's /usr/sbin/haproxy), started in a fresh folder:
// the statistics page on a free loopback port behind basic authentication, the stats socket in
// the folder, a frontend that is OPEN, and backends whose servers are checked every 100 ms: "up"
// answers (the statistics listener itself), "down" is a closed port (DOWN, L4CON).
//
//   auto hp = haproxy::Haproxy::Start();
//   if (!hp) GTEST_SKIP() << hp.error().Text();          // haproxy is not installed
//   (*hp)->StatsURL();     // "http://127.0.0.1:<port>/stats;csv"
//   (*hp)->Socket();       // "<folder>/stats.sock"
//   (*hp)->Stop();  (*hp)->Restart();                    // same port and socket
//
// Options add an HTTPS statistics page (a certificate of testing/certs) and a server checked on
// a port the test opens and closes.
//
// haproxy runs under `setpriv --pdeathsig TERM`, so a test program that dies without its
// destructors still takes it along; start it from the test's main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::haproxy {

struct Options {
  std::string user = "admin";
  std::string password = "secret";
  // Extra backends "be_<i>" of this many servers each (half up, half down), for load.
  int backends = 0;
  int servers_per_backend = 4;
  // A PEM certificate and its key (testing/certs): the statistics page is served over HTTPS
  // too, on a port of its own (TLSStatsURL), with the same credentials.
  std::string tls_cert = {};
  std::string tls_key = {};
  // A loopback port the test listens on (or not): the backend "watched" has one server "w"
  // checked there every 100 ms, which goes DOWN at the first failed check and UP at the first
  // good one.
  int watched_port = 0;
};

class Haproxy {
 public:
  static Result<std::unique_ptr<Haproxy>> Start(Options options = {});
  ~Haproxy();

  std::string StatsURL() const;
  // "https://127.0.0.1:<port>/stats;csv" when Options::tls_cert is set, else empty.
  std::string TLSStatsURL() const;
  const std::string& Socket() const { return socket_; }
  int port() const { return port_; }
  const Options& options() const { return options_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Ends haproxy and waits until its port and socket are gone.
  Result<void> Stop();
  // Starts it again on the same port and socket.
  Result<void> Restart();

 private:
  Haproxy() = default;
  Result<void> Launch();

  Options options_;
  support::TempDir dir_;
  std::string config_;
  std::string socket_;
  int port_ = 0;
  int tls_port_ = 0;
  std::optional<process::Process> process_;
};

}  // namespace zelk::testing::haproxy
