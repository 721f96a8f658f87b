/*
 * Runs a private RabbitMQ broker for tests, with its own epmd, ports, node name and data folder.
 * Start picks the ports and credentials, then Launch writes the configuration, spawns epmd and the
 * server, and polls the management API until it answers. Ctl and Api work on that same node, the
 * first through rabbitmqctl with the environment the server got, the second over HTTP as the
 * administrator. The destructor stops the server, then epmd.
 */
#include "testing/rabbitmq/rabbitmq.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "pkg/httpclient/httpclient.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"

namespace zelk::testing::rabbitmq {

namespace {

using namespace std::chrono_literals;

constexpr char kScripts[] = "/usr/lib/rabbitmq/bin";
constexpr auto kStartLimit = 120s;

// Searches these four folders in order, not the PATH variable. The result is a full path, which is
// why the spawns below can turn search_path off.
std::optional<std::string> OnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Gives 32 hex digits, two 32-bit draws for each 16. The first draw is widened before the shift,
// since shifting a 32-bit value by 32 is undefined; draws of 1 and 2 give 0000000100000002.
std::string RandomText() {
  std::random_device rd;
  return fmt::format("{:016x}{:016x}", (uint64_t{rd()} << 32) | rd(),
                     (uint64_t{rd()} << 32) | rd());
}

// `argv` under setpriv, so that it ends with the test program.
std::vector<std::string> Tied(std::vector<std::string> argv) {
  // setpriv replaces itself with the program, so the process id, and with it Signal and Wait, are
  // the program's own. `--` keeps the program's flags from being read as setpriv's. Linux sends
  // the death signal when the thread that created the child ends, even if the process lives on.
  // Without setpriv the command runs unchanged.
  if (auto setpriv = OnPath("setpriv")) {
    argv.insert(argv.begin(), {*setpriv, "--pdeathsig", "KILL", "--"});
  }
  return argv;
}

}  // namespace

// Names the server only if epmd is there as well. Launch dereferences both lookups unchecked and
// relies on Start having called this first.
std::optional<std::string> Broker::Program() {
  const std::string server = std::string(kScripts) + "/rabbitmq-server";
  if (::access(server.c_str(), X_OK) != 0 || !OnPath("epmd")) return std::nullopt;
  return server;
}

Result<std::unique_ptr<Broker>> Broker::Start() {
  if (!Program()) return Fail("rabbitmq-server is not installed");
  std::unique_ptr<Broker> b(new Broker());
  b->epmd_port_ = support::FreePort();
  b->amqp_port_ = support::FreePort();
  b->dist_port_ = support::FreePort();
  b->management_port_ = support::FreePort();
  if (b->epmd_port_ == 0 || b->amqp_port_ == 0 || b->dist_port_ == 0 || b->management_port_ == 0) {
    return Fail("no free loopback port");
  }
  // The port in the name keeps brokers running side by side apart: management port 40123 gives
  // zelk-40123@localhost. Name and password must be set before Launch, which writes or passes on
  // both.
  b->node_ = fmt::format("zelk-{}@localhost", b->management_port_);
  b->admin_password_ = RandomText();
  // On failure `b` is destroyed here, and its destructor stops whichever of the two programs was
  // already running.
  if (auto r = b->Launch(); !r) return Unexpected(r.error());
  return b;
}

// Shared by the server and rabbitmqctl, which must agree on the epmd port to find the node and on
// HOME, where Erlang keeps the cookie that lets them talk to each other.
std::vector<std::string> Broker::Env() const {
  const std::string& d = dir_.path();
  return {
      "HOME=" + d + "/home",
      "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
      "RABBITMQ_NODENAME=" + node_,
      "RABBITMQ_DIST_PORT=" + std::to_string(dist_port_),
      "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
      "RABBITMQ_LOG_BASE=" + d + "/log",
      "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
      "RABBITMQ_PLUGINS_EXPAND_DIR=" + d + "/plugins-expand",
      "RABBITMQ_PID_FILE=" + d + "/rabbitmq.pid",
      // The machine's rabbitmq-env.conf stays out of it.
      "RABBITMQ_CONF_ENV_FILE=/dev/null",
      // The start script then runs the VM itself instead of a child, so the death signal set by
      // setpriv is the VM's; -noinput keeps it off standard input all the same.
      "RABBITMQ_ALLOW_INPUT=1",
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-noinput",
  };
}

Result<void> Broker::Launch() {
  for (const char* sub : {"home", "mnesia", "log"}) dir_.Mkdir(sub);
  dir_.Write("rabbitmq.conf",
             fmt::format("listeners.tcp.1 = 127.0.0.1:{}\n"
                         "management.tcp.ip = 127.0.0.1\n"
                         "management.tcp.port = {}\n"
                         "default_user = {}\n"
                         "default_pass = {}\n"
                         "default_user_tags.administrator = true\n"
                         "collect_statistics_interval = 500\n"
                         "log.console = false\n"
                         "log.file.level = info\n",
                         amqp_port_, management_port_, admin_user_, admin_password_));
  // The management plugin serves the HTTP API that Launch polls and Api calls. The file is an
  // Erlang term, so the final dot is part of the syntax.
  dir_.Write("enabled_plugins", "[rabbitmq_management].\n");

  // epmd comes first so that the node registers with this one, on the port Env names. An Erlang
  // node that finds none starts its own, which this object would not own or stop.
  auto epmd = process::Process::Spawn(
      Tied({*OnPath("epmd"), "-port", std::to_string(epmd_port_), "-address", "127.0.0.1"}),
      {.env = {}, .stderr_mode = process::StderrMode::kCapture, .search_path = false});
  if (!epmd) return Fail("cannot start epmd: " + epmd.error().Text());
  epmd_ = std::make_unique<process::Process>(std::move(*epmd));

  auto server = process::Process::Spawn(
      Tied({*Program()}),
      {.env = Env(), .stderr_mode = process::StderrMode::kMerge, .search_path = false});
  if (!server) return Fail("cannot start rabbitmq-server: " + server.error().Text());
  server_ = std::make_unique<process::Process>(std::move(*server));

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Succeeds only on a 2xx answer, so readiness also means that the plugin is up and the
    // administrator's login works. A refused connection or an error status means another round.
    if (Api("GET", "/api/overview")) return {};
    // A server that has already ended is reported at once, with its last output and logs, instead
    // of after the full start limit.
    if (auto status = server_->Wait(0ms)) {
      return Unexpected(Errorf("rabbitmq-server ended with status {}: {}\n{}", *status,
                               server_->ReadAll(1s), Log()));
    }
    std::this_thread::sleep_for(200ms);
  }
  return Unexpected(Errorf("rabbitmq-server's management API did not answer within {} s: {}",
                           kStartLimit.count(), Log()));
}

std::string Broker::ManagementURL() const {
  return "http://127.0.0.1:" + std::to_string(management_port_);
}

// A nonzero exit becomes an error carrying both output streams, so a returned Output has status 0.
// `{"status"}` runs `rabbitmqctl -n <node> status`.
Result<process::Output> Broker::Ctl(std::vector<std::string> args) const {
  std::vector<std::string> argv = {std::string(kScripts) + "/rabbitmqctl", "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::Run(
      argv, {.env = Env(), .stderr_mode = process::StderrMode::kCapture, .search_path = false},
      120s);
  if (!r) return r;
  if (r->status != 0) {
    return Unexpected(Errorf("rabbitmqctl {} ended with {}: {}{}", args.empty() ? "" : args[0],
                             r->status, r->out, r->err));
  }
  return r;
}

// `path` is appended as it stands, so it needs its leading slash and any escaping already done.
// Any status outside 200 to 299 is an error with the response body in its text; a 204 succeeds
// with an empty string.
Result<std::string> Broker::Api(const std::string& method, const std::string& path,
                                const std::string& body) const {
  auto c = pkg::httpclient::Client::New({.timeout = 10s});
  if (!c) return Unexpected(c.error());
  auto r = (*c)->Do({.method = method,
                     .url = ManagementURL() + path,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = body,
                     .basic_auth = pkg::httpclient::BasicAuth{admin_user_, admin_password_}});
  if (!r) return Unexpected(r.error());
  if (r->status < 200 || r->status > 299) {
    return Failf("{} {}: {} {}", method, path, r->status, r->body);
  }
  return std::move(r->body);
}

std::string Broker::Log() const {
  std::string out;
  std::error_code ec;
  // With `ec`, a log folder that cannot be opened gives an empty text instead of an exception.
  // Files come in no particular order, so text from different files is not sorted by time.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/log", ec)) {
    out += support::ReadAll(e.path().string());
  }
  return out;
}

// The server goes first, while the epmd it is registered with still runs, and gets longer to shut
// down. `dir_` is destroyed only after this body, once both programs have ended.
Broker::~Broker() {
  if (server_) {
    server_->Signal(SIGTERM);
    if (!server_->Wait(30s)) server_->Kill();
  }
  if (epmd_) {
    epmd_->Signal(SIGTERM);
    if (!epmd_->Wait(10s)) epmd_->Kill();
  }
}

}  // namespace zelk::testing::rabbitmq
