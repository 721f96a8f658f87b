// The syslog line sender: carries finished syslog packets to a remote endpoint over TCP, TLS or
// connected UDP. It keeps one connection; a watcher thread per connection reads (and discards)
// what the peer sends and marks the connection failed when the peer drops it, so the next write
// reconnects first. A write that fails closes the connection, waits the retry pause (10 s),
// reconnects (every pause, for as long as it takes) and writes the packet again.
//
//   auto lg = Logger::NewLogger("127.0.0.1", 514, "tcp", std::nullopt, 30s, 30s, entry);
//   if (!lg) return lg.error();  // the first connection failed
//   (*lg)->Start();
//   if (auto w = (*lg)->Write(packet, publish_ctx); !w) return w.error();
//   (*lg)->Close();
//
// Guarantees: every wait of a write (dial, pause, the write itself) also ends when `Close` runs or
// the caller's context ends, and the write then fails with the reason; after `Close`, `Write`
// returns at once and nothing is offered on `ErrorsChan()`. Writes come from one thread at a
// time; `Close` may come from any thread while a write waits. No thread outlives the sender.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/rwmutex.h"
#include "pkg/sync/signal.h"

namespace zelk::plugins::logs::syslogsender {

namespace internal {
struct Conn;
struct TlsSettings;
}  // namespace internal

// Knobs of the sender that only tests change.
struct Params {
  // The pause after a failed write or dial before the next attempt.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(10);
};

class Logger {
 public:
  // Builds the sender for host and port and connects at once. `protocol` is "tcp", "tls" or
  // "udp". `rootCAs` is PEM text of the certificates a TLS peer must chain to: std::nullopt
  // trusts the system's store (OpenSSL's default paths, SSL_CERT_FILE honoured), an empty text
  // trusts no server. A failure to connect is returned and the sender is not made.
  static Result<std::shared_ptr<Logger>> NewLogger(std::string_view host, int port,
                                                   std::string_view protocol,
                                                   std::optional<std::string> rootCAs,
                                                   std::chrono::nanoseconds connect_timeout,
                                                   std::chrono::nanoseconds write_timeout,
                                                   pkg::log::Entry log, Params params = {});

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Marks the sender started.
  void Start();

  // Sends one packet; returns once it has been written, or with an error when the sender was
  // closed or `ctx` ended first (the packet may then be unsent).
  Result<void> Write(std::string_view packet,
                     const pkg::sync::Context& ctx = pkg::sync::Context::Background());

  // Stops the sender: ends every wait of a running write, closes the connection and the errors
  // channel. The connection's closing error, if any, is the result.
  Result<void> Close();

  // Failures to connect and to write, offered without waiting (dropped when nobody receives);
  // closed by Close.
  pkg::sync::Channel<Error> ErrorsChan() const { return errorsCh; }

  // The address dialled: host:port, or [host]:port for an IPv6 literal.
  const std::string& url() const { return url_; }

 private:
  Logger(std::string url, std::string protocol, std::chrono::nanoseconds connect_timeout,
         std::chrono::nanoseconds write_timeout, pkg::log::Entry log, Params params);

  Result<std::shared_ptr<internal::Conn>> Dial(const pkg::sync::Context& ctx);
  // Dials until a connection is made; fails only when the sender stops or `ctx` ends.
  Result<void> Connect(const pkg::sync::Context& ctx);
  // Waits the retry pause; false when the sender stopped or `ctx` ended first.
  bool Pause(const pkg::sync::Context& ctx);
  void Offer(const Error& err);
  std::shared_ptr<internal::Conn> Current();
  void Replace(std::shared_ptr<internal::Conn> conn);
  std::optional<Error> StopReason(const pkg::sync::Context& ctx) const;

  const std::string url_;
  std::string host_;
  int port_ = 0;
  const std::string protocol_;
  const std::chrono::nanoseconds connectTimeout;
  const std::chrono::nanoseconds writeTimeout;
  const Params params_;
  pkg::log::Entry log_f_;
  std::shared_ptr<internal::TlsSettings> tls_;

  std::mutex conn_mu_;  // guards netConn against Close running beside a write
  std::shared_ptr<internal::Conn> netConn;

  pkg::sync::Channel<Error> errorsCh{0};
  pkg::sync::RWMutex mu_;  // over started_ and closed_; offers hold it shared
  bool started_ = false;
  bool closed_ = false;
  pkg::sync::Signal stopChan;
};

}  // namespace zelk::plugins::logs::syslogsender
