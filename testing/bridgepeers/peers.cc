/*
 * Runs nginx, redis-server, PostgreSQL and ntpd as child processes for tests. A static Start picks
 * the port, writes or initialises what the server needs in its folder, then calls Launch, which
 * spawns the command line from the subclass's Argv and polls its WaitReady until the server
 * answers. Port and folder stay with the object, so Restart can go through Launch again after a
 * stop. The held process_ is the shared state: Stop and PgCtlStop clear it, and Restart does
 * nothing while it is set.
 */
#include "testing/bridgepeers/peers.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "testing/support/free_port.h"

namespace zelk::testing::bridgepeers {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNtpsecDir = "/var/cache/zelk/ntpsec";
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// Searches PATH, or a default list when it is unset, for an executable file. The sbin folders are
// appended last, because an ordinary user's PATH often lacks them while servers are installed
// there; a program found earlier in PATH still wins.
std::optional<std::string> OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const char* extra : {":/usr/sbin", ":/sbin"}) rest += extra;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    // An empty entry is skipped rather than read as the current folder: "/a::/b" tries only /a and
    // /b before the appended folders.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Strips trailing blanks and line ends only, so that "PONG\n" compares equal to "PONG"; leading
// blanks stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is flushed before a server
// is launched to read it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Whether something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<in_port_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Calls `ready` about every 20 ms until it holds or the time is up. The deadline is checked only
// between calls, so a slow probe can overrun it: with a 15 s timeout and a probe allowed 10 s, the
// wait can last almost 25 s. A zero timeout returns false without probing.
template <typename F>
bool PollUntil(F&& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Prefixes the command with setpriv when it is found and leaves it unchanged otherwise. setpriv
// replaces itself with the program, so the process that Launch holds is the server itself and
// receives Stop's signals. The "--" keeps the server's own options from being read by setpriv.
std::vector<std::string> WithDeathSignal(std::vector<std::string> argv) {
  if (auto setpriv = OnPath("setpriv"))
    argv.insert(argv.begin(), {*setpriv, "--pdeathsig", "TERM", "--"});
  return argv;
}

}  // namespace

// Stopping here ends the server while dir_ still exists, since members are destroyed after this
// body. Stop calls no virtual method, which matters because the derived part is already gone.
Peer::~Peer() { Stop(); }

void Peer::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  // PostgreSQL takes SIGTERM as a request to wait for open sessions to end, so a client left
  // connected can use up these 20 s.
  if (!process_->Wait(20s)) process_->Kill();
  process_.reset();
}

Result<void> Peer::Launch() {
  auto p = process::Process::Spawn(WithDeathSignal(Argv()),
                                   {.stderr_mode = process::StderrMode::kMerge});
  if (!p) return Fail(p.error());
  process_.emplace(std::move(*p));
  if (auto r = WaitReady(); !r) {
    // The logs are collected before Stop, and the readiness error comes first in the combined
    // text, so callers can match on how it begins.
    const std::string out = Output();
    Stop();
    return Fail(fmt::format("{}: {}", r.error().Text(), out));
  }
  return {};
}

Result<void> Peer::Restart() {
  if (process_) return {};
  return Launch();
}

// Joins the files ending in .log at the top level of the folder, in whatever order the directory
// lists them.
std::string Peer::Output() const {
  std::string out;
  for (const auto& e : fs::directory_iterator(dir())) {
    if (e.path().extension() == ".log") out += ReadFile(e.path().string());
  }
  return out;
}

// nginx

std::string Nginx::Missing() {
  return OnPath("nginx") ? ""
                         : "nginx is not installed (scripts/install-deps.sh installs nginx-light)";
}

Result<std::unique_ptr<Nginx>> Nginx::Start() {
  std::unique_ptr<Nginx> n(new Nginx());
  n->port_ = support::FreePort();
  const std::string d = n->dir();
  // The configuration passes through fmt, so literal braces are doubled; {0} is the folder and {1}
  // the port. With "daemon off" and "master_process off" nginx stays one foreground process, the
  // one process_ holds. The temp paths keep nginx from using its system folders.
  WriteFile(d + "/nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1};
    location /status {{ stub_status; }}
  }}
}}
)",
                                           d, n->port_));
  if (auto r = n->Launch(); !r) return Fail(r.error());
  return n;
}

std::string Nginx::StatusURL() const { return fmt::format("http://127.0.0.1:{}/status", port_); }

// Dereferences the search result, so nginx must be on PATH; Missing() tells that beforehand. The
// -e option sends messages logged before the configuration is read to the same error.log.
std::vector<std::string> Nginx::Argv() const {
  return {*OnPath("nginx"), "-p", dir(), "-c", dir() + "/nginx.conf", "-e", dir() + "/error.log"};
}

Result<void> Nginx::WaitReady() {
  if (!PollUntil([&] { return Accepts(port_); }, 30s)) return Fail("nginx did not listen");
  return {};
}

// redis

std::string Redis::Missing() {
  return OnPath("redis-server") && OnPath("redis-cli")
             ? ""
             : "redis-server is not installed (scripts/install-deps.sh installs it)";
}

Result<std::unique_ptr<Redis>> Redis::Start(Options options) {
  std::unique_ptr<Redis> r(new Redis());
  r->options_ = std::move(options);
  r->port_ = support::FreePort();
  if (auto up = r->Launch(); !up) return Fail(up.error());
  return r;
}

std::vector<std::string> Redis::Argv() const {
  std::vector<std::string> argv = {*OnPath("redis-server"),
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir(),
                                   "--save",
                                   "",
                                   "--daemonize",
                                   "no",
                                   "--logfile",
                                   dir() + "/redis.log"};
  if (!options_.password.empty()) argv.insert(argv.end(), {"--requirepass", options_.password});
  if (options_.tls) {
    // Index 2 is the value after "--port". Port 0 turns the plain listener off, which leaves port_
    // free for "--tls-port" below.
    argv[2] = "0";
    const auto tls = TlsServerArgs();
    argv.insert(argv.end(), tls.begin(), tls.end());
  }
  return argv;
}

std::vector<std::string> Redis::TlsServerArgs() const {
  return {"--tls-port",         std::to_string(port_),
          "--tls-cert-file",    options_.tls->cert,
          "--tls-key-file",     options_.tls->key,
          "--tls-ca-cert-file", options_.tls->ca,
          "--tls-auth-clients", "optional"};
}

std::vector<std::string> Redis::TlsCliArgs() const {
  if (!options_.tls) return {};
  return {"--tls", "--cacert", options_.tls->ca};
}

// Probes through Cli, so success also shows that the password and the TLS settings work, not just
// that the port is open.
Result<void> Redis::WaitReady() {
  if (!PollUntil(
          [&] {
            auto r = Cli({"PING"});
            return r && *r == "PONG";
          },
          30s)) {
    return Fail("redis-server did not answer PING");
  }
  return {};
}

Result<std::string> Redis::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  // The password travels in the environment, not on a command line others can read.
  process::Options o;
  if (!options_.password.empty()) o.env.push_back("REDISCLI_AUTH=" + options_.password);
  const auto tls = TlsCliArgs();
  // The TLS options must come before `args`, because redis-cli takes everything from the first
  // non-option word on as the command.
  argv.insert(argv.end(), tls.begin(), tls.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::Run(argv, o, 30s);
  if (!out) return Fail(out.error());
  if (out->status != 0) return Fail(fmt::format("redis-cli: status {}: {}", out->status, out->err));
  return Trimmed(out->out);
}

// postgres

std::string Postgres::Missing() {
  if (::access((std::string(kPgBin) + "/postgres").c_str(), X_OK) != 0) {
    return "postgresql-15 is not installed (scripts/install-deps.sh installs it)";
  }
  if (::getpwnam("postgres") == nullptr) return "there is no user postgres to run the server as";
  if (::geteuid() != 0) return "the test must run as root to start the server as postgres";
  return "";
}

namespace {
// Runs a command as the user postgres, since initdb, postgres and pg_ctl refuse to run as root.
// Changing user this way needs root, hence the check in Missing().
std::vector<std::string> AsPostgres(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"});
  return argv;
}
}  // namespace

Result<std::unique_ptr<Postgres>> Postgres::Start() {
  std::unique_ptr<Postgres> p(new Postgres());
  p->port_ = support::FreePort();
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return Fail("no user postgres");
  // Must come before initdb, which runs as postgres and has to create the data folder in here.
  if (::chown(p->dir().c_str(), pw->pw_uid, pw->pw_gid) != 0)
    return Fail("cannot chown the folder");
  auto init = process::Run(
      AsPostgres({std::string(kPgBin) + "/initdb", "-D", p->dir() + "/data", "-U", "postgres",
                  "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"}),
      {.stderr_mode = process::StderrMode::kMerge}, 120s);
  if (!init) return Fail(init.error());
  if (init->status != 0) return Fail(fmt::format("initdb failed: {}", init->out));
  if (auto r = p->Launch(); !r) return Fail(r.error());
  return p;
}

// The -k option puts the Unix socket in the server's own folder instead of the system one. Turning
// fsync off trades crash safety for speed, which suits throwaway data.
std::vector<std::string> Postgres::Argv() const {
  auto argv =
      AsPostgres({std::string(kPgBin) + "/postgres", "-D", dir() + "/data", "-k", dir(), "-p",
                  std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"});
  return argv;
}

Result<void> Postgres::WaitReady() {
  const bool up = PollUntil(
      [&] {
        auto r = process::Run({std::string(kPgBin) + "/pg_isready", "-h", "127.0.0.1", "-p",
                               std::to_string(port_), "-U", "postgres"},
                              {}, 10s);
        // pg_isready exits with 0 only when connections are accepted; while the server is still
        // starting up it reports another status and polling goes on.
        return r && r->status == 0;
      },
      60s);
  if (!up) return Fail("postgres did not become ready");
  return {};
}

std::string Postgres::Address() const {
  return fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres sslmode=disable", port_);
}

// With -At the rows come unaligned and without headers, so "SELECT 1, 2" returns "1|2".
// ON_ERROR_STOP makes a failed statement show as a non-zero status, which becomes an error here.
Result<std::string> Postgres::Psql(const std::string& sql, const std::string& db) const {
  auto out = process::Run({"psql", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres",
                           "-d", db, "-v", "ON_ERROR_STOP=1", "-At", "-c", sql},
                          {}, 60s);
  if (!out) return Fail(out.error());
  if (out->status != 0) return Fail(fmt::format("psql: status {}: {}", out->status, out->err));
  return Trimmed(out->out);
}

Result<void> Postgres::PgCtlStop() {
  auto out = process::Run(AsPostgres({std::string(kPgBin) + "/pg_ctl", "stop", "-D",
                                      dir() + "/data", "-m", "fast", "-w"}),
                          {.stderr_mode = process::StderrMode::kMerge}, 60s);
  if (!out) return Fail(out.error());
  if (out->status != 0) return Fail(fmt::format("pg_ctl stop: {}", out->out));
  // pg_ctl has already waited for the shutdown, so this collects the ended child and clears
  // process_. Without the reset, Restart would take the server for running and do nothing.
  if (process_) {
    process_->Wait(30s);
    process_.reset();
  }
  return {};
}

// ntpd

std::string Ntpd::BinDir() { return std::string(kNtpsecDir) + "/usr/bin"; }

std::string Ntpd::Missing() {
  if (::access((std::string(kNtpsecDir) + "/usr/sbin/ntpd").c_str(), X_OK) != 0 ||
      ::access((BinDir() + "/ntpq").c_str(), X_OK) != 0) {
    return "ntpsec is not unpacked in /var/cache/zelk/ntpsec (scripts/install-deps.sh does it)";
  }
  // Checked before the bind below, so that a failed bind points to a taken port rather than to
  // missing privileges.
  if (::geteuid() != 0) return "ntpd must run as root to bind port 123";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(123);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  if (!free) return "UDP port 123 of 127.0.0.1 is taken (another NTP server runs here)";
  return "";
}

Result<std::unique_ptr<Ntpd>> Ntpd::Start() {
  std::unique_ptr<Ntpd> n(new Ntpd());
  n->port_ = 123;
  WriteFile(n->dir() + "/ntp.conf", R"(disable ntp
disable kernel
interface ignore wildcard
interface ignore ipv6
interface listen 127.0.0.1
server 127.0.0.1 noselect
)");
  if (auto r = n->Launch(); !r) return Fail(r.error());
  return n;
}

std::vector<std::string> Ntpd::Argv() const {
  return {std::string(kNtpsecDir) + "/usr/sbin/ntpd",
          "-n",
          "-c",
          dir() + "/ntp.conf",
          "-l",
          dir() + "/ntpd.log"};
}

Result<void> Ntpd::WaitReady() {
  const bool up = PollUntil(
      [&] {
        auto r = process::Run({BinDir() + "/ntpq", "-n", "-p", "127.0.0.1"}, {}, 10s);
        // The exit status alone is not enough: the peer list must also show the configured server.
        // The -n option keeps addresses numeric, so the text search can match.
        return r && r->status == 0 && r->out.find("127.0.0.1") != std::string::npos;
      },
      15s);
  if (!up) return Fail(kNtpdSilent);
  return {};
}

}  // namespace zelk::testing::bridgepeers
