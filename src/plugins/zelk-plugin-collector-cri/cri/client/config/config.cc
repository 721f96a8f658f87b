/*
 * Reads a task's runtime settings and settles which socket address they end up with. Parse decodes
 * the JSON over a default Config, then passes each candidate to Live, which stats the path and
 * dials it only if it is a socket. Both steps go through the two interfaces handed in, so the
 * search itself never touches the system directly; StdLib is the implementation that does.
 * Connections opened here only prove that somebody listens and are closed at once.
 */
#include "plugins/zelk-plugin-collector-cri/cri/client/config/config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::cri::cri::client::config {

namespace {

// Built on the first call and never destroyed, so the returned reference stays valid until the
// process ends.
const pkg::json::Record<Config>& TheRecord() {
  static const auto* r = [] {
    auto* rec = new pkg::json::Record<Config>("Config");
    rec->Field("address", &Config::Address)
        .Field("timeout", &Config::Timeout, nvutils::time::DurationCodec())
        .Field("insecure", &Config::Insecure);
    return rec;
  }();
  return *r;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

class FdConn : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { (void)Close(); }
  Result<void> Close() override {
    if (fd_ < 0) return {};
    // The descriptor is given up before the close, so a second Close, or the destructor after an
    // explicit one, cannot close a number that has since been reused.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(SysError("close", "socket", errno));
    return {};
  }

 private:
  int fd_;
};

// Whether `candidate` names a socket that accepts a connection within a second.
bool Live(const std::string& candidate, EndpointStater& stater, EndpointDialer& dialer) {
  std::string path = candidate;
  for (size_t at; (at = path.find("unix://")) != std::string::npos;) path.erase(at, 7);
  auto info = stater.Stat(path);
  if (!info || !info->IsSocket()) return false;
  auto conn = dialer.Dial("unix", path, std::chrono::seconds(1));
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

}  // namespace

bool FileInfo::IsSocket() const { return S_ISSOCK(Mode); }

Result<FileInfo> StdLib::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return FileInfo{.Mode = st.st_mode};
}

Result<std::unique_ptr<Conn>> StdLib::Dial(const std::string& network, const std::string& address,
                                           std::chrono::nanoseconds timeout) {
  if (network != "unix") return Failf("dial {}: unknown network {}", network, network);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path as long as the buffer is refused too, which leaves at least one zero byte of the
  // cleared structure to end the copied path.
  if (address.size() >= sizeof(sa.sun_path)) {
    return Failf("dial unix {}: socket path too long", address);
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("dial unix", address, errno));
  // Owns the descriptor from here on, so the failure returns below close it.
  auto conn = std::make_unique<FdConn>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) {
    return std::unique_ptr<Conn>(std::move(conn));
  }
  if (errno != EINPROGRESS && errno != EAGAIN) return Fail(SysError("dial unix", address, errno));
  // A listener with a full backlog keeps the connect pending: wait for it, but no longer than
  // the time-out.
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Failf("dial unix {}: i/o timeout", address);
  if (n < 0) return Fail(SysError("dial unix", address, errno));
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(SysError("dial unix", address, err));
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<Config> Parse(std::string_view raw, EndpointStater& stater, EndpointDialer& dialer) {
  Config cfg;
  if (auto r = pkg::json::Decode(raw, cfg, TheRecord()); !r) return Unexpected(r.error());
  // A zero or negative time-out counts as not set: "timeout": -5 gives 15 s.
  if (cfg.Timeout.count() <= 0) cfg.Timeout = kDefaultTimeout;

  // The configured address goes first, even when empty; an empty path fails the stat and the
  // search moves on.
  std::vector<std::string> candidates{cfg.Address};
  candidates.insert(candidates.end(), kDefaultEndpoints.begin(), kDefaultEndpoints.end());
  for (const auto& c : candidates) {
    if (Live(c, stater, dialer)) {
      // Stored as the candidate was written, with its prefix if it had one.
      cfg.Address = c;
      break;
    }
  }
  if (cfg.Address.empty()) return Fail("address discovery failed");
  pkg::log::Entry().With("address", cfg.Address).Info("CRI address configured");
  return cfg;
}

}  // namespace zelk::plugins::cri::cri::client::config
