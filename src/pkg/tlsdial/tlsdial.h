// The TLS client side over a socket that is already connected: a client context (roots, an
// optional client certificate, an optional TLS 1.2 cipher list, peer verification), a handshake
// under a deadline with SNI and a check of the peer's name, then reads and writes with
// deadlines.
//
//   auto ctx = tlsdial::NewClientContext({.ca_file = "/etc/zelk/ca.pem"});
//   if (!ctx) return ctx.error();
//   auto s = tlsdial::Handshake(**ctx, fd, "db.example", "db.example:6380", deadline);
//   if (!s) return s.error();      // "tls: failed to verify certificate: x509: ..."
//   s->Write(request, deadline); s->Read(buf, size, deadline);
//
// The session does not own the socket: the caller closes it after the session. A session is used
// from one thread at a time, or under the caller's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace zelk::pkg::tlsdial {

using Clock = std::chrono::steady_clock;

struct ClientOptions {
  // PEM text of the roots a server must chain to: std::nullopt with an empty `ca_file` trusts
  // the system's store (OpenSSL's default paths, SSL_CERT_FILE honoured); an empty text trusts
  // no server.
  std::optional<std::string> root_cas{};
  // A PEM file of roots, read instead of `root_cas` when set.
  std::string ca_file{};
  // A client certificate and its key (PEM files), both or neither.
  std::string cert_file{};
  std::string key_file{};
  // The TLS 1.2 suites offered, OpenSSL's names joined by ":", in order; empty: OpenSSL's list.
  std::string tls12_ciphers{};
  // Accepts any server certificate and name. The caller warns about it where it is configured.
  bool insecure_skip_verify = false;
  // A write returns record by record, so that a failure tells how far it got.
  bool partial_writes = false;
};

// A client context, shared by the sessions made from it.
class ClientContext {
 public:
  explicit ClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

Result<std::shared_ptr<ClientContext>> NewClientContext(const ClientOptions& options);

// The outcome of waiting on a descriptor.
enum class WaitResult { kReady, kTimeout, kStopped };

// Waits until `fd` has one of `events` (poll's), the deadline passes or `stopped` (when given)
// says so; the stop is looked at every few milliseconds.
WaitResult WaitFd(int fd, short events, Clock::time_point deadline,
                  const std::function<bool()>& stopped = {});

class Session {
 public:
  Session(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One OpenSSL call, for callers that wait themselves (under their own lock, say): kDone with
  // `*n` bytes moved, kWantRead or kWantWrite when the socket must be waited for first, kClosed
  // when the peer ended the session (reads only).
  enum class Step { kDone, kWantRead, kWantWrite, kClosed };
  Result<Step> TryWrite(std::string_view data, size_t* n);
  Result<Step> TryRead(char* buf, size_t size, size_t* n);

  // Writes all of `data`; `*written` (when given) tells how much went, also on failure.
  Result<void> Write(std::string_view data, Clock::time_point deadline,
                     const std::function<bool()>& stopped = {}, size_t* written = nullptr);
  // Reads what has arrived, at most `size` bytes, waiting for some; 0 when the peer closed.
  Result<size_t> Read(char* buf, size_t size, Clock::time_point deadline,
                      const std::function<bool()>& stopped = {});
  // Sends close_notify when there is room for it; never waits.
  void Shutdown();

  // The OpenSSL session, for callers that drive reads and writes themselves.
  SSL* ssl() const { return ssl_; }

 private:
  SSL* ssl_;
  int fd_;
};

// Runs the client handshake on the connected, non-blocking socket `fd` until `deadline`. `host` is
// what the server's certificate must name: an IP literal is checked against its addresses, a name
// against its DNS names and sent as SNI. `address` names the peer in error texts.
Result<Session> Handshake(const ClientContext& ctx, int fd, std::string_view host,
                          std::string_view address, Clock::time_point deadline,
                          const std::function<bool()>& stopped = {});

// The system's error text in lower case ("connection refused").
std::string Errno(int e);

}  // namespace zelk::pkg::tlsdial
