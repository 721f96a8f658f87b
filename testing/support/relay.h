// A loopback port that passes TCP through to another, for end-to-end tests that take a peer
// away and bring it back at the same address (a service restarting) without the peer's help.
//
//   Relay relay(service_port);
//   ASSERT_TRUE(relay.Open());        // relay.port() is the address the daemon is given
//   relay.Close();                    // every connection reset, new ones refused
//   ASSERT_TRUE(relay.Open(relay.port()));
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace zelk::testing::support {

// A loopback port that passes TCP through to `target_port`, and that the test closes (every
// connection reset, new ones refused) and opens again on the same port: the service going away
// and coming back at its address. TLS passes through untouched.
class Relay {
 public:
  explicit Relay(int target_port) : target_port_(target_port) {}
  ~Relay() { Close(); }

  // Listens on `port` (0: one of the system's choice, kept for later opens).
  bool Open(int port = 0) {
    if (port == 0) port = port_;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(port);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(listen_fd_);
      return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  void Close() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  // One thread for the listener and every pair of connections; a side that ends ends its pair.
  void Loop() {
    std::map<int, int> peer;  // each end to the other
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = Loopback(target_port_);
        if (in >= 0 && out >= 0 &&
            ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          peer[in] = out;
          peer[out] = in;
        } else {
          if (in >= 0) ::close(in);
          if (out >= 0) ::close(out);
        }
      }
      std::set<int> ended;
      for (size_t i = 2; i < fds.size(); i++) {
        if (fds[i].revents == 0 || ended.contains(fds[i].fd)) continue;
        char buf[16384];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(peer[fds[i].fd], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          ended.insert(fds[i].fd);
          ended.insert(peer[fds[i].fd]);
        }
      }
      for (int fd : ended) {
        peer.erase(fd);
        ::close(fd);
      }
    }
    // Going away: every connection is reset, and the port refuses new ones.
    for (const auto& [fd, other] : peer) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    ::close(listen_fd_);
  }

  const int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace zelk::testing::support
