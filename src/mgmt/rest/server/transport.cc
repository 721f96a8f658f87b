#include "mgmt/rest/server/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sslerrors/sslerrors.h"

namespace zelk::mgmt::rest::server {
namespace {

// Period of TCP keep-alive probes on accepted plain TCP connections.
constexpr int kKeepAliveSeconds = 180;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

int PollMillis(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so a wait never ends just before its deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The descriptor itself blocks, so that waiting for the next request is one read with the
// socket's receive time-out rather than a poll before every read; every other read and write is
// non-blocking (MSG_DONTWAIT) and waits in a poll bounded by its deadline.
class PlainConn final : public Conn {
 public:
  PlainConn(int fd, std::string remote) : Conn(fd, std::move(remote)) {
    int off = 0;
    blocking_ = ::ioctl(fd, FIONBIO, &off) == 0;
  }

  Result<size_t> ReadNext(char* buf, size_t n, Clock::duration wait, Clock::duration read_limit,
                          int wake_fd) override {
    if (!blocking_ || wait <= Clock::duration::zero()) {
      return Conn::ReadNext(buf, n, wait, read_limit, wake_fd);
    }
    if (wait != receive_timeout_) {
      const auto us = std::chrono::ceil<std::chrono::microseconds>(wait).count();
      const timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000),
                       .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
      if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return Conn::ReadNext(buf, n, wait, read_limit, wake_fd);
      }
      receive_timeout_ = wait;
    }
    for (;;) {
      const ssize_t r = ::recv(fd(), buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Unexpected(ErrTimeout());
      if (errno == ECONNRESET) return size_t{0};
      return Failf("read: {}", ErrnoText(errno));
    }
  }

  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override {
    if (Clock::now() >= deadline) return Unexpected(ErrTimeout());
    for (;;) {
      const ssize_t r = ::recv(fd(), buf, n, MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(POLLIN, deadline)) return Unexpected(ErrTimeout());
        continue;
      }
      if (errno == ECONNRESET) return size_t{0};
      return Failf("read: {}", ErrnoText(errno));
    }
  }

  Result<size_t> Write(std::string_view data, Deadline deadline) override {
    if (Clock::now() >= deadline) return Unexpected(ErrTimeout());
    for (;;) {
      const ssize_t r = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(POLLOUT, deadline)) return Unexpected(ErrTimeout());
        continue;
      }
      return Failf("write: {}", ErrnoText(errno));
    }
  }

  Result<void> WriteBoth(std::string_view first, std::string_view second,
                         Deadline deadline) override {
    while (!second.empty()) {
      if (first.empty()) return WriteAll(second, deadline);
      if (Clock::now() >= deadline) return Unexpected(ErrTimeout());
      iovec iov[2] = {{.iov_base = const_cast<char*>(first.data()), .iov_len = first.size()},
                      {.iov_base = const_cast<char*>(second.data()), .iov_len = second.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      const ssize_t r = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!WaitFor(POLLOUT, deadline)) return Unexpected(ErrTimeout());
          continue;
        }
        return Failf("write: {}", ErrnoText(errno));
      }
      auto n = static_cast<size_t>(r);
      const size_t from_first = std::min(n, first.size());
      first.remove_prefix(from_first);
      second.remove_prefix(n - from_first);
    }
    return WriteAll(first, deadline);
  }

 private:
  bool blocking_ = false;
  // The receive time-out set on the socket; none (zero) at first.
  Clock::duration receive_timeout_{};
};

class TLSConn final : public Conn {
 public:
  TLSConn(int fd, std::string remote, SSL* ssl) : Conn(fd, std::move(remote)), ssl_(ssl) {}
  ~TLSConn() override {
    if (ssl_ != nullptr) {
      // A best-effort close_notify: the socket is non-blocking, so this never waits.
      if (handshaken_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  bool IsTLS() const override { return true; }
  bool Buffered() const override { return SSL_pending(ssl_) > 0; }

  Result<void> Handshake(Deadline deadline) override {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      if (r == 1) {
        handshaken_ = true;
        return {};
      }
      auto wait = Retry(r, deadline);
      if (!wait) return Failf("tls: handshake: {}", wait.error().Text());
      if (!*wait) return Fail("tls: handshake: connection closed");
    }
  }

  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override {
    if (Clock::now() >= deadline) return Unexpected(ErrTimeout());
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return static_cast<size_t>(r);
      auto wait = Retry(r, deadline);
      if (!wait) return Unexpected(wait.error());
      if (!*wait) return size_t{0};
    }
  }

  Result<size_t> Write(std::string_view data, Deadline deadline) override {
    if (Clock::now() >= deadline) return Unexpected(ErrTimeout());
    for (;;) {
      ERR_clear_error();
      const int r =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r > 0) return static_cast<size_t>(r);
      auto wait = Retry(r, deadline);
      if (!wait) return Unexpected(wait.error());
      if (!*wait) return Fail("write: connection closed");
    }
  }

 private:
  // After an SSL call returned `r`: true to call again (after waiting for the socket), false
  // at the end of the stream, or the failure.
  Result<bool> Retry(int r, Deadline deadline) {
    const int e = SSL_get_error(ssl_, r);
    switch (e) {
      case SSL_ERROR_WANT_READ:
        if (!WaitFor(POLLIN, deadline)) return Unexpected(ErrTimeout());
        return true;
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFor(POLLOUT, deadline)) return Unexpected(ErrTimeout());
        return true;
      case SSL_ERROR_ZERO_RETURN:
        return false;
      case SSL_ERROR_SYSCALL:
        if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return false;
        if (errno == EINTR) return true;
        return Failf("{}", ErrnoText(errno));
      default:
        return Fail(pkg::sslerrors::Text("tls error"));
    }
  }

  SSL* ssl_;
  bool handshaken_ = false;
};

Error ListenError(std::string_view network, std::string_view address, std::string_view op,
                  int err) {
  return Errorf("listen {} {}: {}: {}", network, address, op, ErrnoText(err));
}

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses to listen on for "host:port": IPv4 ones first, as the host resolves.
Result<std::vector<Resolved>> ResolveTCP(std::string_view address) {
  auto hp = pkg::netutil::SplitHostPort(address);
  if (!hp) return Failf("listen tcp {}: {}", address, hp.error().Text());
  std::vector<Resolved> out;
  if (hp->host.empty()) {
    // Every interface: the IPv6 wildcard also takes IPv4 where the host has IPv6 at all.
    Resolved v6;
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&v6.addr);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_any;
    v6.len = sizeof(sockaddr_in6);
    Resolved v4;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&v4.addr);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4.len = sizeof(sockaddr_in);
    out = {v6, v4};
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Failf("listen tcp {}: lookup {}: {}", address, hp->host, gai_strerror(rc));
    for (int family : {AF_INET, AF_INET6}) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family != family) continue;
        Resolved r;
        std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
        r.len = a->ai_addrlen;
        out.push_back(r);
      }
    }
    freeaddrinfo(res);
    if (out.empty()) return Failf("listen tcp {}: no suitable address found", address);
  }
  int port = 0;
  if (!hp->port.empty()) {
    char* end = nullptr;
    const long p = std::strtol(hp->port.c_str(), &end, 10);
    if (end == hp->port.c_str() || *end != '\0' || p < 0 || p > 65535) {
      servent* se = getservbyname(hp->port.c_str(), "tcp");
      if (se == nullptr) return Failf("listen tcp {}: unknown port", address);
      port = ntohs(static_cast<uint16_t>(se->s_port));
    } else {
      port = static_cast<int>(p);
    }
  }
  for (Resolved& r : out) {
    if (r.addr.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&r.addr)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_port = htons(static_cast<uint16_t>(port));
    }
  }
  return out;
}

std::string AddrText(const sockaddr_storage& a, int* port) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    *port = ntohs(s->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
    *port = ntohs(s->sin6_port);
  } else {
    *port = -1;
    return "@";
  }
  return pkg::netutil::JoinHostPort(host, std::to_string(*port));
}

}  // namespace

const Error& ErrTimeout() {
  static const Error& kErr = *new Error("i/o timeout");
  return kErr;
}

const Error& ErrListenerClosed() {
  static const Error& kErr = *new Error("use of closed network connection");
  return kErr;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::WaitFor(short events, Deadline deadline) const {
  for (;;) {
    pollfd p{.fd = fd_, .events = events, .revents = 0};
    const int r = ::poll(&p, 1, PollMillis(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the failure
  }
}

Result<void> Conn::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    auto n = Write(data, deadline);
    if (!n) return Unexpected(n.error());
    data.remove_prefix(*n);
  }
  return {};
}

bool Conn::WaitReadable(Deadline deadline, int wake_fd) {
  if (Buffered()) return true;
  for (;;) {
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, PollMillis(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (wake_fd >= 0 && (p[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

Result<void> Conn::WriteBoth(std::string_view first, std::string_view second, Deadline deadline) {
  if (second.empty()) return WriteAll(first, deadline);
  if (first.empty()) return WriteAll(second, deadline);
  std::string joined;
  joined.reserve(first.size() + second.size());
  joined.append(first).append(second);
  return WriteAll(joined, deadline);
}

Result<size_t> Conn::ReadNext(char* buf, size_t n, Clock::duration wait, Clock::duration read_limit,
                              int wake_fd) {
  if (!WaitReadable(Clock::now() + wait, wake_fd)) return Unexpected(ErrTimeout());
  return Read(buf, n, Clock::now() + read_limit);
}

std::unique_ptr<Conn> NewPlainConn(int fd, std::string remote) {
  return std::make_unique<PlainConn>(fd, std::move(remote));
}

std::unique_ptr<Conn> NewTLSConn(int fd, std::string remote, SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TLSConn>(fd, std::move(remote), ssl);
}

Result<void> CheckSocketFree(std::string_view address) {
  const std::string path(address);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return {};  // Listen reports the long name
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Unexpected(ListenError("unix", path, "socket", errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool known =
      rc == 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0;
  ::close(fd);
  // Nobody listens on a stale socket file; a vanished file is free too.
  if (err == ECONNREFUSED || err == ENOENT) return {};
  // Accepted, or a full backlog: a process serves the socket.
  if (err == 0 || err == EAGAIN) {
    if (known) {
      return Failf("listen unix {}: socket in use by a running process (pid {})", path, peer.pid);
    }
    return Failf("listen unix {}: socket in use by a running process", path);
  }
  return Failf("listen unix {}: cannot tell whether the socket is in use: connect: {}", path,
               ErrnoText(err));
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view network,
                                                   std::string_view address) {
  std::unique_ptr<Listener> l(new Listener());
  l->network_ = std::string(network);
  if (network == "unix") {
    const std::string path(address);
    // A socket that a running process still answers on is never taken over: only a stale one
    // (or any other file) is replaced.
    if (auto free = CheckSocketFree(path); !free) return Unexpected(free.error());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Failf("remove {}: {}", path, ErrnoText(errno));
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
      return Unexpected(ListenError(network, path, "bind", ENAMETOOLONG));
    std::memcpy(sa.sun_path, path.data(), path.size());
    l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l->fd_ < 0) return Unexpected(ListenError(network, path, "socket", errno));
    if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return Unexpected(ListenError(network, path, "bind", errno));
    }
    if (::listen(l->fd_, SOMAXCONN) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return Unexpected(ListenError(network, path, "listen", err));
    }
    if (::chmod(path.c_str(), 0660) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return Failf("chmod {}: {}", path, ErrnoText(err));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      l->socket_dev_ = st.st_dev;
      l->socket_ino_ = st.st_ino;
    }
    l->addr_ = path;
  } else if (network == "tcp") {
    auto addrs = ResolveTCP(address);
    if (!addrs) return Unexpected(addrs.error());
    std::optional<Error> first;
    for (const Resolved& r : *addrs) {
      const int fd = ::socket(r.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        if (!first) first = ListenError(network, address, "socket", errno);
        continue;
      }
      const int one = 1, zero = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (r.addr.ss_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&r.addr), r.len) != 0 ||
          ::listen(fd, SOMAXCONN) != 0) {
        if (!first) first = ListenError(network, address, "bind", errno);
        ::close(fd);
        continue;
      }
      l->fd_ = fd;
      break;
    }
    if (l->fd_ < 0) return Unexpected(*first);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    l->addr_ = AddrText(bound, &l->port_);
  } else {
    return Failf("listen {} {}: unknown network {}", network, address, network);
  }
  l->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_fd_ < 0) return Failf("eventfd: {}", ErrnoText(errno));
  return l;
}

Listener::~Listener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  }
  if (network_ == "unix") {
    // Only the socket this listener made: a file put there since belongs to someone else.
    struct stat st {};
    if (::lstat(addr_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_dev_ &&
        st.st_ino == socket_ino_) {
      ::unlink(addr_.c_str());
    }
  }
}

DescriptorReserve::DescriptorReserve() { Refill(); }

DescriptorReserve::~DescriptorReserve() {
  if (fd_ >= 0) ::close(fd_);
}

bool DescriptorReserve::Release() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

void DescriptorReserve::Refill() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool DescriptorReserve::Held() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

namespace {

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

bool IdleConnections::Entry::Begin(bool next) {
  // Sequentially consistent with ShutAll: either it sees this wait or this sees the stop.
  state_.store(Ticks(Clock::now()) * 2 + (next ? 1 : 0), std::memory_order_seq_cst);
  return !(next && set_->shut_.load(std::memory_order_seq_cst));
}

IdleConnections::Entry* IdleConnections::Add(int fd) {
  std::lock_guard lock(mu_);
  Entry& e = entries_.emplace_back();
  e.fd_ = fd;
  e.set_ = this;
  e.self_ = std::prev(entries_.end());
  return &e;
}

void IdleConnections::Remove(Entry* entry) {
  std::lock_guard lock(mu_);
  entries_.erase(entry->self_);
}

template <class Pass>
bool IdleConnections::ShutIf(Entry& e, Pass pass) {
  int64_t state = e.state_.load(std::memory_order_seq_cst);
  if (state < 0 || !pass(state)) return false;
  // A connection whose request arrived meanwhile is busy and kept.
  if (!e.state_.compare_exchange_strong(state, Entry::kShut)) return false;
  // The descriptor stays open until its thread, woken by the end of the stream, has left
  // Remove behind: only then does it close it.
  ::shutdown(e.fd_, SHUT_RDWR);
  return true;
}

void IdleConnections::ShutAll() {
  shut_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mu_);
  for (Entry& e : entries_) {
    ShutIf(e, [](int64_t state) { return (state & 1) != 0; });
  }
}

size_t IdleConnections::ShedOlderThan(Clock::duration min_wait) {
  const int64_t before = Ticks(Clock::now() - min_wait);
  std::lock_guard lock(mu_);
  size_t shed = 0;
  for (Entry& e : entries_) {
    if (ShutIf(e, [before](int64_t state) { return state / 2 <= before; })) ++shed;
  }
  return shed;
}

void Listener::ReportExhausted(int err, std::string_view outcome) {
  const auto now = Clock::now();
  if (last_report_ != Clock::time_point{} && now - last_report_ < std::chrono::seconds(1)) {
    ++unreported_;
    return;
  }
  std::string more;
  if (unreported_ > 0)
    more = fmt::format(" ({} more such failures in the last second)", unreported_);
  last_report_ = now;
  unreported_ = 0;
  pkg::log::Entry()
      .With("_module", "_mgmt-rest")
      .Errorf("accept: {}; {}{}", ErrnoText(err), outcome, more);
}

Result<Accepted> Listener::Accept() {
  constexpr std::chrono::milliseconds kFirstPause(5);
  constexpr std::chrono::milliseconds kLongestPause(1000);
  std::chrono::milliseconds pause(0);
  for (;;) {
    // A slot freed since the reserve was last used takes it back first.
    if (reserve_ != nullptr) reserve_->Refill();
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return Failf("accept: poll: {}", ErrnoText(errno));
    if ((p[1].revents & POLLIN) != 0) return Unexpected(ErrListenerClosed());
    if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    bool on_reserve = false;
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
        return Failf("accept: {}", ErrnoText(err));
      }
      if (on_exhausted_) on_exhausted_();
      if ((err == EMFILE || err == ENFILE) && reserve_ != nullptr && reserve_->Release()) {
        len = sizeof peer;
        fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          on_reserve = true;
          ReportExhausted(err, "the connection takes the descriptor kept in reserve");
        } else {
          reserve_->Refill();
        }
      }
      if (fd < 0) {
        pause = std::clamp(pause * 2, kFirstPause, kLongestPause);
        ReportExhausted(err, fmt::format("retrying in {}ms", pause.count()));
        // The waiting connection keeps the listener readable, so only the wake descriptor is
        // watched during the pause.
        pollfd w{.fd = wake_fd_, .events = POLLIN, .revents = 0};
        if (::poll(&w, 1, static_cast<int>(pause.count())) > 0 && (w.revents & POLLIN) != 0) {
          return Unexpected(ErrListenerClosed());
        }
        continue;
      }
    }
    Accepted a;
    a.fd = fd;
    a.on_reserve = on_reserve;
    if (network_ == "tcp") {
      int port = 0;
      a.remote = AddrText(peer, &port);
      const int one = 1, period = kKeepAliveSeconds;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
      a.remote = std::string(1, '@');
    }
    return a;
  }
}

DisconnectWatcher::DisconnectWatcher() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
}

DisconnectWatcher::~DisconnectWatcher() {
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

uint64_t DisconnectWatcher::Watch(int fd, std::function<void()> on_gone) {
  std::lock_guard lock(mu_);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return 0;
  const uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, std::make_pair(fd, std::move(on_gone)));
  if (!thread_.joinable()) {
    thread_ = pkg::recovery::Go("rest-hangups", pkg::log::Entry().With("_module", "_mgmt-rest"),
                                [this] { Run(); });
  }
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.first, nullptr);
  watched_.erase(it);
}

void DisconnectWatcher::Run() {
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) return;  // the destructor's wake-up
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.first, nullptr);
        fn = std::move(it->second.second);
        watched_.erase(it);
      }
      if (fn) fn();
    }
  }
}

}  // namespace zelk::mgmt::rest::server
