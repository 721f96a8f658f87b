/*
 * Answers HTTP requests on a loopback port with one response built in advance. The constructor
 * binds and listens before it starts the thread that runs Serve, so Url can be used as soon as it
 * returns. Serve takes one connection at a time. The destructor writes to a pipe that both polls
 * watch, and joins the thread before closing the descriptors it uses.
 */
#include "testing/pluginrpcfake/http_document.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/core.h>

namespace zelk::testing::pluginrpcfake {

HttpDocument::HttpDocument(int status, std::string body) : status_(status), body_(std::move(body)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in `addr` is still 0, so the kernel picks a free one; getsockname then writes it back
  // into `addr` for port_.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_fd_, O_CLOEXEC) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

HttpDocument::~HttpDocument() {
  (void)!::write(stop_fd_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_[0]);
  ::close(stop_fd_[1]);
}

std::string HttpDocument::Url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void HttpDocument::Serve() {
  const std::string answer = fmt::format(
      "HTTP/1.1 {} Status\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status_, body_.size(), body_);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop byte is never read, so the pipe stays readable: a stop that breaks the inner loop
    // is seen again here.
    if (fds[1].revents != 0) return;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read the request head, then answer and close.
    std::string head;
    char buf[1024];
    // The head may arrive in pieces, so the end mark is searched in all that was read so far. Each
    // wait lasts at most 10 seconds.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd in[2] = {{c, POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
      if (::poll(in, 2, 10000) <= 0 || in[1].revents != 0) break;
      const ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t sent = 0;
    while (sent < answer.size()) {
      // send may take only part of the answer, hence the offset. MSG_NOSIGNAL turns a closed peer
      // into an error instead of a SIGPIPE.
      const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    requests_.fetch_add(1);
    ::close(c);
  }
}

}  // namespace zelk::testing::pluginrpcfake
