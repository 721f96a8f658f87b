#include "syslog-server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sslerrors/sslerrors.h"
#include "pkg/sync/select.h"
#include "pkg/tlsciphers/tlsciphers.h"
#include "syslog-server/stream_reader.h"

namespace zelk::syslog_server {

using Clock = std::chrono::steady_clock;

// ---- TLS ----

class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& cert_path,
                                                   const std::string& key_path,
                                                   const std::string& ca_path) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Failf("tls: {}", pkg::sslerrors::Text());
  auto ctx = std::make_shared<TlsContext>(raw);
  // TLS 1.2 or later; on TLS 1.2 only suites with forward secrecy.
  if (auto r = pkg::tlsciphers::ApplyServerDefaults(raw); !r) return Unexpected(r.error());
  if (SSL_CTX_use_certificate_chain_file(raw, cert_path.c_str()) != 1) {
    return Failf("open {}: {}", cert_path, pkg::sslerrors::Text());
  }
  if (SSL_CTX_use_PrivateKey_file(raw, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Failf("open {}: {}", key_path, pkg::sslerrors::Text());
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    return Failf("tls: private key does not match public key: {}", pkg::sslerrors::Text());
  }
  if (SSL_CTX_load_verify_locations(raw, ca_path.c_str(), nullptr) != 1) {
    return Failf("open {}: {}", ca_path, pkg::sslerrors::Text());
  }
  // Tell clients which authority their certificate must come from.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_path.c_str())) {
    SSL_CTX_set_client_CA_list(raw, names);
  }
  ERR_clear_error();
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

std::optional<std::string> DefaultTlsPeerName(ssl_st* ssl) {
  if (ssl == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(cert);
  const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::nullopt;
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

// One accepted stream connection: its socket (and TLS session), which the stream thread reads
// frames from under its read deadline and closes when it stops.
struct Server::ScanCloser {
  int fd = -1;  // guarded by conns_mu_ once the connection is listed
  SSL* ssl = nullptr;
  std::shared_ptr<TlsContext> tls;
  std::string client;
  std::jthread thread;
  std::atomic<bool> finished = false;
};

// ---- handlers ----

void ChannelHandler::SetChannel(LogPartsChannel channel) {
  std::lock_guard lock(mu_);
  channel_ = std::move(channel);
}

void Handler::HandleBatch(std::vector<Message>& messages) {
  for (Message& m : messages) Handle(std::move(m.parts), m.length, std::move(m.err));
}

void ChannelHandler::Handle(LogParts parts, int64_t message_length, std::optional<Error> err) {
  std::vector<Message> one;
  one.push_back(Message{std::move(parts), message_length, std::move(err)});
  HandleBatch(one);
}

void ChannelHandler::HandleBatch(std::vector<Message>& messages) {
  LogPartsChannel ch;
  {
    std::lock_guard lock(mu_);
    ch = channel_;
  }
  if (released_.IsClosed() || messages.empty()) return;
  std::vector<LogParts> items;
  items.reserve(messages.size());
  size_t bytes = 0;
  for (Message& m : messages) {
    bytes += m.parts.Bytes();
    items.push_back(std::move(m.parts));
  }
  // Without waiting when there is room; otherwise until there is, the queue closes or the
  // server stops.
  if (ch.TrySendAll(items, bytes) || ch.IsNil()) return;
  pkg::sync::Select().SendBatch(ch, &items, bytes).Closed(released_).Run();
}

// ---- sockets ----

namespace {

std::string AddressText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return pkg::netutil::JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return pkg::netutil::JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    const size_t off = offsetof(sockaddr_un, sun_path);
    if (len <= static_cast<socklen_t>(off) || un->sun_path[0] == '\0') return "";
    return std::string(un->sun_path, strnlen(un->sun_path, static_cast<size_t>(len) - off));
  }
  return "";
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(reinterpret_cast<sockaddr*>(&ss), len);
}

// Resolves and binds "host:port" for `network` ("udp" or "tcp"); a TCP socket also listens.
Result<int> BindInet(std::string_view network, std::string_view address) {
  auto hp = pkg::netutil::SplitHostPort(address);
  if (!hp) return Failf("listen {} {}: {}", network, address, hp.error().Text());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = network == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Failf("listen {} {}: lookup: {}", network, address, gai_strerror(rc));
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    if (network == "tcp") {
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = fmt::format("bind: {}", std::strerror(errno));
    } else if (network == "tcp" && listen(fd, SOMAXCONN) != 0) {
      last = fmt::format("listen: {}", std::strerror(errno));
    } else {
      break;
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Failf("listen {} {}: {}", network, address, last);
  return fd;
}

void RequestReceiveBuffer(int fd, int size) {
  // Beyond the system's limit only with the right to; otherwise as much as the limit allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// Waits until `fd` is readable or `wake_fd` fires: 1 readable, 0 timed out, -1 woken.
int WaitReadable(int fd, int wake_fd, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;  // let the read report it
    if (p[1].revents != 0) return -1;
    return n == 0 ? 0 : 1;
  }
}

}  // namespace

Server::Server() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Server::~Server() {
  (void)Kill();
  Wait();
  if (wake_fd_ >= 0) close(wake_fd_);
}

Result<void> Server::ListenUDP(std::string_view address) {
  auto fd = BindInet("udp", address);
  if (!fd) return Unexpected(fd.error());
  RequestReceiveBuffer(*fd, datagramReadBufferSize);
  connections.push_back(
      Socket{.fd = *fd, .unix_socket = false, .path = {}, .dev = 0, .ino = 0, .tls = {}});
  return {};
}

namespace {

// Unix socket paths are bound, probed and removed under one lock, so that two tasks of this
// process never take each other's socket between a probe and a bind.
std::mutex& UnixPathMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Why someone other than root and this process's user could remove or replace an entry of the
// folder `dir` (its owner, a group that may write it, or everyone), or nothing when nobody can.
// The sticky bit keeps a writer from removing entries it does not own.
Result<std::optional<std::string>> FolderSharedWith(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Failf("folder {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("folder {}: not a folder", dir);
  const unsigned mode = st.st_mode & 07777;
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return fmt::format("it belongs to user {}", st.st_uid);
  }
  if ((st.st_mode & S_ISVTX) != 0) return std::optional<std::string>();
  if ((st.st_mode & S_IWOTH) != 0) {
    return fmt::format("every user may write it (mode {:04o}, no sticky bit)", mode);
  }
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != getegid()) {
    return fmt::format("group {} may write it (mode {:04o}, no sticky bit)", st.st_gid, mode);
  }
  return std::optional<std::string>();
}

}  // namespace

Result<void> Server::ListenUnixgram(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Failf("listen unixgram {}: invalid socket path", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!allowSharedSocketFolder) {
    const std::string dir = FolderOf(path);
    auto shared = FolderSharedWith(dir);
    if (!shared) return Failf("listen unixgram {}: {}", path, shared.error().Text());
    if (*shared) {
      return Unexpected(Errorf("listen unixgram {}: others could replace the socket in the folder "
                               "{}: {}",
                               path, dir, **shared)
                            .WithKind(kSharedSocketFolderKind));
    }
  }
  std::lock_guard paths(UnixPathMutex());
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Failf("listen unixgram {}: the path exists and is not a socket", path);
    }
    // A socket that a listener holds answers a connect; only one that nobody holds (left by a
    // process that ended without removing it) refuses it, and only that one is replaced.
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return Failf("listen unixgram {}: socket: {}", path, std::strerror(errno));
    const int held = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int e = errno;
    close(probe);
    if (held == 0 || e == EPROTOTYPE) {
      return Failf("listen unixgram {}: bind: address already in use", path);
    }
    if (e != ECONNREFUSED) return Failf("listen unixgram {}: probe: {}", path, std::strerror(e));
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Failf("listen unixgram {}: remove: {}", path, std::strerror(errno));
    }
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("listen unixgram {}: socket: {}", path, std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    return Failf("listen unixgram {}: bind: {}", path, std::strerror(e));
  }
  // Every local sender may write to it, whatever the umask.
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || chmod(path.c_str(), 0666) != 0) {
    const int e = errno;
    close(fd);
    return Failf("listen unixgram {}: chmod: {}", path, std::strerror(e));
  }
  RequestReceiveBuffer(fd, datagramReadBufferSize);
  connections.push_back(Socket{
      .fd = fd, .unix_socket = true, .path = path, .dev = st.st_dev, .ino = st.st_ino, .tls = {}});
  return {};
}

Result<void> Server::ListenTCP(std::string_view address) {
  auto fd = BindInet("tcp", address);
  if (!fd) return Unexpected(fd.error());
  listeners.push_back(
      Socket{.fd = *fd, .unix_socket = false, .path = {}, .dev = 0, .ino = 0, .tls = {}});
  return {};
}

Result<void> Server::ListenTCPTLS(std::string_view address, std::shared_ptr<TlsContext> tls) {
  if (!tls) return Failf("listen tcp {}: no TLS configuration", address);
  auto fd = BindInet("tcp", address);
  if (!fd) return Unexpected(fd.error());
  listeners.push_back(Socket{
      .fd = *fd, .unix_socket = false, .path = {}, .dev = 0, .ino = 0, .tls = std::move(tls)});
  return {};
}

std::string Server::ListenerAddress() const {
  return listeners.empty() ? "" : LocalAddress(listeners.front().fd);
}

std::string Server::DatagramAddress() const {
  return connections.empty() ? "" : LocalAddress(connections.front().fd);
}

Result<void> Server::Boot() {
  if (format == nullptr) return Fail("please set a valid format");
  if (!handler) return Fail("please set a valid handler");
  // A Kill that came first (a task unloaded before its collect call booted the server) leaves
  // nothing to start.
  std::lock_guard life(life_mu_);
  if (booted_ || killed_) return {};
  booted_ = true;
  const pkg::log::Entry entry;
  for (const Socket& l : listeners) {
    threads_.push_back(pkg::recovery::Go("syslog-accept", entry, [this, &l] { AcceptLoop(l); }));
  }
  if (!connections.empty()) {
    datagramChannel = pkg::sync::BatchQueue<DatagramMessage>(
        {.items = datagramChannelSize, .bytes = kDatagramQueueBytes});
    threads_.push_back(pkg::recovery::Go("syslog-parse", entry, [this] { ParseLoop(); }));
  }
  for (const Socket& c : connections) {
    threads_.push_back(pkg::recovery::Go("syslog-recv", entry, [this, &c] { ReceiveLoop(c); }));
  }
  return {};
}

Result<void> Server::Kill() {
  {
    std::lock_guard life(life_mu_);
    if (killed_.exchange(true)) return {};
  }
  doneTcp.Close();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  if (handler) handler->Release();
  {
    std::lock_guard lock(conns_mu_);
    for (auto& c : conns_) {
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }
  {
    std::lock_guard paths(UnixPathMutex());
    for (const Socket& c : connections) {
      struct stat st {};
      // Only the socket this server bound: another may have taken the path since.
      if (c.unix_socket && !c.path.empty() && lstat(c.path.c_str(), &st) == 0 &&
          S_ISSOCK(st.st_mode) && st.st_dev == c.dev && st.st_ino == c.ino) {
        unlink(c.path.c_str());
      }
    }
  }
  if (!datagramChannel.IsNil()) datagramChannel.Close();
  return {};
}

void Server::Wait() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard life(life_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  ReapConnections(true);
  std::lock_guard life(life_mu_);
  // Sockets close only once the server is killed and its threads are gone.
  if (!killed_ || !threads_.empty()) return;
  for (auto* group : {&listeners, &connections}) {
    for (Socket& s : *group) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
    }
  }
}

std::optional<Error> Server::GetLastError() const {
  std::lock_guard lock(err_mu_);
  return lastError;
}

// ---- streams ----

void Server::ReapConnections(bool all) {
  std::list<std::shared_ptr<ScanCloser>> ended;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->finished) {
        ended.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::AcceptLoop(const Socket& listener) {
  const pkg::log::Entry entry;
  // Connections closed since the listener last had room: the first is logged, and the count
  // when room comes back, so a flood costs two log lines.
  uint64_t burst = 0;
  while (!doneTcp.IsClosed()) {
    ReapConnections(false);
    if (WaitReadable(listener.fd, wake_fd_, -1) < 0) break;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that went away before it was taken, or a short lack of descriptors: the
      // next accept is tried at once (the poll above keeps it from spinning).
      if (errno == EMFILE || errno == ENFILE) doneTcp.WaitFor(std::chrono::milliseconds(10));
      continue;
    }
    std::string client = AddressText(reinterpret_cast<sockaddr*>(&ss), len);
    bool refused = false;
    {
      std::lock_guard lock(conns_mu_);
      if (doneTcp.IsClosed()) {
        close(fd);
        break;
      }
      size_t open = 0;
      for (const auto& c : conns_) open += !c->finished;
      refused = open >= maxConnections;
      if (!refused) {
        if (burst > 0) {
          // Logged before the connection is served, so the line precedes anything it sends.
          logger_
              .WithFields(
                  {{"refused", burst}, {"max-connections", static_cast<uint64_t>(maxConnections)}})
              .Info("Syslog connections are accepted again");
          burst = 0;
        }
        auto conn = std::make_shared<ScanCloser>();
        conn->fd = fd;
        conn->tls = listener.tls;
        conn->client = client;
        conns_.push_back(conn);
        conn->thread =
            pkg::recovery::Go("syslog-conn", entry, [this, conn] { ServeConnection(conn); });
      }
    }
    if (refused) {
      // Closed at once, so that idle clients cannot take every descriptor of the process.
      close(fd);
      refused_.fetch_add(1);
      if (burst++ == 0) {
        logger_
            .WithFields(
                {{"client", client}, {"max-connections", static_cast<uint64_t>(maxConnections)}})
            .Warn("Syslog connection limit reached: new connections are closed");
      }
    }
  }
}

namespace {

void SetSocketTimeout(int fd, int option, int64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void Server::ServeConnection(const std::shared_ptr<ScanCloser>& conn) {
  const int fd = conn->fd;  // stays open until the end of this function
  std::string tls_peer;
  bool ok = true;
  if (conn->tls) {
    // The handshake runs here, not on the accept thread, and under a deadline.
    const int64_t limit =
        readTimeoutMilliseconds > 0 ? readTimeoutMilliseconds : kDefaultHandshakeMilliseconds;
    SetSocketTimeout(fd, SO_RCVTIMEO, limit);
    SetSocketTimeout(fd, SO_SNDTIMEO, limit);
    conn->ssl = SSL_new(conn->tls->get());
    ok = conn->ssl != nullptr && SSL_set_fd(conn->ssl, fd) == 1 && SSL_accept(conn->ssl) == 1;
    if (ok) {
      auto name = tlsPeerNameFunc ? tlsPeerNameFunc(conn->ssl) : DefaultTlsPeerName(conn->ssl);
      if (name) {
        tls_peer = std::move(*name);
      } else {
        ok = false;
      }
    }
    ERR_clear_error();
    SetSocketTimeout(fd, SO_RCVTIMEO, readTimeoutMilliseconds);
  }
  if (ok) {
    Clock::time_point deadline{};
    // The frames parsed since the last read, handed over together before the next read, or
    // once there are many of them.
    std::vector<Message> pending;
    pending.reserve(64);
    const auto flush = [this, &pending, &deadline] {
      if (pending.empty()) return;
      handler->HandleBatch(pending);
      pending.clear();
      // A hand-over that waited for room is not the client's silence.
      if (readTimeoutMilliseconds > 0) {
        deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMilliseconds);
      }
    };
    SSL* ssl = conn->ssl;
    StreamReader::ReadFunc read = [this, fd, ssl, &deadline, &flush](
                                      char* buf, size_t size) -> Result<size_t> {
      flush();
      for (;;) {
        if (ssl == nullptr || SSL_pending(ssl) == 0) {
          int wait_ms = -1;
          if (readTimeoutMilliseconds > 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Fail("read: i/o timeout");
            wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
          }
          const int w = WaitReadable(fd, wake_fd_, wait_ms);
          if (w < 0) return Fail("read: use of closed network connection");
          if (w == 0) return Fail("read: i/o timeout");
        }
        if (ssl != nullptr) {
          const int n = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
          if (n > 0) return static_cast<size_t>(n);
          const int e = SSL_get_error(ssl, n);
          ERR_clear_error();
          if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
          return Fail("read: tls: connection failed");
        }
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("read: i/o timeout");
        return Failf("read: {}", std::strerror(errno));
      }
    };
    StreamReader reader(std::move(read), format->GetSplitFunc());
    bool cut = false;
    while (!doneTcp.IsClosed()) {
      if (readTimeoutMilliseconds > 0) {
        deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMilliseconds);
      }
      if (!reader.Scan()) break;
      if (reader.Truncated() && !cut) {
        // Once per connection: a sender of long lines sends many.
        cut = true;
        logger_
            .WithFields({{"client", conn->client},
                         {"max-frame-size", static_cast<uint64_t>(StreamReader::kMaxBuffer)}})
            .Warn("Syslog message longer than the frame limit was cut; the rest of it is dropped");
      }
      ParseMessage(std::string(reader.Frame()), conn->client, false, tls_peer, pending);
      if (pending.size() >= kMaxFrameBatch) flush();
    }
    if (!doneTcp.IsClosed()) flush();
  }
  if (conn->ssl != nullptr) {
    if (ok) SSL_shutdown(conn->ssl);
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
    ERR_clear_error();
  }
  {
    std::lock_guard lock(conns_mu_);
    close(conn->fd);
    conn->fd = -1;
  }
  conn->finished = true;
}

// ---- datagrams ----

// What the server knows of the datagrams the kernel dropped on one socket.
struct Server::Drops {
  uint64_t total = 0;               // since the socket was made
  uint64_t reported = 0;            // of them, logged
  uint32_t counter = 0;             // the socket's drop counter when last read
  Clock::time_point last_report{};  // never
  bool ever_reported = false;

  // The socket's drop counter, a 32-bit count that wraps, read again.
  void Update(uint32_t now) {
    const uint32_t more = now - counter;
    // A datagram queued before a later one was read may carry an older count.
    if (more == 0 || more > (uint32_t{1} << 31)) return;
    total += more;
    counter = now;
  }
};

namespace {

// The socket's drop counter as the kernel keeps it now; false when it cannot be read.
bool ReadDropCounter(int fd, uint32_t* out) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0) return false;
  if (len < static_cast<socklen_t>((SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))) return false;
  *out = mem[SK_MEMINFO_DROPS];
  return true;
}

int ReceiveBufferSize(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

}  // namespace

void Server::ReportDrops(const Socket& socket, Drops& drops, bool last) {
  if (drops.total == drops.reported) return;
  const auto now = Clock::now();
  if (!last && drops.ever_reported && now - drops.last_report < kDropReportInterval) return;
  logger_
      .WithFields({{"dropped", drops.total - drops.reported},
                   {"dropped-total", drops.total},
                   {"syslog-addr", socket.unix_socket ? socket.path : LocalAddress(socket.fd)},
                   {"receive-buffer", static_cast<int64_t>(ReceiveBufferSize(socket.fd))}})
      .Warn("Syslog datagrams dropped by the kernel: the socket's receive buffer was full");
  drops.reported = drops.total;
  drops.last_report = now;
  drops.ever_reported = true;
}

void Server::ReceiveLoop(const Socket& socket) {
  constexpr size_t kBatch = kDatagramBatch;
  constexpr auto kDropCheckWhileHeld = std::chrono::seconds(1);
  // The datagrams of one call land here and are copied out at their size, so that a queued
  // datagram holds its own bytes, not a buffer of the largest size. Pages the kernel never
  // writes to are never touched.
  std::unique_ptr<char[]> area(new char[kBatch * kDatagramSize]);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::vector<sockaddr_storage> from(kBatch);
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint32_t));
  std::vector<char> control(kBatch * kControl);
  for (size_t i = 0; i < kBatch; ++i) {
    iovs[i] = iovec{area.get() + i * kDatagramSize, kDatagramSize};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // The kernel tells with each datagram how many the socket dropped before it was queued.
  const int on = 1;
  setsockopt(socket.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  Drops drops;
  if (uint32_t c = 0; ReadDropCounter(socket.fd, &c)) drops.Update(c);
  // What of drops.total the server's count holds.
  uint64_t published = 0;
  const auto sync_total = [&] {
    if (drops.total > published) {
      dropped_.fetch_add(drops.total - published);
      published = drops.total;
    }
  };
  sync_total();
  ReportDrops(socket, drops, false);
  while (!doneTcp.IsClosed()) {
    for (size_t i = 0; i < kBatch; ++i) {
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_control = control.data() + i * kControl;
      msgs[i].msg_hdr.msg_controllen = kControl;
      msgs[i].msg_hdr.msg_flags = 0;
      msgs[i].msg_len = 0;
    }
    const int n =
        recvmmsg(socket.fd, msgs.data(), static_cast<unsigned>(kBatch), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Drained: what the kernel dropped since the last datagram is known only from the
        // socket itself.
        if (uint32_t c = 0; ReadDropCounter(socket.fd, &c)) drops.Update(c);
        sync_total();
        ReportDrops(socket, drops, false);
        int wait_ms = -1;
        if (drops.total > drops.reported) {
          const auto due = drops.last_report + kDropReportInterval - Clock::now();
          wait_ms = static_cast<int>(std::clamp<int64_t>(
              std::chrono::ceil<std::chrono::milliseconds>(due).count(), 1, 1 << 30));
        }
        if (WaitReadable(socket.fd, wake_fd_, wait_ms) < 0) break;
        continue;
      }
      if (e == EINTR) continue;
      if (e == EBADF || e == ENOTSOCK) break;
      doneTcp.WaitFor(std::chrono::milliseconds(10));
      continue;
    }
    std::vector<DatagramMessage> batch;
    batch.reserve(static_cast<size_t>(n));
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
          uint32_t count = 0;
          std::memcpy(&count, CMSG_DATA(c), sizeof count);
          drops.Update(count);
        }
      }
      size_t size = std::min<size_t>(msgs[i].msg_len, kDatagramSize);
      if (size == 0) continue;
      const char* data = area.get() + static_cast<size_t>(i) * kDatagramSize;
      while (size > 0 && static_cast<unsigned char>(data[size - 1]) < 32) --size;
      DatagramMessage& m = batch.emplace_back();
      m.data.assign(data, size);
      m.from_len = std::min<socklen_t>(h.msg_namelen, sizeof(sockaddr_storage));
      std::memcpy(&m.from, &from[i], m.from_len);
      m.unix_client = socket.unix_socket;
      bytes += sizeof(DatagramMessage) + m.data.capacity();
    }
    datagram_reads_.fetch_add(1, std::memory_order_relaxed);
    datagrams_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    sync_total();
    ReportDrops(socket, drops, false);
    if (batch.empty() || datagramChannel.TrySendAll(batch, bytes)) continue;
    // Waits while the parse thread is behind; meanwhile the socket's buffer fills and the kernel
    // drops, which is read from the socket now and then. Kill closes the queue, which ends the
    // wait.
    bool sent = false;
    while (pkg::sync::Select()
               .SendBatch(datagramChannel, &batch, bytes, &sent)
               .After(kDropCheckWhileHeld)
               .Run() != 0) {
      if (uint32_t c = 0; ReadDropCounter(socket.fd, &c)) drops.Update(c);
      sync_total();
      ReportDrops(socket, drops, false);
    }
    if (!sent) break;
  }
  if (uint32_t c = 0; ReadDropCounter(socket.fd, &c)) drops.Update(c);
  sync_total();
  ReportDrops(socket, drops, true);
}

void Server::ParseLoop() {
  const SplitFunc split = format->GetSplitFunc();
  // The sender's text, kept for the next datagram from the same address.
  sockaddr_storage last{};
  socklen_t last_len = 0;
  std::string client;
  std::vector<Message> out;
  while (auto batch = datagramChannel.Recv()) {
    if (doneTcp.IsClosed()) continue;
    out.clear();
    out.reserve(batch->size());
    for (DatagramMessage& m : *batch) {
      if (m.from_len != last_len || std::memcmp(&m.from, &last, m.from_len) != 0) {
        client =
            m.from_len > 0 ? AddressText(reinterpret_cast<sockaddr*>(&m.from), m.from_len) : "";
        last = m.from;
        last_len = m.from_len;
      }
      if (split == nullptr) {
        ParseMessage(std::move(m.data), client, m.unix_client, "", out);
      } else if (auto s = split(m.data, true); s) {
        ParseMessage(std::string(s->frame.value_or(std::string_view())), client, m.unix_client, "",
                     out);
      }
    }
    if (!out.empty()) handler->HandleBatch(out);
  }
}

// ---- parse ----

void Server::ParseMessage(std::string raw, const std::string& client, bool unix_client,
                          const std::string& tls_peer, std::vector<Message>& out) {
  std::unique_ptr<LogParser> parser = format->GetParser(raw);
  std::optional<Error> err;
  if (auto r = parser->Parse(); !r) {
    err = r.error();
    std::lock_guard lock(err_mu_);
    lastError = err;
  }
  LogParts parts = parser->Dump();
  parser.reset();
  parts.Reserve(parts.size() + LogParts::kServerParts);
  parts["client"] = client;
  // A socket path is no host name: unix messages keep theirs empty.
  if (!unix_client && (format == &RFC3164() || format == &Automatic())) {
    PartValue& h = parts["hostname"];
    const auto* text = std::get_if<std::string>(&h);
    if (text == nullptr || text->empty()) {
      if (auto hp = pkg::netutil::SplitHostPort(client); hp) {
        h = hp->host;
      } else {
        const size_t colon = client.find(':');
        h = colon != std::string::npos && colon >= 2 ? client.substr(0, colon) : client;
      }
    }
  }
  parts["tls_peer"] = tls_peer;
  const auto length = static_cast<int64_t>(raw.size());
  parts["raw_line"] = std::move(raw);
  out.push_back(Message{std::move(parts), length, std::move(err)});
}

}  // namespace zelk::syslog_server
