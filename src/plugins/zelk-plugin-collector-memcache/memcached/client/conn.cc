/*
 * Opens a TCP connection, moves bytes over it and buffers what is read into lines or fixed-length
 * blocks. DialTCP leaves the socket non-blocking, and the rest relies on that: Write and Read try
 * the system call first and go to WaitFor only when the kernel would block. BufferedReader draws
 * on Conn::Read through Fill and hands out the bytes between its two offsets. Failures travel back
 * as Result errors, with the shared ErrEOF object marking an orderly close.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/client/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/netutil/netutil.h"

namespace zelk::plugins::memcache::client {

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Turns a deadline into a poll timeout. The cast truncates, so one millisecond is added to avoid
// waking early: 2.7 ms left counts as 2 and gives 3. The maximum time point becomes -1, which
// makes poll wait without limit, and the cap keeps the result within an int.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false when it passed.
Result<bool> WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int ms = RemainingMs(deadline);
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    // A zero from poll may come from the capped or rounded timeout, so the clock decides whether
    // the deadline has really passed.
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return Fail("poll: " + ErrnoText(errno));
  }
}

}  // namespace

// Callers tell this error apart by identity, not by its text, so there must be one object. It is
// never destroyed and stays valid during program exit.
const Error& ErrEOF() {
  static const Error& e = *new Error("EOF");
  return e;
}

// The descriptor belongs to this object alone, which is why copying is deleted.
Conn::~Conn() { ::close(fd_); }

Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
    // end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Each wait for buffer space gets a fresh 3 seconds, independent of the read deadline.
        auto ok = WaitFor(fd_, POLLOUT, std::chrono::steady_clock::now() + std::chrono::seconds(3));
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return Unexpected(Errorf("write tcp {}: i/o timeout", address_));
        continue;
      }
      return Unexpected(Errorf("write tcp {}: {}", address_, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> Conn::Read(char* buf, size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ErrEOF());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Unexpected(Errorf("read tcp {}: {}", address_, ErrnoText(errno)));
    }
    // The deadline is a fixed point in time, so successive reads share it until SetReadDeadline
    // moves it. Bytes that have already arrived are returned even after it has passed.
    auto ready = WaitFor(fd_, POLLIN, deadline_);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Unexpected(Errorf("read tcp {}: i/o timeout", address_));
  }
}

Result<std::unique_ptr<Conn>> DialTCP(const std::string& address,
                                      std::chrono::milliseconds timeout) {
  // One deadline covers the connection attempts to all resolved addresses.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = pkg::netutil::SplitHostPort(address);
  if (!hp) return Unexpected(Errorf("dial tcp {}: {}", address, hp.error().Text()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  if (int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return Unexpected(Errorf("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    // Ownership passes to Conn before connecting, so leaving the loop body by continue or break
    // closes the descriptor.
    auto conn = std::make_unique<Conn>(fd, address);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return conn;
    }
    if (errno != EINPROGRESS) {
      last = "connect: " + ErrnoText(errno);
      continue;
    }
    auto ready = WaitFor(fd, POLLOUT, deadline);
    if (!ready) {
      last = ready.error().Text();
      continue;
    }
    // The shared deadline is used up, so the remaining addresses are not tried.
    if (!*ready) {
      last = "i/o timeout";
      break;
    }
    // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      ::freeaddrinfo(res);
      return conn;
    }
    last = "connect: " + ErrnoText(err);
  }
  ::freeaddrinfo(res);
  return Unexpected(Errorf("dial tcp {}: {}", address, last));
}

// Appends at least one byte after end_ or returns an error. It may move the unread bytes: with a
// 4096-byte buffer, begin_ 4000 and end_ 4096, the last 96 bytes go to the front, leaving room for
// 4000. Offsets held by a caller are stale afterwards.
Result<void> BufferedReader::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {
    // Keep what is unread at the front; grow only for a line longer than the buffer.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  auto n = conn_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return {};
}

Result<std::string> BufferedReader::ReadLine() {
  size_t scanned = begin_;
  while (true) {
    const void* lf = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      const size_t stop = static_cast<const char*>(lf) - buf_.data() + 1;
      std::string line = buf_.substr(begin_, stop - begin_);
      begin_ = stop;
      return line;
    }
    const size_t have = end_ - begin_;
    if (auto r = Fill(); !r) return std::unexpected(r.error());
    // Resumes after the bytes already searched, counted from begin_ because Fill may have moved
    // them.
    scanned = begin_ + have;
  }
}

// Asking for 0 bytes returns an empty string without touching the connection. Fill runs here only
// when the buffer is empty, so a long block passes through in pieces and the buffer does not grow.
Result<std::string> BufferedReader::ReadFull(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (begin_ == end_) {
      if (auto r = Fill(); !r) {
        if (r.error().SameIdentity(ErrEOF()) && !out.empty()) return Fail("unexpected EOF");
        return std::unexpected(r.error());
      }
    }
    const size_t take = std::min(n - out.size(), end_ - begin_);
    out.append(buf_, begin_, take);
    begin_ += take;
  }
  return out;
}

}  // namespace zelk::plugins::memcache::client
