/*
 * Loads an HTTP server with keep-alive GETs over blocking sockets and measures its throughput.
 * LoadGet gives each connection a thread, which opens a socket with Connect and repeats Exchange
 * until a shared stop flag is set, then adds its count to a shared total. The read buffer belongs
 * to one connection and must go into each Exchange on it, because bytes past one answer stay
 * there. ParseList and CpuSeconds are independent helpers.
 */
#include "bench/support/bare_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zelk::bench {

int Connect(const std::string& unix_path, int port) {
  int fd = -1;
  if (!unix_path.empty()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed above, so copying at most one byte less than the field leaves a
    // terminating null.
    std::strncpy(a.sun_path, unix_path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> Exchange(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
  char chunk[65536];
  for (;;) {
    const size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t cl = buf.find("Content-Length: ");
      // A match beyond the end of the head lies in the body and is ignored; without a length the
      // body counts as empty. The 16 skips the header name, colon and space.
      const size_t len = cl == std::string::npos || cl > end
                             ? 0
                             : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // With "HTTP/1.1 200 OK", "Content-Length: 2" and body "ok", end is 34, so the answer is
      // whole at 34 + 4 + 2 = 40 bytes. Until then the loop receives more.
      if (buf.size() >= end + 4 + len) {
        std::string body = buf.substr(end + 4, len);
        buf.erase(0, end + 4 + len);
        return body;
      }
    }
    const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(r));
  }
}

double LoadGet(const std::string& unix_path, int port, const std::string& path, int conns,
               int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> clients;
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path);
  for (int c = 0; c < conns; ++c) {
    clients.emplace_back([&] {
      const int fd = Connect(unix_path, port);
      if (fd < 0) return;
      std::string buf;
      // Counted locally and added once at the end, so the clients do not contend for the shared
      // counter on every request.
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!Exchange(fd, request, buf)) break;
        ++n;
      }
      done += n;
      ::close(fd);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  // Taken after the joins, because requests in flight when the flag is set still finish and are
  // counted.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> out;
  // For "1,8", atoi stops at the comma, the scan steps past it and 8 follows. An empty string
  // gives an empty list, and an empty item such as in "1,,8" gives 0.
  for (const char* p = s; *p != '\0';) {
    out.push_back(std::atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace zelk::bench
