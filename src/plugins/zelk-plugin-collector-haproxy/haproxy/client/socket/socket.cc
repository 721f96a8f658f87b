#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/socket/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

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

// "dial unix /run/haproxy.sock: connect: no such file or directory".
Error SysError(std::string_view op, const std::string& path, std::string_view call, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return Error(fmt::format("{} unix {}: {}: {}", op, path, call, reason));
}

// The descriptor is ready for `events` before `deadline`, or the i/o time-out error.
Result<void> Await(int fd, short events, Clock::time_point deadline, std::string_view op,
                   const std::string& path) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return {};  // ready, or an error the next call reports
    if (n < 0 && errno != EINTR) return std::unexpected(SysError(op, path, "poll", errno));
  }
  return Fail(fmt::format("{} unix {}: i/o timeout", op, path));
}

// The connection after "show stat": reads until HAProxy closes its side or the deadline passes.
class connStream final : public Stream {
 public:
  connStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~connStream() override { Close(); }

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Writes all of `data` before the deadline; "write error" when the peer takes none of it.
  Result<void> Write(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        return Fail("write error");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = Await(fd_, POLLOUT, deadline_, "write", path_); !ready) return ready;
      } else if (errno != EINTR) {
        return std::unexpected(SysError("write", path_, "send", errno));
      }
    }
    return {};
  }

  Result<size_t> Read(char* buf, size_t n) override {
    while (fd_ >= 0) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(SysError("read", path_, "recv", errno));
      }
      if (auto ready = Await(fd_, POLLIN, deadline_, "read", path_); !ready) {
        return std::unexpected(ready.error());
      }
    }
    return size_t{0};
  }

  void Close() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  const std::string path_;
  Clock::time_point deadline_;
};

class cli final : public HAProxyAPI {
 public:
  explicit cli(Config cfg) : cfg_(std::move(cfg)) {}

  Result<std::unique_ptr<Stream>> Fetch() override {
    const std::string& path = cfg_.Endpoint.path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
      return Fail(fmt::format("dial unix {}: invalid socket path", path));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(SysError("dial", path, "socket", errno));
    // The stream owns the descriptor from here on, so every way out below closes it.
    auto conn = std::make_unique<connStream>(fd, path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) {
        return std::unexpected(SysError("dial", path, "connect", errno));
      }
      if (auto ready = Await(fd, POLLOUT, Clock::now() + cfg_.Timeout, "dial", path); !ready) {
        return std::unexpected(ready.error());
      }
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return std::unexpected(SysError("dial", path, "connect", err));
    }
    conn->SetDeadline(Clock::now() + cfg_.Timeout);
    if (auto sent = conn->Write(kShowStat); !sent) return std::unexpected(sent.error());
    return std::unique_ptr<Stream>(std::move(conn));
  }

 private:
  const Config cfg_;
};

class clientCreator final : public HAProxyAPIClientCreator {
 public:
  std::shared_ptr<HAProxyAPI> Create(const Config& endpoint) const override {
    return std::make_shared<cli>(endpoint);
  }
};

}  // namespace

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator() {
  return std::make_shared<clientCreator>();
}

}  // namespace zelk::plugins::haproxy::haproxy::client::socket
