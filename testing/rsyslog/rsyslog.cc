#include "testing/rsyslog/rsyslog.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/support/eventually.h"
#include "testing/support/free_port.h"

namespace zelk::testing::rsyslog {

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sockets of a /proc/net table bound locally to the port.
bool Bound(const std::string& table, int port, const std::string& state) {
  std::istringstream in(ReadFile(table));
  std::string line;
  std::getline(in, line);
  const std::string p = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    if (local.ends_with(p) && (state.empty() || st == state)) return true;
  }
  return false;
}

}  // namespace

size_t TcpSockets(int port, const std::vector<std::string>& states) {
  size_t n = 0;
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the heading
  const std::string p = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (!local.ends_with(p) && !remote.ends_with(p)) continue;
    if (!states.empty() && std::find(states.begin(), states.end(), state) == states.end()) continue;
    ++n;
  }
  return n;
}

Result<std::unique_ptr<Shared>> Shared::Start(Options options) {
  auto shared = std::make_unique<Shared>();
  auto made = certs::Certs::Make();
  if (!made) return std::unexpected(made.error());
  shared->certs.emplace(std::move(*made));
  options.certs = &*shared->certs;
  auto server = Rsyslog::Start(shared->dir.path(), options);
  if (!server) return std::unexpected(server.error());
  shared->server = std::move(*server);
  return shared;
}

std::vector<std::string> Holding(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

Result<std::unique_ptr<Rsyslog>> Rsyslog::Start(const std::string& dir, Options options) {
  std::unique_ptr<Rsyslog> rs(new Rsyslog());
  rs->tcp_port = support::FreePort();
  rs->udp_port = support::FreePort();
  if (options.certs != nullptr) rs->tls_port = support::FreePort();
  if (rs->tcp_port == 0 || rs->udp_port == 0 || (options.certs != nullptr && rs->tls_port == 0)) {
    return Fail("no free loopback port for rsyslogd");
  }
  const std::string work = dir + "/rsyslog";
  ::mkdir(work.c_str(), 0700);
  rs->raw_out = dir + "/rsyslog-raw.out";
  rs->parts_out = dir + "/rsyslog.out";
  rs->fields_out = dir + "/rsyslog-fields.out";
  rs->pid_file_ = dir + "/rsyslog.pid";
  rs->conf_ = dir + "/rsyslog.conf";

  std::string conf = fmt::format("global(workDirectory=\"{}\"", work);
  if (options.certs != nullptr) {
    conf += fmt::format(
        "\n       DefaultNetstreamDriverCAFile=\"{}\" DefaultNetstreamDriverCertFile=\"{}\""
        "\n       DefaultNetstreamDriverKeyFile=\"{}\"",
        options.certs->ca.cert, options.certs->server.cert, options.certs->server.key);
  }
  if (options.keep_control_bytes) {
    conf +=
        "\n       parser.escapeControlCharactersOnReceive=\"off\""
        " parser.dropTrailingLFOnReception=\"off\"";
  }
  conf += ")\n";
  conf += "module(load=\"imtcp\")\nmodule(load=\"imudp\")\n";
  conf += fmt::format("input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{}\")\n", rs->tcp_port);
  if (options.certs != nullptr) {
    conf += fmt::format(
        "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{}\" streamDriver.name=\"ossl\"\n"
        "      streamDriver.mode=\"1\" streamDriver.authMode=\"anon\")\n",
        rs->tls_port);
  }
  conf += fmt::format("input(type=\"imudp\" address=\"127.0.0.1\" port=\"{}\")\n", rs->udp_port);
  conf +=
      "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
      "template(name=\"parts\" type=\"string\" string=\"%app-name%|%structured-data%|%msg%\\n\")\n"
      "template(name=\"fields\" type=\"string\" "
      "string=\"%hostname%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\\n\")\n";
  conf += fmt::format(
      "*.* action(type=\"omfile\" file=\"{}\" template=\"raw\")\n"
      "*.* action(type=\"omfile\" file=\"{}\" template=\"parts\")\n"
      "*.* action(type=\"omfile\" file=\"{}\" template=\"fields\")\n",
      rs->raw_out, rs->parts_out, rs->fields_out);
  {
    std::ofstream out(rs->conf_, std::ios::binary | std::ios::trunc);
    out << conf;
    if (!out) return Fail("cannot write " + rs->conf_);
  }
  if (auto r = rs->Start(); !r) return std::unexpected(r.error());
  return rs;
}

Rsyslog::~Rsyslog() { Stop(); }

Result<void> Rsyslog::Start() {
  if (proc_) return {};
  auto p = process::Process::Spawn({"rsyslogd", "-n", "-f", conf_, "-i", pid_file_},
                                   {.stderr_mode = process::StderrMode::kMerge});
  if (!p) return std::unexpected(p.error());
  proc_.emplace(std::move(*p));
  const bool up = support::Eventually(
      [&] {
        return TcpSockets(tcp_port, {"0A"}) > 0 &&
               (tls_port == 0 || TcpSockets(tls_port, {"0A"}) > 0) &&
               Bound("/proc/net/udp", udp_port, "");
      },
      20s);
  if (!up) {
    std::string out = proc_->ReadAll(100ms);
    Stop();
    return Fail("rsyslogd did not listen: " + out);
  }
  return {};
}

void Rsyslog::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  (void)proc_->Wait(20s);
  proc_.reset();
}

std::string Rsyslog::Output() { return proc_ ? proc_->ReadAll(100ms) : std::string(); }

std::vector<std::string> Rsyslog::RawLines() const { return FileLines(raw_out); }
std::vector<std::string> Rsyslog::PartsLines() const { return FileLines(parts_out); }
std::vector<std::string> Rsyslog::FieldsLines() const { return FileLines(fields_out); }

}  // namespace zelk::testing::rsyslog
