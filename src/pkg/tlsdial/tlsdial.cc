/*
 * Builds OpenSSL client contexts, runs the handshake and moves bytes over a non-blocking socket.
 * TryWrite and TryRead make one OpenSSL call and say what the socket must be ready for; Write,
 * Read and Handshake repeat such calls and wait in between through Await and WaitFd, until they
 * finish, fail, reach the deadline or are stopped. OpenSSL's error queue belongs to the thread,
 * not the session, so it is emptied before each I/O call.
 */
#include "pkg/tlsdial/tlsdial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "pkg/sslerrors/sslerrors.h"

namespace zelk::pkg::tlsdial {

namespace {

// Waits are cut into slices this long so that a stop is seen promptly without a descriptor of
// its own.
constexpr std::chrono::milliseconds kWaitSlice{20};

std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// Adds every certificate of the PEM text to the context's store; how many were added.
int AddRoots(SSL_CTX* ctx, std::string_view pem) {
  // Borrowed from the context, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  // Ends at the first read that yields no certificate, which is also how the end of the text
  // shows.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store keeps its own reference to a certificate it took.
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ended the loop leaves an error in the queue even after a good file; a later
  // failure would report it as its own.
  ERR_clear_error();
  return added;
}

}  // namespace

std::string Errno(int e) {
  std::string text = std::strerror(e);
  // Lowers the first letter alone, by the ASCII distance of 32: "Connection refused" becomes
  // "connection refused".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Each SSL holds its own reference to the SSL_CTX, so a session may outlive this object.
ClientContext::~ClientContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<ClientContext>> NewClientContext(const ClientOptions& options) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Fail("tls: " + sslerrors::Text());
  // Owns raw from here on, so the early returns below free it.
  auto ctx = std::make_shared<ClientContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (options.partial_writes) {
    // A repeated SSL_write may then pass the same bytes at another address. Partial writes make it
    // return after a record, so the count of bytes sent stays exact when a later record fails.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  } else {
    SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  SSL_CTX_set_verify(raw, options.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);
  // This list governs suites up to TLS 1.2; those of TLS 1.3 are set separately and stay as they
  // are.
  if (!options.tls12_ciphers.empty() &&
      SSL_CTX_set_cipher_list(raw, options.tls12_ciphers.c_str()) != 1) {
    return Fail("tls: cannot set the cipher suites: " + sslerrors::Text());
  }
  // The roots come from one source: the CA file if named, else the system's store if root_cas is
  // unset, else the given text.
  if (!options.ca_file.empty()) {
    BIO* bio = BIO_new_file(options.ca_file.c_str(), "r");
    if (bio == nullptr) {
      ERR_clear_error();
      return Fail(fmt::format("tls: cannot read the CA file {}: {}", options.ca_file,
                              Errno(errno != 0 ? errno : ENOENT)));
    }
    std::string pem;
    char buf[4096];
    for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0;) pem.append(buf, static_cast<size_t>(n));
    BIO_free(bio);
    if (AddRoots(raw, pem) == 0) {
      return Fail(fmt::format("tls: no certificate could be read from {}", options.ca_file));
    }
  } else if (!options.root_cas) {
    if (SSL_CTX_set_default_verify_paths(raw) != 1) {
      return Fail("tls: can't read the system's roots: " + sslerrors::Text());
    }
  } else if (!options.root_cas->empty() && AddRoots(raw, *options.root_cas) == 0) {
    // A given but empty text does not end here: it leaves the store empty, so no server's chain
    // can be verified.
    return Fail("tls: no certificate could be read from the given roots");
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    return Fail("tls: a client certificate needs both a certificate and a key file");
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(raw, options.cert_file.c_str()) != 1) {
      return Fail(fmt::format("tls: cannot load the client certificate {}: {}", options.cert_file,
                              sslerrors::Text()));
    }
    // Must come after the certificate: OpenSSL then compares the two and refuses a key that does
    // not belong to it.
    if (SSL_CTX_use_PrivateKey_file(raw, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Fail(fmt::format("tls: cannot load the client key {}: {}", options.key_file,
                              sslerrors::Text()));
    }
  }
  return ctx;
}

WaitResult WaitFd(int fd, short events, Clock::time_point deadline,
                  const std::function<bool()>& stopped) {
  for (;;) {
    // Looked at before the deadline and before the first poll, so a stop that is already set wins
    // over both.
    if (stopped && stopped()) return WaitResult::kStopped;
    const auto now = Clock::now();
    if (now >= deadline) return WaitResult::kTimeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    const auto slice = stopped ? std::min(left, kWaitSlice) : left;
    // The cast to milliseconds rounds down, so one is added: with 0.4 ms left, poll gets 1 and not
    // 0, which would spin until the deadline. The cap at INT_MAX - 1 leaves room for that one.
    const int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(slice.count(), INT_MAX - 1)) + 1);
    // Also taken for an error or hang-up on the descriptor, which the caller's next I/O call then
    // reports.
    if (rc > 0) return WaitResult::kReady;
    if (rc < 0 && errno != EINTR) return WaitResult::kReady;  // the call that follows reports it
  }
}

Session::~Session() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// The source is left with a null ssl_, which its destructor and Shutdown accept; its other methods
// must not be used any more.
Session::Session(Session&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), fd_(other.fd_) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    fd_ = other.fd_;
  }
  return *this;
}

void Session::Shutdown() {
  if (ssl_ == nullptr) return;
  // One call sends this side's close_notify and does not wait for the peer's. Whatever error it
  // queues is dropped.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

Result<Session::Step> Session::TryWrite(std::string_view data, size_t* n) {
  *n = 0;
  // SSL_get_error looks at the queue too: an old entry would turn a plain want-read into a
  // failure.
  ERR_clear_error();
  // SSL_write takes an int length; the caller learns from n how much is left to send.
  const size_t chunk = std::min<size_t>(data.size(), INT_MAX);
  const int rc = SSL_write(ssl_, data.data(), static_cast<int>(chunk));
  if (rc > 0) {
    *n = static_cast<size_t>(rc);
    return Step::kDone;
  }
  const int e = SSL_get_error(ssl_, rc);
  // A write can need incoming data first, as TLS has messages of its own to exchange.
  if (e == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  return Fail(e == SSL_ERROR_SYSCALL && errno != 0 ? Errno(errno) : sslerrors::Text());
}

Result<Session::Step> Session::TryRead(char* buf, size_t size, size_t* n) {
  *n = 0;
  ERR_clear_error();
  const int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (rc > 0) {
    *n = static_cast<size_t>(rc);
    return Step::kDone;
  }
  const int e = SSL_get_error(ssl_, rc);
  switch (e) {
    // The peer sent close_notify, a proper end of the stream; a socket that ends without it is an
    // error instead.
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return Step::kClosed;
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_SYSCALL: {
      // Saved before the next call can change it.
      const int err = errno;
      ERR_clear_error();
      return Fail(err != 0 ? Errno(err) : "EOF");
    }
    default:
      return Fail(sslerrors::Text());
  }
}

namespace {

Result<void> Await(int fd, Session::Step step, Clock::time_point deadline,
                   const std::function<bool()>& stopped) {
  // Callers pass only the two want steps, so whatever is not kWantRead means waiting for room to
  // write.
  switch (WaitFd(fd, step == Session::Step::kWantRead ? POLLIN : POLLOUT, deadline, stopped)) {
    case WaitResult::kReady:
      return {};
    case WaitResult::kTimeout:
      return Fail("i/o timeout");
    case WaitResult::kStopped:
      return Fail("operation was canceled");
  }
  return {};
}

}  // namespace

Result<void> Session::Write(std::string_view data, Clock::time_point deadline,
                            const std::function<bool()>& stopped, size_t* written) {
  size_t off = 0;
  const auto tell = [&] {
    if (written != nullptr) *written = off;
  };
  while (off < data.size()) {
    size_t n = 0;
    // After a want step n is 0 and off stays put, so the same bytes are offered again, as
    // SSL_write requires. With partial writes, 40000 bytes may go as 16384, 16384 and 7232.
    auto step = TryWrite(data.substr(off), &n);
    if (!step) {
      tell();
      return std::unexpected(step.error());
    }
    off += n;
    if (*step == Step::kDone) continue;
    if (auto w = Await(fd_, *step, deadline, stopped); !w) {
      tell();
      return w;
    }
  }
  tell();
  return {};
}

Result<size_t> Session::Read(char* buf, size_t size, Clock::time_point deadline,
                             const std::function<bool()>& stopped) {
  for (;;) {
    size_t n = 0;
    auto step = TryRead(buf, size, &n);
    if (!step) return std::unexpected(step.error());
    // TryRead reports kDone only with n above 0, so a result of 0 always means the peer closed.
    // Data already there is returned even after the deadline, which counts only when waiting.
    if (*step == Step::kDone) return n;
    if (*step == Step::kClosed) return size_t{0};
    if (auto w = Await(fd_, *step, deadline, stopped); !w) return std::unexpected(w.error());
  }
}

Result<Session> Handshake(const ClientContext& ctx, int fd, std::string_view host,
                          std::string_view address, Clock::time_point deadline,
                          const std::function<bool()>& stopped) {
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return Fail("tls: " + sslerrors::Text());
  // Owns ssl from here on, so each failure below frees it; the socket stays the caller's.
  Session session(ssl, fd);
  if (SSL_set_fd(ssl, fd) != 1) return Fail("tls: " + sslerrors::Text());
  // The C calls below need a terminated string, which a string_view does not promise.
  const std::string name(host);
  // An IP literal is checked against the certificate's addresses, a name against its DNS names
  // and sent as SNI.
  in6_addr probe{};
  // Only whether the text parses matters; probe is large enough for either family and is not read.
  const bool is_ip = inet_pton(AF_INET, name.c_str(), &probe) == 1 ||
                     inet_pton(AF_INET6, name.c_str(), &probe) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return session;
    const int e = SSL_get_error(ssl, rc);
    Session::Step want = Session::Step::kWantRead;
    if (e == SSL_ERROR_WANT_WRITE) {
      want = Session::Step::kWantWrite;
    } else if (e != SSL_ERROR_WANT_READ) {
      // Asked first, because it names the exact cause, such as a hostname mismatch, where the
      // queue has only a general verification error.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Fail(fmt::format("tls: failed to verify certificate: x509: {}",
                                X509_verify_cert_error_string(verify)));
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(
            fmt::format("tls: handshake with {}: {}", address, errno != 0 ? Errno(errno) : "EOF"));
      }
      return Fail(fmt::format("tls: handshake with {}: {}", address, sslerrors::Text()));
    }
    if (auto w = Await(fd, want, deadline, stopped); !w) {
      return Fail(fmt::format("tls: handshake with {}: {}", address, w.error().Text()));
    }
  }
}

}  // namespace zelk::pkg::tlsdial
