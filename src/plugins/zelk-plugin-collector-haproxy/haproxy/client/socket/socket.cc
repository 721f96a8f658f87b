#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/socket/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

namespace zelk::plugins::haproxy::haproxy::client::socket {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kShowStat = "show stat\n";

// A Unix stream socket blocks in connect (on a full backlog), send and recv at most for its
// SO_SNDTIMEO and SO_RCVTIMEO, so every wait is bounded by setting them to what is left of the
// deadline before the call, without a poll loop.
class unixConn {
 public:
  explicit unixConn(std::string path) : path_(std::move(path)) {}
  unixConn(const unixConn&) = delete;
  unixConn& operator=(const unixConn&) = delete;
  ~unixConn() { Close(); }

  Result<void> Dial(Clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
      return Fail(fmt::format("dial unix {}: invalid socket path", path_));
    }
    path_.copy(addr.sun_path, path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Failure("dial", "socket", errno);
    if (auto r = Bound(SO_SNDTIMEO, deadline, "dial"); !r) return r;
    while (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno == EINTR) continue;
      return Failure("dial", "connect", errno);
    }
    return {};
  }

  Result<void> Write(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      if (auto r = Bound(SO_SNDTIMEO, deadline, "write"); !r) return r;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure("write", "send", errno);
      if (n == 0) return Fail("write error");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<size_t> Read(char* buf, size_t size, Clock::time_point deadline) {
    if (fd_ < 0) return size_t{0};
    if (auto r = Bound(SO_RCVTIMEO, deadline, "read"); !r) return std::unexpected(r.error());
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Failure("read", "recv", errno);
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Lets the next blocking call wait until `deadline`; a deadline passed is the time-out.
  Result<void> Bound(int option, Clock::time_point deadline, std::string_view op) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return TimedOut(op);
    const timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000000),
                     .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
    if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
      return Failure(op, "setsockopt", errno);
    }
    return {};
  }

  ::zelk::Unexpected TimedOut(std::string_view op) const {
    return Fail(fmt::format("{} unix {}: i/o timeout", op, path_));
  }

  // "dial unix /run/haproxy.sock: connect: no such file or directory"; a wait that ran out of
  // time reads as the time-out.
  ::zelk::Unexpected Failure(std::string_view op, std::string_view call, int err) const {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) return TimedOut(op);
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Fail(fmt::format("{} unix {}: {}: {}", op, path_, call, reason));
  }

  std::string path_;
  int fd_ = -1;
};

// The connection after "show stat", read until HAProxy closes its side or the deadline passes.
class connStream final : public Stream {
 public:
  connStream(std::unique_ptr<unixConn> conn, Clock::time_point deadline)
      : conn_(std::move(conn)), deadline_(deadline) {}
  Result<size_t> Read(char* buf, size_t n) override { return conn_->Read(buf, n, deadline_); }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<unixConn> conn_;
  const Clock::time_point deadline_;
};

class cli final : public endpointClient {
 public:
  explicit cli(Config cfg) : endpointClient(std::move(cfg)) {}

  Result<std::unique_ptr<Stream>> Fetch() override {
    auto conn = std::make_unique<unixConn>(cfg_.Endpoint.path);
    if (auto r = conn->Dial(Clock::now() + cfg_.Timeout); !r) return std::unexpected(r.error());
    // One deadline from here on: the command and every read of the page.
    const auto deadline = Clock::now() + cfg_.Timeout;
    if (auto r = conn->Write(kShowStat, deadline); !r) return std::unexpected(r.error());
    return std::make_unique<connStream>(std::move(conn), deadline);
  }
};

}  // namespace

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator() { return NewCreatorOf<cli>(); }

}  // namespace zelk::plugins::haproxy::haproxy::client::socket
