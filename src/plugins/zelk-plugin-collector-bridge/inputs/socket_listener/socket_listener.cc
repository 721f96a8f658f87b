/*
 * Listens on a TCP, UDP or unix socket and turns the lines that arrive into metrics. Start parses
 * the address, prepares TLS, binds, and launches one thread that either accepts connections or
 * reads datagrams; an accepted connection gets a thread of its own. Both paths feed a LineReader,
 * which cuts bytes into lines, parses them and passes batches to the accumulator. A single eventfd
 * wakes the waiting threads on Stop, which joins them before it closes their sockets.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/socket_listener/socket_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/log/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/recovery/recovery.h"

namespace zelk::plugins::bridge::inputs::socket_listener {

const toml::Type& TomlType(toml::Tag<Settings>) {
  static const toml::Type& t =
      toml::Record<Settings>("socket_listener.SocketListener")
          .Field("ServiceAddress", &Settings::service_address, {.toml = "service_address"})
          .Field("MaxConnections", &Settings::max_connections, {.toml = "max_connections"})
          .Field("ReadTimeout", &Settings::read_timeout, {.toml = "read_timeout"})
          .Field("ReadBufferSize", &Settings::read_buffer_size, {.toml = "read_buffer_size"})
          .Field("SocketMode", &Settings::socket_mode, {.toml = "socket_mode"})
          .Field("KeepAlivePeriod", &Settings::keep_alive_period, {.toml = "keep_alive_period"})
          .Field("TLSCert", &Settings::tls_cert, {.toml = "tls_cert"})
          .Field("TLSKey", &Settings::tls_key, {.toml = "tls_key"})
          .Field("TLSAllowedCACerts", &Settings::tls_allowed_cacerts,
                 {.toml = "tls_allowed_cacerts"})
          .Done();
  return t;
}

// Cuts the bytes at newlines and keeps an unfinished tail in pending_ for the next call. Feeding
// "cpu v=1\nme" and then "m v=2\n" yields the lines "cpu v=1" and "mem v=2". The closing Flush
// hands over what this call completed, so metrics do not wait for a full batch.
void LineReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (!skipping_) {
        pending_.append(bytes);
        // Dropping the text and skipping to the next newline bounds the memory a sender without
        // newlines can take up. Later chunks of the same line are ignored silently, so it is
        // logged once.
        if (pending_.size() > kMaxLine) {
          if (log_) log_->Error(fmt::format("dropped a line longer than {} bytes", kMaxLine));
          pending_.clear();
          skipping_ = true;
        }
      }
      break;
    }
    const std::string_view head = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    // This newline ends the dropped line; head is merely its tail and must not be parsed as a
    // line.
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (pending_.empty()) {
      Line(head);
    } else {
      pending_.append(head);
      if (pending_.size() > kMaxLine) {
        if (log_) log_->Error(fmt::format("dropped a line longer than {} bytes", kMaxLine));
      } else {
        Line(pending_);
      }
      pending_.clear();
    }
  }
  Flush();
}

// Treats a last line without a newline as complete, but not the rest of a dropped one. It also
// resets the state, so the reader can be used again for unrelated input.
void LineReader::Finish() {
  if (!skipping_ && !pending_.empty()) Line(pending_);
  pending_.clear();
  skipping_ = false;
  Flush();
}

// Accepts CRLF line ends and passes over blank lines. A line that does not parse is logged and
// dropped without affecting its neighbours.
void LineReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  auto m = parser_->ParseLine(line);
  if (!m) {
    if (log_) log_->Error(fmt::format("Unable to parse incoming line: {}", m.error().Text()));
    return;
  }
  batch_.push_back(std::move(*m));
  if (batch_.size() >= kMaxBatch) Flush();
}

// Swapping into a local leaves batch_ empty for certain, which moving from it directly would not
// promise.
void LineReader::Flush() {
  if (batch_.empty()) return;
  std::vector<Metric> out;
  out.swap(batch_);
  acc_->AddMetrics(std::move(out));
}

namespace {

pkg::log::Entry Log() { return pkg::log::Entry().With("input", "socket_listener"); }

// Reads errno, so call it before anything else that could change errno.
std::string Errno(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

struct Endpoint {
  std::string network;  // tcp, udp, unix, unixgram
  int family = AF_UNSPEC;
  std::string address;  // host:port or a path
};

Result<Endpoint> ParseAddress(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos) {
    return Fail(fmt::format("invalid service address: {}", text));
  }
  const std::string scheme = text.substr(0, sep);
  Endpoint e;
  e.address = text.substr(sep + 3);
  if (scheme == "tcp" || scheme == "tcp4" || scheme == "tcp6") {
    e.network = "tcp";
  } else if (scheme == "udp" || scheme == "udp4" || scheme == "udp6") {
    e.network = "udp";
  } else if (scheme == "unix" || scheme == "unixgram") {
    e.network = scheme;
    e.family = AF_UNIX;
    if (e.address.empty()) return Fail(fmt::format("invalid service address: {}", text));
    return e;
  } else {
    return Fail(fmt::format("unknown protocol '{}' in '{}'", scheme, text));
  }
  e.family = scheme.ends_with('4') ? AF_INET : scheme.ends_with('6') ? AF_INET6 : AF_UNSPEC;
  return e;
}

// Removes `path` when it is a unix socket nobody listens on any more.
Result<void> RemoveStaleSocket(const std::string& path, int type) {
  struct stat st {};
  // When nothing is found there is nothing to remove, and any other trouble with the path is left
  // for bind to report. lstat does not follow links, so a symbolic link counts as "not a socket".
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) {
    return Fail(fmt::format("listen unix {}: address already in use (not a socket)", path));
  }
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies without a length check of its own; Bind has already checked that the path fits.
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Connecting is the probe: ECONNREFUSED means the file has outlived its listener. Success or any
  // other error counts as in use, and the file is kept.
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int err = errno;
  ::close(fd);
  if (rc == 0 || err != ECONNREFUSED) {
    return Fail(fmt::format("listen unix {}: address already in use", path));
  }
  ::unlink(path.c_str());
  return {};
}

}  // namespace

// Everything that belongs to one run, from Start to Stop. The threads use it through a plain
// pointer, so they must be joined before it is released.
struct SocketListener::State {
  socket_listener::Settings settings;
  std::shared_ptr<Parser> parser;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Accumulator> acc;
  Endpoint endpoint;
  int listen_fd = -1;
  int stop_fd = -1;
  std::string bound;
  std::string unix_path;  // removed at Stop
  SSL_CTX* tls = nullptr;

  // The descriptor is closed by whoever joins the thread, not by the thread itself. Otherwise its
  // number could be reused while the map still lists it, and Stop would shut down a stranger's
  // socket.
  struct Conn {
    int fd = -1;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Guards conns between the accepting thread and Stop; connection threads never take it, so
  // joining them while holding it cannot deadlock.
  std::mutex mu;
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;
  std::atomic<bool> stopping{false};
  std::jthread acceptor;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // Waits until `fd` is readable or the listener stops; false on stop.
  bool WaitReadable(int fd) const {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // Checked before fd, so stopping wins even while data is waiting. Nobody reads the eventfd,
      // so one write keeps it readable for every thread that polls it.
      if (p[1].revents != 0) return false;
      return true;
    }
  }

  // Joins and closes the connections whose thread has set done. It runs only from the accepting
  // thread, so an ended connection stays in the map until a later accept.
  void ReapDone() {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second.done->load()) {
        it->second.thread.join();
        ::close(it->second.fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Body of a connection's thread: an optional TLS handshake, then reading until the peer closes,
  // an error occurs or the listener stops. Setting done is the last step on each way out, because
  // after it ReapDone may join the thread and close fd.
  void Serve(int fd, const std::shared_ptr<std::atomic<bool>>& done) {
    LineReader reader(parser, acc, log);
    SSL* ssl = nullptr;
    if (tls != nullptr) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        if (log && !stopping) log->Error(fmt::format("TLS handshake failed: {}", buf));
        SSL_free(ssl);
        done->store(true);
        return;
      }
    }
    std::string buf(64 * 1024, '\0');
    for (;;) {
      // OpenSSL may hold decrypted bytes that poll cannot see on the socket. Waiting while some
      // are pending could stall on data that has already arrived.
      if ((ssl == nullptr || SSL_pending(ssl) == 0) && !WaitReadable(fd)) break;
      ssize_t n;
      if (ssl != nullptr) {
        n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      } else {
        n = ::recv(fd, buf.data(), buf.size(), 0);
      }
      if (n < 0 && ssl == nullptr && errno == EINTR) continue;
      if (n < 0 && ssl == nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (log) log->Debug("closing a connection that stayed quiet beyond read_timeout");
        break;
      }
      // Zero is the peer's orderly close; under TLS any result below one ends the connection.
      if (n <= 0) break;
      reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    // Delivers a last line that came without a newline, also when the loop ended because of a
    // stop.
    reader.Finish();
    if (ssl != nullptr) {
      // SSL_free leaves the descriptor open, as SSL_set_fd does not hand over its ownership.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    done->store(true);
  }

  void Accept() {
    for (;;) {
      if (!WaitReadable(listen_fd)) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These concern a single attempt, such as a client that gave up before it was accepted, so
        // listening goes on.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (log && !stopping) log->Error(Errno("accept"));
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: wait for a connection to end rather than spin.
          pollfd p{stop_fd, POLLIN, 0};
          ::poll(&p, 1, 100);
          ReapDone();
          continue;
        }
        return;
      }
      // Reaping comes before the count, so connections that have ended do not use up the limit.
      ReapDone();
      std::lock_guard lock(mu);
      // A limit of zero or less means no limit.
      if (settings.max_connections > 0 &&
          conns.size() >= static_cast<size_t>(settings.max_connections)) {
        if (log) {
          log->Error(fmt::format("unable to accept connection: too many connections (limit {})",
                                 settings.max_connections));
        }
        ::close(fd);
        continue;
      }
      if (settings.read_timeout.value.count() > 0) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(settings.read_timeout.value);
        timeval tv{static_cast<time_t>(us.count() / 1000000),
                   static_cast<suseconds_t>(us.count() % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
      if (endpoint.network == "tcp" && settings.keep_alive_period.value.count() > 0) {
        const int on = 1;
        // The socket options take whole seconds and refuse zero, so a shorter period is raised:
        // 500 ms truncates to 0 and becomes 1, while 2.9 s becomes 2.
        const int secs =
            std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  settings.keep_alive_period.value)
                                                  .count()));
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      }
      // Shared by the thread and the map entry, so it does not matter if the thread finishes
      // before its entry is added.
      auto done = std::make_shared<std::atomic<bool>>(false);
      Conn c;
      c.fd = fd;
      c.done = done;
      c.thread =
          pkg::recovery::Go("socket_listener conn", Log(), [this, fd, done] { Serve(fd, done); });
      conns.emplace(next_id++, std::move(c));
    }
  }

  void ReadDatagrams() {
    LineReader reader(parser, acc, log);
    // 64 KiB holds the largest possible UDP payload, so such a datagram is never cut short.
    std::string buf(64 * 1024, '\0');
    for (;;) {
      if (!WaitReadable(listen_fd)) return;
      const ssize_t n = ::recv(listen_fd, buf.data(), buf.size(), 0);
      // Zero is no end of stream here but an empty datagram, which simply yields no lines.
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (log && !stopping) log->Error(Errno("read"));
        return;
      }
      // A datagram holds whole lines.
      reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      // Closes the last line, so a text without a newline is not joined to the next datagram,
      // which may come from another sender.
      reader.Finish();
    }
  }

  Result<void> SetupTLS() {
    // Setting either of the two turns TLS on, and both must then load and match.
    if (settings.tls_cert.empty() && settings.tls_key.empty()) return {};
    if (endpoint.network != "tcp" && endpoint.network != "unix") {
      return Fail(fmt::format("TLS is not supported on {}", endpoint.network));
    }
    tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(tls, settings.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, settings.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Fail(fmt::format("could not load the TLS certificate and key: {}", buf));
    }
    if (!settings.tls_allowed_cacerts.empty()) {
      // The files add up in one store, so a client certificate issued under any of them is
      // accepted.
      for (const auto& ca : settings.tls_allowed_cacerts) {
        if (SSL_CTX_load_verify_locations(tls, ca.c_str(), nullptr) != 1) {
          return Fail(fmt::format("could not load the CA file {}", ca));
        }
      }
      // Client certificates are demanded only when CA files are configured. SSL_VERIFY_PEER alone
      // would still admit a client that sends none, hence the second flag.
      SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return {};
  }

  // Creates the listening socket and records its address in bound. On failure listen_fd may stay
  // open; the State destructor closes it.
  Result<void> Bind() {
    const int type =
        endpoint.network == "tcp" || endpoint.network == "unix" ? SOCK_STREAM : SOCK_DGRAM;
    if (endpoint.family == AF_UNIX) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (endpoint.address.size() >= sizeof sa.sun_path) {
        return Fail(fmt::format("listen {} {}: path too long", endpoint.network, endpoint.address));
      }
      // bind refuses a path that already exists, so a leftover socket file has to go first.
      if (auto r = RemoveStaleSocket(endpoint.address, type); !r) return r;
      std::memcpy(sa.sun_path, endpoint.address.data(), endpoint.address.size());
      listen_fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (listen_fd < 0) return Fail(Errno("socket"));
      if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return Fail(Errno(fmt::format("listen {} {}", endpoint.network, endpoint.address)));
      }
      // Set only after bind has succeeded, so the cleanup in Start cannot delete a socket file
      // that belongs to another process.
      unix_path = endpoint.address;
      bound = endpoint.address;
      if (!settings.socket_mode.empty()) {
        char* end = nullptr;
        // The text is octal with or without a leading zero: "660" and "0660" both give 432, which
        // is rw for owner and group. A digit such as 8 stops the parse and is rejected by the
        // check on end.
        const long mode = std::strtol(settings.socket_mode.c_str(), &end, 8);
        if (end == nullptr || *end != '\0' || mode < 0 || mode > 07777) {
          return Fail(fmt::format("invalid socket_mode {}", settings.socket_mode));
        }
        if (::chmod(endpoint.address.c_str(), static_cast<mode_t>(mode)) != 0) {
          return Fail(Errno("chmod"));
        }
      }
    } else {
      auto hp = pkg::netutil::SplitHostPort(endpoint.address);
      if (!hp) return std::unexpected(hp.error());
      addrinfo hints{};
      hints.ai_family = endpoint.family;
      hints.ai_socktype = type;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* res = nullptr;
      // With AI_PASSIVE a null host means the wildcard address, so ":8094" listens on all
      // interfaces.
      const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
      if (int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &res); rc != 0) {
        return Fail(fmt::format("listen {} {}: {}", endpoint.network, endpoint.address,
                                ::gai_strerror(rc)));
      }
      std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
      listen_fd = ::socket(res->ai_family, type | SOCK_CLOEXEC, 0);
      if (listen_fd < 0) return Fail(Errno("socket"));
      // Must be set before bind; it lets a restart take the port while old connections linger in
      // TIME_WAIT.
      const int on = 1;
      ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(listen_fd, res->ai_addr, res->ai_addrlen) != 0) {
        return Fail(Errno(fmt::format("listen {} {}", endpoint.network, endpoint.address)));
      }
      // Asks the kernel for the real address, because port 0 in the settings means that the kernel
      // chose one.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
      char h[NI_MAXHOST], p[NI_MAXSERV];
      ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV);
      bound = pkg::netutil::JoinHostPort(h, p);
    }
    if (settings.read_buffer_size > 0) {
      // The cap keeps the narrowing to int from overflowing. For TCP the size has to be set before
      // listen to take effect on accepted connections.
      const int size = static_cast<int>(std::min<int64_t>(settings.read_buffer_size, 1 << 30));
      ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (type == SOCK_STREAM && ::listen(listen_fd, 128) != 0) return Fail(Errno("listen"));
    return {};
  }
};

SocketListener::SocketListener() = default;
SocketListener::~SocketListener() { Stop(); }

// Stops an earlier run first, so calling it again restarts with the current settings. state_ is
// set only at the end, so after a failure the listener counts as not running.
Result<void> SocketListener::Start(std::shared_ptr<Accumulator> acc) {
  Stop();
  if (!parser_) return Fail("socket_listener: no parser set");
  auto s = std::make_shared<State>();
  s->settings = settings_;
  s->parser = parser_;
  s->log = log_;
  s->acc = std::move(acc);
  auto e = ParseAddress(settings_.service_address);
  if (!e) return std::unexpected(e.error());
  s->endpoint = *e;
  s->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (s->stop_fd < 0) return Fail(Errno("eventfd"));
  if (auto r = s->SetupTLS(); !r) return r;
  // Bind can fail after creating the socket file, for instance on a bad socket_mode, so the file
  // is removed here; the descriptors go with s.
  if (auto r = s->Bind(); !r) {
    if (!s->unix_path.empty()) ::unlink(s->unix_path.c_str());
    return r;
  }
  // The State stays at the same heap address when s moves into state_. A shared pointer in the
  // thread would instead let the State keep itself alive through the thread it owns.
  State* raw = s.get();
  if (s->endpoint.network == "tcp" || s->endpoint.network == "unix") {
    s->acceptor = pkg::recovery::Go("socket_listener", Log(), [raw] { raw->Accept(); });
  } else {
    s->acceptor = pkg::recovery::Go("socket_listener", Log(), [raw] { raw->ReadDatagrams(); });
  }
  if (log_) log_->Info(fmt::format("Listening on {}://{}", s->endpoint.network, s->bound));
  state_ = std::move(s);
  return {};
}

// Does nothing when not running. The order matters: wake the threads, join the acceptor so that no
// connection can be added, shut the sockets down, and only then join and close them.
void SocketListener::Stop() {
  if (!state_) return;
  auto s = std::move(state_);
  // Set before the wake-up, so errors caused by stopping are not logged.
  s->stopping = true;
  const uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s->stop_fd, &one, sizeof one);
  if (s->acceptor.joinable()) s->acceptor.join();
  {
    std::lock_guard lock(s->mu);
    // A reader blocked inside a TLS record wakes when its socket is shut down.
    for (auto& [id, c] : s->conns) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (auto& [id, c] : s->conns) {
    // Closing before the join could give the descriptor number to another file while Serve still
    // reads from it.
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
  s->conns.clear();
  ::close(s->listen_fd);
  // Keeps the State destructor from closing the same number again.
  s->listen_fd = -1;
  if (!s->unix_path.empty()) ::unlink(s->unix_path.c_str());
}

// Empty while not running. For TCP and UDP it holds the numeric address with the port in use, for
// unix sockets the path.
std::string SocketListener::BoundAddress() const { return state_ ? state_->bound : ""; }

}  // namespace zelk::plugins::bridge::inputs::socket_listener
