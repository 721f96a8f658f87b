/*
 * Answers HTTP requests on a Unix socket from a script. One thread polls the listener and a wake
 * pipe, and a connection it accepts gets a thread that reads one request head, notes the target,
 * asks the handler and sends the answer. The targets, the open descriptors and the stop flag are
 * shared under one mutex. Destruction sets the flag, wakes the acceptor and joins it before the
 * connection threads.
 */
#include "testing/docker/double.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace zelk::testing::docker {

struct EngineDouble::State {
  Handler handler;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::string> targets;
  std::vector<int> open;  // connections, shut down at the end
  std::thread acceptor;
  std::list<std::thread> connections;

  void Serve(int fd) {
    std::string head;
    char buf[4096];
    // A head may arrive in several reads, so they are gathered up to the blank line. A request
    // body is not interpreted.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    // For "GET /v1.41/info HTTP/1.1" the spaces are at 3 and 15, so this takes 11 characters from
    // 4: "/v1.41/info".
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu);
      // Noted before the handler runs, so a client that has its answer already finds the request
      // counted by Requests.
      targets.push_back(target);
    }
    // Called without the lock: handlers of several connections may run at once and must guard what
    // they share.
    const Answer a = handler(target);
    std::string out = fmt::format(
        "HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nApi-Version: 1.41\r\n"
        "Connection: close\r\n",
        a.status);
    if (a.end == End::kLength) out += fmt::format("Content-Length: {}\r\n", a.body.size());
    out += "\r\n" + a.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
      // end the test program. A send may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    if (a.end == End::kHold) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping; });
    }
  }
};

Result<std::unique_ptr<EngineDouble>> EngineDouble::Start(const std::string& socket,
                                                          Handler handler) {
  std::unique_ptr<EngineDouble> d(new EngineDouble());
  auto s = std::make_shared<State>();
  s->handler = std::move(handler);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The `>=` keeps one byte for the terminating null that the copy below includes.
  if (socket.size() >= sizeof addr.sun_path) return Fail("engine double: socket path too long");
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  ::unlink(socket.c_str());
  s->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener < 0 ||
      ::bind(s->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listener, 64) != 0 || ::pipe2(s->wake, O_CLOEXEC) != 0) {
    return Failf("engine double: cannot listen on {}: {}", socket, std::strerror(errno));
  }
  State* raw = s.get();
  s->acceptor = std::thread([raw] {
    for (;;) {
      pollfd fds[2] = {{raw->listener, POLLIN, 0}, {raw->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(raw->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(raw->mu);
      raw->open.push_back(fd);
      raw->connections.emplace_back([raw, fd] {
        // The descriptor is shut down here but closed in the destructor, so its number in `open`
        // cannot come to mean another file meanwhile.
        raw->Serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
  d->state_ = std::move(s);
  return d;
}

EngineDouble::~EngineDouble() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  (void)!::write(s.wake[1], "x", 1);
  // With the acceptor gone nothing adds to `connections` or `open`, so both can be walked without
  // the lock.
  s.acceptor.join();
  for (auto& t : s.connections) t.join();
  for (int fd : s.open) ::close(fd);
  ::close(s.listener);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
}

int EngineDouble::Requests(const std::string& part) const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const auto& t : state_->targets) n += t.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::string EngineDouble::Frame(unsigned char type, const std::string& payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(type);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // A payload of 258 bytes gives the size bytes 0, 0, 1, 2.
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

}  // namespace zelk::testing::docker
