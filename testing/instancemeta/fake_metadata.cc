/*
 * Serves instance metadata over HTTP on loopback from one background thread. Listen opens the
 * socket and a wake pipe and starts Loop, which takes one connection at a time and has Serve read
 * a single request, record it and answer it. Stop wakes the thread through the pipe and joins it
 * before closing the descriptors; the port number is kept, so Restart can bind it again. The test
 * and the server thread share the items, the switches and the recorded requests under mu_.
 */
#include "testing/instancemeta/fake_metadata.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace zelk::testing::instancemeta {
namespace {

constexpr std::string_view kItemPrefix = "/latest/meta-data/";

std::string Lower(std::string s) {
  // Header names are case-insensitive, so they are stored in lower case; the unsigned char keeps
  // tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Answer(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} Status\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

}  // namespace

Result<std::unique_ptr<FakeMetadata>> FakeMetadata::Start() {
  std::unique_ptr<FakeMetadata> f(new FakeMetadata());
  f->items_ = {{"instance-id", "i-0123456789abcdef0"},
               {"instance-type", "t3.micro"},
               {"placement/availability-zone", "eu-west-1a"}};
  // The items are filled in first, without the lock, because Listen starts the thread that reads
  // them.
  if (auto ok = f->Listen(); !ok) return Fail(ok.error());
  return f;
}

FakeMetadata::~FakeMetadata() { Stop(); }

std::string FakeMetadata::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

Result<void> FakeMetadata::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The first time port_ is 0 and the kernel picks a free port; it is stored below, so a later
  // Listen asks for the same one.
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("listening on 127.0.0.1:{}: {}", port_, std::strerror(err));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return Failf("pipe: {}", std::strerror(errno));
  }
  // Set only once everything is open: Stop and Restart take a non-negative value to mean that the
  // server runs.
  listen_fd_ = fd;
  thread_ = std::thread([this, fd, wake = wake_[0]] { Loop(fd, wake); });
  return {};
}

void FakeMetadata::Stop() {
  if (listen_fd_ < 0) return;
  (void)!::write(wake_[1], "x", 1);
  // The descriptors may be closed only after the join, as the thread still polls them. A request
  // being served is finished first, so a silent client can delay this by up to 5 s.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = -1;
  wake_[0] = wake_[1] = -1;
}

Result<void> FakeMetadata::Restart() {
  if (listen_fd_ >= 0) return {};
  return Listen();
}

void FakeMetadata::Loop(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listener, so a stop wins over a connection that is
    // already waiting.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Serve(c);
    ::close(c);
  }
}

void FakeMetadata::Serve(int fd) {
  // Requests are small and come whole at once; a client that sends nothing within 5 s is dropped.
  std::string in;
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  Request req;
  std::string_view head(in.data(), in.find("\r\n\r\n"));
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  // For "GET /latest/meta-data/instance-id HTTP/1.1" the spaces are at 3 and 33, so the path is
  // the 29 characters from 4.
  req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    // Each pass drops the line before it with its CRLF, the request line first. The last header
    // has no CRLF left in head, so eol becomes npos and the loop ends after it.
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      req.headers[Lower(std::string(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
    }
  }
  std::string answer;
  {
    // Recording and choosing the answer happen under one lock; sending waits until it is released,
    // so a slow client doesn't block the test's calls.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    auto header = [&](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? std::string() : it->second;
    };
    // Forced failures come before any routing, so they use up token and item requests alike.
    if (fail_next_ > 0) {
      --fail_next_;
      answer = Answer(fail_status_, "");
    } else if (req.path == "/latest/api/token") {
      if (tokens_disabled_) {
        answer = Answer(404, "");
      } else if (req.method != "PUT") {
        answer = Answer(405, "");
      } else if (header("x-aws-ec2-metadata-token-ttl-seconds").empty()) {
        answer = Answer(400, "");
      } else {
        answer = Answer(200, kToken);
      }
    } else if (req.path.starts_with(kItemPrefix) && req.method == "GET") {
      auto it = items_.find(req.path.substr(kItemPrefix.size()));
      // The token is checked before the item, so an unknown item asked for without a token gives
      // 401, not 404.
      if (!tokens_disabled_ && header("x-aws-ec2-metadata-token") != kToken) {
        answer = Answer(401, "");
      } else if (it == items_.end()) {
        answer = Answer(404, "");
      } else {
        answer = Answer(200, it->second);
      }
    } else {
      answer = Answer(404, "");
    }
  }
  WriteAll(fd, answer);
}

void FakeMetadata::Set(const std::string& item, const std::string& value) {
  std::lock_guard lock(mu_);
  items_[item] = value;
}

void FakeMetadata::Remove(const std::string& item) {
  std::lock_guard lock(mu_);
  items_.erase(item);
}

void FakeMetadata::DisableTokens(bool disabled) {
  std::lock_guard lock(mu_);
  tokens_disabled_ = disabled;
}

void FakeMetadata::FailNext(int n, int status) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier count rather than adding to it; 0 cancels it.
  fail_next_ = n;
  fail_status_ = status;
}

std::vector<FakeMetadata::Request> FakeMetadata::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeMetadata::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace zelk::testing::instancemeta
