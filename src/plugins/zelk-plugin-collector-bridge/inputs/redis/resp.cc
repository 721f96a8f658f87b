/*
 * Speaks the RESP protocol over one non-blocking socket. Dial connects and, when asked, puts a TLS
 * session on top; Command writes one encoded request, then alternates between parsing the receive
 * buffer and reading more bytes until a whole reply is there. Parsing keeps no state and starts
 * again from the front of the buffer each time. Dial and Command each fix a single deadline and
 * hand it to their socket waits, so repeated waits do not stretch the limit. Bytes past the first
 * reply stay buffered for the next Command.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/redis/resp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/netutil/netutil.h"

namespace zelk::plugins::bridge::inputs::redis::resp {

namespace {

// Replies nest at most this deep; anything deeper is no answer of the commands sent here.
constexpr int kMaxDepth = 8;
// A single reply is at most this long.
constexpr size_t kMaxReply = 64 << 20;

// A consumed count of 0 means "not complete yet". It cannot clash with a real reply, since the
// type byte and the line end alone already make 3 bytes.
Result<std::pair<Reply, size_t>> Parse(std::string_view b, int depth) {
  if (depth > kMaxDepth) return Fail("resp: reply nested too deep");
  const size_t eol = b.find("\r\n");
  if (eol == std::string_view::npos) return std::pair<Reply, size_t>{{}, 0};
  // Without a type byte, eol - 1 below would wrap around and take the rest of the buffer as the
  // line.
  if (eol == 0) return Fail("resp: empty reply line");
  const std::string_view line = b.substr(1, eol - 1);
  Reply r;
  auto integer = [&](int64_t& out) -> Result<void> {
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
    // from_chars stops at the first character that is no digit, so the end check is what rejects
    // "12x".
    if (ec != std::errc() || end != line.data() + line.size()) {
      return Fail(fmt::format("resp: bad number \"{}\"", line));
    }
    return {};
  };
  switch (b[0]) {
    case '+':
      r.kind = Reply::Kind::kStatus;
      r.text = std::string(line);
      return std::pair{std::move(r), eol + 2};
    case '-':
      r.kind = Reply::Kind::kError;
      r.text = std::string(line);
      return std::pair{std::move(r), eol + 2};
    case ':': {
      if (auto ok = integer(r.integer); !ok) return std::unexpected(ok.error());
      r.kind = Reply::Kind::kInteger;
      return std::pair{std::move(r), eol + 2};
    }
    case '$': {
      int64_t n = 0;
      if (auto ok = integer(n); !ok) return std::unexpected(ok.error());
      // A negative length is the nil reply: "$-1\r\n" gives a default Reply, whose kind is kNil,
      // and takes 5 bytes.
      if (n < 0) return std::pair{Reply{}, eol + 2};
      if (static_cast<uint64_t>(n) > kMaxReply) return Fail("resp: reply too long");
      // For "$5\r\nhello\r\n" eol is 2, so need is 2 + 2 + 5 + 2 = 11 bytes.
      const size_t need = eol + 2 + static_cast<size_t>(n) + 2;
      if (b.size() < need) return std::pair<Reply, size_t>{{}, 0};
      // The announced length decides where the text ends, so the text may itself hold line ends;
      // this only checks that the terminator sits where the length says.
      if (b.substr(need - 2, 2) != "\r\n") return Fail("resp: bulk string without its end");
      r.kind = Reply::Kind::kBulk;
      r.text = std::string(b.substr(eol + 2, static_cast<size_t>(n)));
      return std::pair{std::move(r), need};
    }
    case '*': {
      int64_t n = 0;
      if (auto ok = integer(n); !ok) return std::unexpected(ok.error());
      if (n < 0) return std::pair{Reply{}, eol + 2};
      // Here n counts elements. The vector grows only as elements are parsed, so a large count
      // reserves no memory by itself.
      if (static_cast<uint64_t>(n) > kMaxReply) return Fail("resp: array too long");
      r.kind = Reply::Kind::kArray;
      size_t at = eol + 2;
      for (int64_t i = 0; i < n; ++i) {
        auto e = Parse(b.substr(at), depth + 1);
        if (!e) return e;
        // One unfinished element makes the whole array unfinished; the elements parsed so far are
        // dropped and parsed again once more bytes are in.
        if (e->second == 0) return std::pair<Reply, size_t>{{}, 0};
        at += e->second;
        r.elements.push_back(std::move(e->first));
      }
      // For "*2\r\n:1\r\n:2\r\n" at moves from 4 to 8 to 12, the size of the whole array.
      return std::pair{std::move(r), at};
    }
    default:
      return Fail(fmt::format("resp: unknown reply type \"{}\"", b[0]));
  }
}

bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  return pkg::tlsdial::WaitFd(fd, events, deadline) == pkg::tlsdial::WaitResult::kReady;
}

// The caller owns the returned descriptor. It stays non-blocking, which Send and Receive rely on
// to keep their deadlines.
Result<int> ConnectWithin(int family, const sockaddr* sa, socklen_t len,
                          std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      // close may overwrite errno, so it is saved first.
      const int e = errno;
      ::close(fd);
      return Fail(std::strerror(e));
    }
    if (!WaitFd(fd, POLLOUT, deadline)) {
      ::close(fd);
      return Fail("i/o timeout");
    }
    // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      ::close(fd);
      return Fail(std::strerror(err));
    }
  }
  return fd;
}

}  // namespace

Result<std::pair<Reply, size_t>> ParseReply(std::string_view buffer) { return Parse(buffer, 0); }

// {"INFO", "ALL"} becomes "*2\r\n$4\r\nINFO\r\n$3\r\nALL\r\n". The sizes count bytes, so an
// argument may hold spaces or line ends without quoting.
std::string EncodeCommand(const std::vector<std::string>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) out += fmt::format("${}\r\n{}\r\n", a.size(), a);
  return out;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Address& address,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (address.network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Using >= keeps one zero byte of the cleared structure as the path's terminator.
    if (address.address.size() >= sizeof sa.sun_path) {
      return Fail(fmt::format("dial unix {}: path too long", address.address));
    }
    std::memcpy(sa.sun_path, address.address.data(), address.address.size());
    auto fd = ConnectWithin(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline);
    if (!fd) return Fail(fmt::format("dial unix {}: {}", address.address, fd.error().Text()));
    return std::unique_ptr<Conn>(new Conn(*fd, timeout));
  }
  auto hp = pkg::netutil::SplitHostPort(address.address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return Fail(fmt::format("dial tcp {}: {}", address.address, ::gai_strerror(rc)));
  }
  std::string last = "no address";
  std::unique_ptr<Conn> conn;
  // Tries the resolved addresses in order until one connects. They share the deadline, and only
  // the last failure is reported.
  for (addrinfo* a = res; a != nullptr && !conn; a = a->ai_next) {
    auto fd = ConnectWithin(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    if (fd) {
      conn.reset(new Conn(*fd, timeout));
    } else {
      last = fd.error().Text();
    }
  }
  ::freeaddrinfo(res);
  if (!conn) return Fail(fmt::format("dial tcp {}: {}", address.address, last));
  if (address.tls) {
    // conn already owns the descriptor, so a failed handshake closes it through the destructor.
    auto s = pkg::tlsdial::Handshake(*address.tls, conn->fd_, hp->host, address.address, deadline);
    if (!s) return std::unexpected(s.error());
    conn->tls_.emplace(std::move(*s));
  }
  return conn;
}

// Ending the TLS session may still write to the socket, so the descriptor is closed last.
Conn::~Conn() {
  if (tls_) tls_->Shutdown();
  tls_.reset();
  ::close(fd_);
}

Result<void> Conn::Send(std::string_view out, std::chrono::steady_clock::time_point deadline) {
  if (tls_) {
    if (auto w = tls_->Write(out, deadline); !w) return Fail("write: " + w.error().Text());
    return {};
  }
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFd(fd_, POLLOUT, deadline)) return Fail("write: i/o timeout");
    } else {
      return Fail(fmt::format("write: {}", std::strerror(errno)));
    }
  }
  return {};
}

Result<void> Conn::Receive(std::chrono::steady_clock::time_point deadline) {
  char chunk[16384];
  if (tls_) {
    auto n = tls_->Read(chunk, sizeof chunk, deadline);
    if (!n) return Fail("read: " + n.error().Text());
    if (*n == 0) return Fail("read: EOF");
    buffer_.append(chunk, *n);
    return {};
  }
  for (;;) {
    if (!WaitFd(fd_, POLLIN, deadline)) return Fail("read: i/o timeout");
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return Fail("read: EOF");
    if (n < 0) {
      // Readiness can turn out false by the time recv runs; the loop then waits again under the
      // same deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(fmt::format("read: {}", std::strerror(errno)));
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return {};
  }
}

// Nothing locks the socket or buffer_, so calls on one Conn must not overlap.
Result<Reply> Conn::Command(const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (auto w = Send(EncodeCommand(args), deadline); !w) return std::unexpected(w.error());
  for (;;) {
    auto r = ParseReply(buffer_);
    if (!r) return std::unexpected(r.error());
    if (r->second > 0) {
      buffer_.erase(0, r->second);
      return std::move(r->first);
    }
    if (auto got = Receive(deadline); !got) return std::unexpected(got.error());
  }
}

}  // namespace zelk::plugins::bridge::inputs::redis::resp
