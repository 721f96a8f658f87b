// Real servers the bridge inputs' tests read: each started by the test program on a free loopback
// port and a temporary folder of its own, and killed with it (the server runs under
// `setpriv --pdeathsig`, so a test program that dies without its destructors takes it along).
//
//   if (auto why = Redis::Missing(); !why.empty()) GTEST_SKIP() << why;
//   auto redis = Redis::Start({.password = "s3cret"});
//   ASSERT_TRUE(redis) << redis.error().Text();
//   ... point the input at (*redis)->port() ...
//   (*redis)->Stop(); (*redis)->Restart();   // a server that goes away and comes back
//
// Missing() says why a server cannot run here (its program is not installed, port 123 is taken)
// and is empty when it can. Start waits, with a deadline, until the server answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::bridgepeers {

// What all peers share: a folder, a port and the running program.
class Peer {
 public:
  virtual ~Peer();
  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  // Ends the server (SIGTERM, then SIGKILL after 20 s); harmless when it is not running.
  void Stop();
  // Starts it again on the same port and folder.
  Result<void> Restart();
  // The server's standard error and log so far, for failure messages.
  std::string Output() const;

 protected:
  Peer() = default;
  virtual std::vector<std::string> Argv() const = 0;
  virtual Result<void> WaitReady() = 0;
  Result<void> Launch();

  support::TempDir dir_;
  int port_ = 0;
  std::optional<process::Process> process_;
};

// nginx with a stub status page at /status.
class Nginx : public Peer {
 public:
  static std::string Missing();
  static Result<std::unique_ptr<Nginx>> Start();
  std::string StatusURL() const;

 private:
  std::vector<std::string> Argv() const override;
  Result<void> WaitReady() override;
};

// Files of a TLS listener: the server's certificate and key, and the CA its clients' certificates
// may chain to (clients need none).
struct RedisTls {
  std::string cert;
  std::string key;
  std::string ca;
};

struct RedisOptions {
  std::string password = {};
  // Serves TLS only, on port(), when set.
  std::optional<RedisTls> tls = {};
};

// redis-server without persistence, optionally with a password, optionally over TLS only.
class Redis : public Peer {
 public:
  using Options = RedisOptions;
  static std::string Missing();
  static Result<std::unique_ptr<Redis>> Start(Options options = {});
  // Runs redis-cli against the server (with its password); its standard output, trimmed.
  Result<std::string> Cli(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> Argv() const override;
  Result<void> WaitReady() override;
  // The TLS listener's server arguments, and redis-cli's to reach it.
  std::vector<std::string> TlsServerArgs() const;
  std::vector<std::string> TlsCliArgs() const;
  Options options_;
};

// A PostgreSQL 15 cluster made with initdb, run as the user postgres, trusting local logins of
// user postgres on loopback and on its socket in the folder.
class Postgres : public Peer {
 public:
  static std::string Missing();
  static Result<std::unique_ptr<Postgres>> Start();
  // Runs psql as postgres against database `db` with `sql`; its standard output, trimmed.
  Result<std::string> Psql(const std::string& sql, const std::string& db = "postgres") const;
  // "host=127.0.0.1 port=P user=postgres dbname=postgres".
  std::string Address() const;
  // Stops the server with pg_ctl (fast mode), as an administrator would.
  Result<void> PgCtlStop();

 private:
  std::vector<std::string> Argv() const override;
  Result<void> WaitReady() override;
};

// ntpsec's ntpd, unpacked by scripts/install-deps.sh, with the clock left alone (no time
// discipline, no kernel discipline), listening on loopback only, with one server, 127.0.0.1,
// never selected (ntpd refuses every other loopback address as a server). ntpq talks to it on
// port 123, which must be free. Where ntpd starts but never answers ntpq (some sandboxes), Start
// fails with a text that begins with kNtpdSilent.
inline constexpr const char* kNtpdSilent = "ntpd started but did not answer ntpq";
class Ntpd : public Peer {
 public:
  static std::string Missing();
  static Result<std::unique_ptr<Ntpd>> Start();
  // The folder holding ntpq, to put first on a program's PATH.
  static std::string BinDir();

 private:
  std::vector<std::string> Argv() const override;
  Result<void> WaitReady() override;
};

}  // namespace zelk::testing::bridgepeers
