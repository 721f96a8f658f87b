/*
 * Opens a TCP socket on a literal IP address and hands out its connections as descriptors until it
 * is closed. Listen builds the object with two descriptors, the socket and an eventfd, and Accept
 * waits on both. Close sets closed_ under mu_ and signals the eventfd, so a waiting Accept wakes
 * and returns an error. The descriptors themselves are closed only in the destructor, so every
 * Accept must have returned before the object is destroyed.
 */
#include "zelk-plugin-lib/v2/internal/service/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/netutil/netutil.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

// The system's error text in lower case, to fit inside a longer message. The cast matters: tolower
// is undefined for negative char values.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Takes over both descriptors; the destructor closes them.
Listener::Listener(int fd, int wake_fd, ListenerAddr addr)
    : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)) {}

Listener::~Listener() {
  Close();
  ::close(fd_);
  ::close(wake_fd_);
}

// Port 0 lets the kernel choose a port. Host names are not resolved: the text must parse as IPv4
// or IPv6.
Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& ip, int64_t port) {
  const std::string target = pkg::netutil::JoinHostPort(ip, std::to_string(port));
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (port < 0 || port > 65535) return Failf("listen tcp {}: invalid port", target);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Failf("listen tcp {}: not an IP address", target);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("listen tcp {}: socket: {}", target, ErrnoText(errno));
  // Allows binding again while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: bind: {}", target, ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: listen: {}", target, ErrnoText(err));
  }
  // Read back from the socket, so that addr holds the port really bound when 0 was asked for.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  ListenerAddr addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET) {
    auto* b = reinterpret_cast<sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &b->sin_addr, text, sizeof(text));
    addr.Port = ntohs(b->sin_port);
  } else {
    auto* b = reinterpret_cast<sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &b->sin6_addr, text, sizeof(text));
    addr.Port = ntohs(b->sin6_port);
    char name[IF_NAMESIZE] = {};
    if (b->sin6_scope_id != 0 && if_indextoname(b->sin6_scope_id, name) != nullptr) {
      addr.Zone = name;
    }
  }
  addr.IP = text;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: eventfd: {}", target, ErrnoText(err));
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, std::move(addr)));
}

// The caller owns the returned descriptor, which is non-blocking and closed on exec.
Result<int> Listener::Accept() {
  for (;;) {
    if (IsClosed()) return Fail("use of closed network connection");
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Failf("accept: {}", ErrnoText(errno));
    }
    // Checked again because the wake-up may have come from Close.
    if (IsClosed()) return Fail("use of closed network connection");
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      const int err = errno;
      // A connection that went away before it was taken, or a descriptor limit reached for a
      // moment, is not the end of the listener.
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO || err == EMFILE ||
          err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The connection stays queued and poll would report it at once, so a 10 ms pause keeps the
        // loop from spinning.
        if (err == EMFILE || err == ENFILE) ::poll(nullptr, 0, 10);
        continue;
      }
      return Failf("accept tcp {}: {}",
                   pkg::netutil::JoinHostPort(addr_.IP, std::to_string(addr_.Port)),
                   ErrnoText(err));
    }
    // Sends small writes at once instead of gathering them.
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return conn;
  }
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // Nothing reads this counter, so it stays readable and wakes every waiting Accept, including one
  // that starts polling later.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

bool Listener::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zelk::plugin_lib::v2::internal::service
