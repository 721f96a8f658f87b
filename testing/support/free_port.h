// A loopback port for tests that must name one before a server listens on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk::testing::support {

// A port of 127.0.0.1 that was free a moment ago for both TCP and UDP, or 0 when none could be
// had. Both, because a test may listen on either with the number it got: a UDP server of another
// test (or another copy of this one) holds a port that looks free to TCP. Another program may
// take it in between, so it is for a server the test starts right away.
inline int FreePort() {
  const auto open_bound = [](int type, in_port_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int tcp = open_bound(SOCK_STREAM, 0);
    if (tcp < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int port = 0;
    if (::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    const int udp = port > 0 ? open_bound(SOCK_DGRAM, static_cast<in_port_t>(port)) : -1;
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
      return port;
    }
    if (port == 0) return 0;
  }
  return 0;
}

}  // namespace zelk::testing::support
