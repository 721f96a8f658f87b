#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/socket/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace zelk::plugins::haproxy::client::socket {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCommand = "show stat\n";

Error OpError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} unix {}: {}", op, path, std::strerror(err)));
}

Error Timeout(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} unix {}: i/o timeout", op, path));
}

// Waits until `fd` is ready for `events` or the deadline passed (false).
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

class socketStream final : public Stream {
 public:
  socketStream(int fd, std::string path, Clock::time_point deadline)
      : fd_(fd), path_(std::move(path)), deadline_(deadline) {}
  ~socketStream() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return size_t{0};
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return std::unexpected(OpError("read", path_, errno));
      if (!WaitReady(fd_, POLLIN, deadline_)) return std::unexpected(Timeout("read", path_));
    }
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  const std::string path_;
  const Clock::time_point deadline_;
};

class socketClient final : public HAProxyAPI {
 public:
  explicit socketClient(Config endpoint) : endpoint_(std::move(endpoint)) {}

  Result<std::unique_ptr<Stream>> Fetch() override {
    const std::string& path = endpoint_.Endpoint.path;
    const auto deadline = Clock::now() + endpoint_.timeout();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
      return Fail(fmt::format("dial unix {}: invalid socket path", path));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(OpError("dial", path, errno));
    auto stream = std::make_unique<socketStream>(fd, path, deadline);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN)
        return std::unexpected(OpError("dial", path, errno));
      if (!WaitReady(fd, POLLOUT, deadline)) return std::unexpected(Timeout("dial", path));
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return std::unexpected(OpError("dial", path, err));
    }
    size_t written = 0;
    while (written < kCommand.size()) {
      const ssize_t w =
          ::send(fd, kCommand.data() + written, kCommand.size() - written, MSG_NOSIGNAL);
      if (w > 0) {
        written += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitReady(fd, POLLOUT, deadline)) return std::unexpected(Timeout("write", path));
        continue;
      }
      if (w < 0) return std::unexpected(OpError("write", path, errno));
      return Fail("write error");
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  const Config endpoint_;
};

class socketCreator final : public HAProxyAPIClientCreator {
 public:
  std::unique_ptr<HAProxyAPI> Create(const Config& endpoint) const override {
    return std::make_unique<socketClient>(endpoint);
  }
};

}  // namespace

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator() {
  return std::make_shared<socketCreator>();
}

}  // namespace zelk::plugins::haproxy::client::socket
