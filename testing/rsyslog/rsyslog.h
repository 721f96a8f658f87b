// A real rsyslogd for tests, on loopback ports of its own in a folder of the test's: plain TCP
// (imtcp), TLS (imtcp with the OpenSSL driver, the given server certificate) and UDP (imudp). It
// writes every message it receives three ways, one line each:
//   raw_out     the message as received (%rawmsg%); TCP's framing line feed is not part of it
//   parts_out   "<app-name>|<structured-data>|<msg>"
//   fields_out  "<hostname>|<app-name>|<procid>|<msgid>|<structured-data>|<msg>"
//
//   auto rs = Rsyslog::Start(dir.path(), {.certs = &*certs, .keep_control_bytes = true});
//   ASSERT_TRUE(rs) << rs.error().Text();
//   ... send to (*rs)->tcp_port ...; (*rs)->RawLines();
//   (*rs)->Stop();                 // SIGTERM, waits for the end
//   ASSERT_TRUE((*rs)->Start());   // again, on the same ports
//
// Start it once per test program (a GoogleTest SetUpTestSuite): each case is its own program.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/certs/certs.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::rsyslog {

struct Options {
  // The server certificate of the TLS listener (server) and its CA; none: no TLS listener.
  const certs::Certs* certs = nullptr;
  // Keep control bytes as received (no "#011" escapes) and a datagram's trailing line feed, so
  // that raw_out shows a message's bytes exactly.
  bool keep_control_bytes = false;
};

class Rsyslog {
 public:
  // Writes the configuration into `dir` (which outlives the server) and starts rsyslogd; returns
  // once every listener listens.
  static Result<std::unique_ptr<Rsyslog>> Start(const std::string& dir, Options options = {});

  ~Rsyslog();
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  // Starts it again after Stop, on the same ports and files.
  Result<void> Start();
  // SIGTERM, then waits for it to end. rsyslogd drops what its sockets still hold.
  void Stop();
  bool Running() const { return proc_.has_value(); }

  // The lines of raw_out, parts_out and fields_out so far.
  std::vector<std::string> RawLines() const;
  std::vector<std::string> PartsLines() const;
  std::vector<std::string> FieldsLines() const;
  // What rsyslogd printed so far, for failure messages.
  std::string Output();

  int tcp_port = 0;
  int tls_port = 0;  // 0 without certificates
  int udp_port = 0;
  std::string raw_out;
  std::string parts_out;
  std::string fields_out;

 private:
  Rsyslog() = default;

  std::string conf_;
  std::string pid_file_;
  std::optional<process::Process> proc_;
};

// What the cases of one test program share: a folder, test certificates, and the server with
// its TLS listener on them.
//
//   static Shared* shared_;  // SetUpTestSuite: shared_ = Shared::Start({...})->release();
//   shared_->server->tcp_port; shared_->certs->ca.cert;
struct Shared {
  // `options.certs` is set to the certificates made here.
  static Result<std::unique_ptr<Shared>> Start(Options options = {});

  support::TempDir dir;
  std::optional<certs::Certs> certs;
  std::unique_ptr<Rsyslog> server;
};

// The lines that hold `needle`.
std::vector<std::string> Holding(const std::vector<std::string>& lines, std::string_view needle);

// Sockets of /proc/net/tcp (IPv4) whose local or remote end is the loopback port, in one of the
// states given as the kernel writes them ("0A" listening, "01" established, "08" close-wait); in
// any state when `states` is empty.
size_t TcpSockets(int port, const std::vector<std::string>& states = {});

// The lines of a file (without their line feeds); none when it cannot be read.
std::vector<std::string> FileLines(const std::string& path);

}  // namespace zelk::testing::rsyslog
