/*
 * Sends log lines to a syslog server over TCP, TLS or UDP through one connection and one sending
 * thread. Callers' packets go into a bounded queue; SendLoop takes batches from it and WriteBatch
 * writes them, dialing again after a failure. A second thread per connection watches for the peer
 * going away, so the sender can reconnect before its next write. Write waits until its own packet
 * is accounted for, by comparing sequence numbers under done_mu_, while Send returns once its
 * packets are queued. Shutdown has two stages: draining_ forbids reconnects and retries but lets
 * queued lines go out, then stopChan ends the remaining waits.
 */
#include "plugins/zelk-plugin-logs/syslogsender/logger.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/tlsdial/tlsdial.h"

namespace zelk::plugins::logs::syslogsender {

namespace {

using Clock = std::chrono::steady_clock;

// A Write's wait for its packet is cut into slices this long so that an ended context is seen
// promptly.
constexpr std::chrono::milliseconds kWaitSlice{20};
constexpr int kKeepAliveSeconds = 120;

using pkg::tlsdial::Errno;
using pkg::tlsdial::WaitFd;
using pkg::tlsdial::WaitResult;

// Gives the numeric address and port of one end of the socket for log and error texts, or "?" when
// the system can't tell. IPv6 hosts are put in brackets so that the port stays distinguishable.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace

namespace internal {

struct TlsSettings {
  std::shared_ptr<pkg::tlsdial::ClientContext> ctx;
};

// One connection: its socket, its TLS session, the watcher that reads from it and the box the
// watcher fills once when the connection fails. The socket is closed only when the last holder
// lets go, so a write that still holds it never writes to a recycled descriptor.
struct Conn {
  std::string kind;  // "tcp", "tls" or "udp"
  std::string local, remote;
  int fd = -1;
  // An eventfd polled by Watch next to the socket; Close writes to it because the watcher's poll
  // has no timeout.
  int wake_fd = -1;
  std::optional<pkg::tlsdial::Session> tls;
  std::mutex io_mu;  // one OpenSSL call on the session at a time
  // Set once by the first Close, before it takes io_mu. Writers test it while holding io_mu, so
  // none begins a call on a socket that Close has already shut down.
  std::atomic<bool> closed{false};
  std::mutex box_mu;
  std::optional<Error> box;
  std::jthread watcher;

  // The order matters: Close joins the watcher so that no thread still polls the descriptors, then
  // the TLS session goes while its socket is still open, and the descriptors are closed last.
  ~Conn() {
    Close();
    tls.reset();
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  bool Failed() {
    std::lock_guard l(box_mu);
    return box.has_value() || closed.load();
  }

  void Fill(Error err) {
    std::lock_guard l(box_mu);
    if (!box) box = std::move(err);
  }

  // Ends the connection: the watcher is woken and joined, the socket shut down (it is freed by
  // the destructor).
  void Close() {
    // The exchange lets one caller do the shutdown; a later one only joins. The thread id test
    // keeps the watcher from joining itself, which would be a deadlock.
    if (closed.exchange(true)) {
      if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
      return;
    }
    if (wake_fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    {
      std::lock_guard l(io_mu);
      if (tls) tls->Shutdown();  // a close_notify when there is room for it; never waits
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
  }

  // Reads and throws away whatever the server sends, since the point is to notice an end of stream
  // or a socket error while nobody writes. Without it, a write to a peer that has just closed
  // could still be accepted by the kernel and the lines lost unnoticed.
  void Watch() {
    char buf[512];
    for (;;) {
      // The poll runs without io_mu, so a quiet connection doesn't hold up writers; the lock is
      // taken just for the non-blocking read that follows.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int rc = poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (p[1].revents != 0 || closed.load()) {
        Fill(Error(
            fmt::format("read {} {}->{}: use of closed network connection", kind, local, remote)));
        return;
      }
      std::optional<std::string> failure;
      {
        std::lock_guard l(io_mu);
        if (tls) {
          size_t n = 0;
          auto step = tls->TryRead(buf, sizeof buf, &n);
          if (!step) {
            failure = step.error().Text();
          } else if (*step == pkg::tlsdial::Session::Step::kClosed) {
            failure = "EOF";
          }
        } else {
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          // Zero bytes mean end of stream on TCP, but on UDP they are merely an empty datagram.
          if (n == 0 && kind != "udp") {
            failure = "EOF";
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            failure = Errno(errno);
          }
        }
      }
      if (failure) {
        Fill(Error(fmt::format("read {} {}->{}: {}", kind, local, remote, *failure)));
        std::lock_guard l(io_mu);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  std::unexpected<Error> Failure(std::string_view op, std::string_view why) const {
    return std::unexpected(Error(fmt::format("{} {} {}->{}: {}", op, kind, local, remote, why)));
  }

  // Writes `data` on the stream; `*written` tells how much went, also on failure.
  Result<void> WriteAll(std::string_view data, Clock::time_point deadline,
                        const std::function<bool()>& stopped, size_t* written, uint64_t* calls) {
    const auto fail = [&](std::string_view why) { return Failure("write", why); };
    // Counts bytes taken by the socket or the TLS session, which is not proof that the peer
    // received them. WriteBatch uses the count to find the packets that went whole.
    size_t& off = *written;
    off = 0;
    while (off < data.size()) {
      short want = POLLOUT;
      {
        std::lock_guard l(io_mu);
        if (closed.load()) return fail("use of closed network connection");
        if (tls) {
          size_t n = 0;
          // When the session is not ready, `off` stays where it is, so the next turn offers the
          // same bytes again, as OpenSSL requires of a repeated write.
          auto step = tls->TryWrite(data.substr(off), &n);
          ++*calls;
          if (!step) return fail(step.error().Text());
          if (*step == pkg::tlsdial::Session::Step::kDone) {
            off += n;
            continue;
          }
          // TLS may need to read from the peer before it can write on, so the wait below must then
          // be for input.
          if (*step == pkg::tlsdial::Session::Step::kWantRead) want = POLLIN;
        } else {
          // The socket is non-blocking, so io_mu is not held while the peer is slow. MSG_NOSIGNAL
          // turns a write to a broken connection into EPIPE instead of a SIGPIPE, which would by
          // default end the process.
          const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
          ++*calls;
          if (n >= 0) {
            off += static_cast<size_t>(n);
            continue;
          }
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Errno(errno));
        }
      }
      // Waits outside io_mu, leaving the watcher free to read and Close free to shut the socket
      // down. The deadline covers the whole of `data`, not each turn.
      switch (WaitFd(fd, want, deadline, stopped)) {
        case WaitResult::kReady:
          break;
        case WaitResult::kTimeout:
          return fail("i/o timeout");
        case WaitResult::kStopped:
          return fail("write given up");
      }
    }
    return {};
  }

  // Sends packets[*next..) as datagrams, up to kDatagramsPerCall a call, moving *next past those
  // that went. `*refused` tells that the failure was packets[*next] refused for its size, which
  // no retry mends.
  Result<void> SendDatagrams(const std::vector<std::string>& packets, size_t* next,
                             Clock::time_point deadline, const std::function<bool()>& stopped,
                             uint64_t* calls, bool* refused) {
    constexpr size_t kDatagramsPerCall = 1024;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    while (*next < packets.size()) {
      const size_t k = std::min(packets.size() - *next, kDatagramsPerCall);
      // The headers are zeroed again for each call, as sendmmsg writes into them, and `iov` gets
      // its final size before pointers into it are taken.
      msgs.assign(k, mmsghdr{});
      iov.resize(k);
      for (size_t i = 0; i < k; ++i) {
        const std::string& p = packets[*next + i];
        iov[i] = {const_cast<char*>(p.data()), p.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = 0;
      {
        std::lock_guard l(io_mu);
        if (closed.load()) return Failure("write", "use of closed network connection");
        n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(k), MSG_NOSIGNAL);
        ++*calls;
      }
      // sendmmsg reports an error only when the first datagram of the call fails. If packets[5] is
      // too large, one call returns 5 and the next fails with EMSGSIZE, so *next is then exactly
      // the refused packet.
      if (n > 0) {
        *next += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EMSGSIZE) *refused = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Failure("write", Errno(errno));
      switch (WaitFd(fd, POLLOUT, deadline, stopped)) {
        case WaitResult::kReady:
          break;
        case WaitResult::kTimeout:
          return Failure("write", "i/o timeout");
        case WaitResult::kStopped:
          return Failure("write", "write given up");
      }
    }
    return {};
  }
};

}  // namespace internal

// Stores the settings and sizes the queue by lines and bytes; dialing and starting the thread are
// left to NewLogger.
Logger::Logger(std::string url, std::string protocol, std::chrono::nanoseconds connect_timeout,
               std::chrono::nanoseconds write_timeout, pkg::log::Entry log, Params params)
    : url_(std::move(url)),
      protocol_(std::move(protocol)),
      connectTimeout(connect_timeout),
      writeTimeout(write_timeout),
      params_(params),
      log_f_(log.With("submodule", "syslog").With("self-skip-logs-collector", "")),
      queue_({.items = params.queue_lines, .bytes = params.queue_bytes}) {}

Logger::~Logger() { (void)Close(); }

Result<std::shared_ptr<Logger>> Logger::NewLogger(std::string_view host, int port,
                                                  std::string_view protocol,
                                                  std::optional<std::string> rootCAs,
                                                  std::chrono::nanoseconds connect_timeout,
                                                  std::chrono::nanoseconds write_timeout,
                                                  pkg::log::Entry log, Params params) {
  // A host with a colon in it is taken for an IPv6 literal and bracketed, as its last group could
  // otherwise be read as the port.
  std::string url = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  std::shared_ptr<Logger> lg(new Logger(std::move(url), std::string(protocol), connect_timeout,
                                        write_timeout, std::move(log), params));
  lg->host_ = std::string(host);
  lg->port_ = port;
  if (protocol == "tls") {
    // Built before the first Dial, which uses tls_ without a check when the protocol is "tls".
    // Partial writes let WriteAll learn how much was taken before a failure.
    auto ctx = pkg::tlsdial::NewClientContext({.root_cas = std::move(rootCAs),
                                               .tls12_ciphers = params.tls12_ciphers,
                                               .partial_writes = true});
    if (!ctx) return std::unexpected(ctx.error());
    auto tls = std::make_shared<internal::TlsSettings>();
    tls->ctx = std::move(*ctx);
    lg->tls_ = std::move(tls);
  }
  // The first dial is tried once, with no retry, so a wrong address or protocol fails the
  // creation. The sending thread doesn't exist yet, and the destructor's Close then skips its
  // waits for it.
  auto conn = lg->Dial(pkg::sync::Context::Background());
  if (!conn) return std::unexpected(conn.error());
  lg->Replace(std::move(*conn));
  // The thread gets a raw pointer on purpose: a shared_ptr held by the running loop would keep the
  // logger alive, and the destructor that stops the loop would never run.
  Logger* raw = lg.get();
  // Close joins the thread before the sender goes.
  lg->sender_ = pkg::recovery::Go("syslog-send", lg->log_f_, [raw] { raw->SendLoop(); });
  return lg;
}

// Tells why work must end, or nothing. A closed logger takes precedence over an ended context;
// draining alone is not a reason, so callers that stop for it supply their own error.
std::optional<Error> Logger::StopReason(const pkg::sync::Context& ctx) const {
  if (stopChan.IsClosed()) return Error("syslog sender has been closed");
  if (ctx.IsDone()) return ctx.Err();
  return std::nullopt;
}

Result<std::shared_ptr<internal::Conn>> Logger::Dial(const pkg::sync::Context& ctx) {
  if (protocol_ != "tcp" && protocol_ != "tls" && protocol_ != "udp") {
    return std::unexpected(Error(fmt::format("network protocol {} not supported", protocol_)));
  }
  const std::string net = protocol_ == "udp" ? "udp" : "tcp";
  const auto dial_error = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("dial {} {}: {}", net, url_, why)));
  };
  // One budget for the whole dial: name lookup, address attempts and TLS handshake all draw on
  // connectTimeout.
  const auto deadline = Clock::now() + connectTimeout;
  const std::function<bool()> stopped = [&] { return StopReason(ctx).has_value(); };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = net == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(port_);
  if (int rc = getaddrinfo(host_.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return dial_error(fmt::format("lookup {}: {}", host_, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, &freeaddrinfo);

  auto conn = std::make_shared<internal::Conn>();
  conn->kind = protocol_;
  std::optional<std::string> first_error;
  // Tries the addresses in the resolver's order and keeps the first that connects. If none does,
  // the error reported is that of the first failure, not the last.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first_error) first_error = "socket: " + Errno(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      switch (WaitFd(fd, POLLOUT, deadline, stopped)) {
        case WaitResult::kReady: {
          // A ready socket only means that the attempt is over; SO_ERROR tells how it ended. The
          // result is copied to errno so that the failure path below serves both immediate and
          // delayed errors.
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          rc = err == 0 ? 0 : -1;
          errno = err;
          break;
        }
        // Ends the dial instead of trying the next address, because the deadline is shared and has
        // passed for that one too.
        case WaitResult::kTimeout:
          ::close(fd);
          return dial_error("i/o timeout");
        case WaitResult::kStopped:
          ::close(fd);
          return dial_error("operation was canceled");
      }
    }
    if (rc != 0) {
      if (!first_error) first_error = "connect: " + Errno(errno);
      ::close(fd);
      continue;
    }
    conn->fd = fd;
    break;
  }
  if (conn->fd < 0) return dial_error(first_error.value_or("no address"));
  conn->local = SockName(conn->fd, false);
  conn->remote = SockName(conn->fd, true);
  if (net == "tcp") {
    // An idle TCP peer is probed after 120 seconds, then at 120-second intervals, so a host that
    // vanished silently in the end shows up as a read error in Watch.
    const int on = 1, secs = kKeepAliveSeconds;
    setsockopt(conn->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(conn->fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(conn->fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }

  if (protocol_ == "tls") {
    // From here on an early return needs no close: the destructor of `conn` owns the descriptor.
    auto session = pkg::tlsdial::Handshake(*tls_->ctx, conn->fd, host_, url_, deadline, stopped);
    if (!session) return std::unexpected(session.error());
    conn->tls.emplace(std::move(*session));
  }

  conn->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (conn->wake_fd < 0) return std::unexpected(Error("eventfd: " + Errno(errno)));
  // The watcher starts last, since Watch uses fd, wake_fd and tls without waiting for them to be
  // set.
  internal::Conn* raw = conn.get();
  pkg::log::Entry log = log_f_;
  // The connection joins its watcher before it is freed, so the raw pointer outlives the thread.
  conn->watcher = pkg::recovery::Go("syslog-watch", log_f_, [raw, log] {
    try {
      raw->Watch();
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a cancelled thread with this exception and aborts the process if it is
      // swallowed.
      throw;
    } catch (...) {
      const std::string text = pkg::recovery::CrashText(std::current_exception());
      log.Warn(pkg::recovery::StackTrace());
      log.With("error", text).Error("panic from watch goroutine");
      // With the box filled, Failed() turns true and the sender replaces a connection that nobody
      // watches any more.
      raw->Fill(Error(text));
    }
  });
  return conn;
}

// The caller gets its own share, so a connection replaced during a write is shut down but not
// freed under the writer.
std::shared_ptr<internal::Conn> Logger::Current() {
  std::lock_guard l(conn_mu_);
  return netConn;
}

// Installs `conn`, or nothing when it is null, and closes the one it displaces. The test of
// stopChan is made under conn_mu_: a connection installed just before stopChan closes is still
// found by the Replace(nullptr) that Close runs afterwards.
void Logger::Replace(std::shared_ptr<internal::Conn> conn) {
  std::shared_ptr<internal::Conn> old;
  {
    std::lock_guard l(conn_mu_);
    if (conn && stopChan.IsClosed()) {
      old = std::move(conn);  // Close ran meanwhile: the new connection is not kept
    } else {
      old = std::exchange(netConn, std::move(conn));
    }
  }
  // Done outside conn_mu_, as closing joins the watcher and would hold up Current meanwhile.
  if (old) old->Close();
}

// The read lock spans both the test and the send, so Close, which closes errorsCh under the write
// lock, can't come between them.
void Logger::Offer(const Error& err) {
  mu_.RLock();
  if (!closed_) errorsCh.TrySend(err);
  mu_.RUnlock();
}

// True only when the full retry pause has passed. Run gives the index of the case that fired,
// counted from 0, so After must stay fourth or the 3 must change with it.
bool Logger::Pause(const pkg::sync::Context& ctx) {
  return pkg::sync::Select()
             .Closed(stopChan)
             .Closed(draining_)
             .Done(ctx)
             .After(params_.retry_pause)
             .Run() == 3;
}

// Dials until it succeeds or the logger stops, adding each failed dial to *failures so that
// WriteBatch can charge it to the packet that is waiting.
Result<void> Logger::Connect(const pkg::sync::Context& ctx, uint64_t* failures) {
  const pkg::log::Entry lf = log_f_.With("function", "connect");
  lf.Debug("Connecting to API");
  for (int attempt = 1;; ++attempt) {
    if (auto why = StopReason(ctx)) return std::unexpected(*why);
    lf.Debugf("Attempt #{} to dial", attempt);
    auto conn = Dial(ctx);
    if (conn) {
      Replace(std::move(*conn));
      // Replace discards the new connection if the logger closed meanwhile, so success must not be
      // reported without asking again.
      if (auto why = StopReason(ctx)) return std::unexpected(*why);
      lf.Debug("Connecting to API has been made successfully");
      return {};
    }
    // A dial cut short by the stop is neither logged nor counted as a failed attempt.
    if (auto why = StopReason(ctx)) return std::unexpected(*why);
    lf.WithError(conn.error()).Error("Connecting to API failed");
    ++*failures;
    if (params_.observer) params_.observer->AttemptFailed();
    Offer(conn.error());
    if (!Pause(ctx)) return std::unexpected(StopReason(ctx).value_or(Error("stopped")));
  }
}

// Queues all packets or none and returns how many were not taken: 0 or the full count. *last_seq
// receives the number of the last packet; with queued_ at 7, three packets bring it to 10.
size_t Logger::Enqueue(std::vector<std::string>& packets, size_t bytes,
                       const pkg::sync::Context& ctx, uint64_t* last_seq) {
  const size_t n = packets.size();
  if (n == 0) return 0;
  if (StopReason(ctx)) return n;
  // Held over both the queueing and the count, so that sequence numbers follow the queue order.
  // SendLoop counts done_ in that order, and Write relies on the two agreeing.
  std::lock_guard order(enqueue_mu_);
  bool sent = queue_.TrySendAll(packets, bytes);
  if (!sent && !queue_.IsClosed()) {
    pkg::sync::Select().SendBatch(queue_, &packets, bytes, &sent).Done(ctx).Run();
  }
  if (!sent) return n;
  std::lock_guard l(done_mu_);
  queued_ += n;
  if (last_seq != nullptr) *last_seq = queued_;
  return 0;
}

size_t Logger::Send(std::vector<std::string> packets, const pkg::sync::Context& ctx) {
  size_t bytes = 0;
  for (std::string& p : packets) {
    // On a stream the newline marks where a packet ends; a datagram carries its own boundary. It
    // is added before the size is taken, so the queue's byte limit includes it.
    if (protocol_ != "udp") p += '\n';
    bytes += p.size() + kPacketOverhead;
  }
  return Enqueue(packets, bytes, ctx, nullptr);
}

// Queues one packet and blocks until SendLoop has dealt with it. If the context ends first, the
// error doesn't recall the packet: it stays queued and may still go out.
Result<void> Logger::Write(std::string_view packet, const pkg::sync::Context& ctx) {
  if (auto why = StopReason(ctx)) return std::unexpected(*why);
  if (protocol_ != "tcp" && protocol_ != "tls" && protocol_ != "udp") {
    log_f_.With("function", "writePacket")
        .WithError(Error(fmt::format("network protocol {} not supported", protocol_)))
        .Warn("Sending log line failed");
    return {};
  }
  std::vector<std::string> one{std::string(packet)};
  if (protocol_ != "udp") one[0] += '\n';
  const size_t bytes = one[0].size() + kPacketOverhead;
  uint64_t seq = 0;
  if (Enqueue(one, bytes, ctx, &seq) != 0) {
    return std::unexpected(StopReason(ctx).value_or(Error("syslog sender has been closed")));
  }
  std::unique_lock l(done_mu_);
  for (;;) {
    // Tested before sender_ended_, because the loop may have written this packet and then ended. A
    // number up to first_dropped_ went through; with first_dropped_ at 13, packet 13 succeeds and
    // 14 fails.
    if (done_ >= seq) {
      if (seq <= first_dropped_) return {};
      return std::unexpected(Error("syslog sender has been closed"));
    }
    if (sender_ended_) return std::unexpected(Error("syslog sender has been closed"));
    // A closed stopChan is no reason to leave here: the sender still accounts for the packet or
    // ends, and either gives the true outcome.
    if (auto why = StopReason(ctx); why && !stopChan.IsClosed()) return std::unexpected(*why);
    // The sending thread wakes this wait for each batch; the context's end is seen within a
    // slice.
    done_cv_.wait_for(l, kWaitSlice);
  }
}

// Runs on the sending thread until the queue yields nothing more. Each batch is added to done_
// even when part of it was dropped, so that waiting Writes are released.
void Logger::SendLoop() {
  for (;;) {
    std::optional<std::vector<std::string>> batch = queue_.Recv();
    if (!batch) break;
    const size_t left = WriteBatch(*batch);
    std::lock_guard l(done_mu_);
    // Recorded once, which suffices because drops are a tail: WriteBatch gives up only when the
    // logger stops, or drains without a working connection, and later batches then fail too. With
    // done_ at 10 and 2 of 5 packets left, it becomes 13.
    if (left > 0 && first_dropped_ == std::numeric_limits<uint64_t>::max()) {
      first_dropped_ = done_ + (batch->size() - left);
    }
    done_ += batch->size();
    done_cv_.notify_all();
  }
  std::lock_guard l(done_mu_);
  sender_ended_ = true;
  done_cv_.notify_all();
}

Logger::WriteCounts Logger::Writes() const {
  std::lock_guard l(done_mu_);
  return {.calls = write_calls_, .packets = written_packets_};
}

// Returns how many packets at the end of the batch were not written, 0 when all were dealt with.
// The vector must keep its size, since SendLoop derives its counts from it.
size_t Logger::WriteBatch(std::vector<std::string>& packets) {
  // A write carries this much of the batch at most, so that a write deadline holds for a part
  // the peer can take in time.
  constexpr size_t kStreamChunk = size_t{256} << 10;
  const pkg::log::Entry lf = log_f_.With("function", "writePacket");
  const pkg::sync::Context bg = pkg::sync::Context::Background();
  const std::function<bool()> stopped = [&] { return stopChan.IsClosed(); };
  const bool udp = protocol_ == "udp";
  DeliveryObserver* observer = params_.observer.get();
  // The failed attempts of packets[next], the one the next write begins with.
  uint64_t head_failures = 0;
  std::string buffer;
  size_t next = 0;
  while (next < packets.size()) {
    if (stopChan.IsClosed()) return packets.size() - next;
    std::shared_ptr<internal::Conn> conn = Current();
    if (!conn || conn->Failed()) {
      // While draining, a lost connection is not replaced, so shutdown doesn't hang on a server
      // that is away.
      if (draining_.IsClosed() || !Connect(bg, &head_failures)) return packets.size() - next;
      conn = Current();
      if (!conn) return packets.size() - next;
    }
    Result<void> r;
    uint64_t calls = 0;
    bool refused = false;
    const size_t before = next;
    // Each write gets a fresh deadline, so a long batch isn't bound by one writeTimeout.
    const auto deadline = Clock::now() + writeTimeout;
    if (udp) {
      r = conn->SendDatagrams(packets, &next, deadline, stopped, &calls, &refused);
    } else {
      // The packets from `next` joined up to the chunk, or one packet alone when it is larger.
      std::string_view data;
      size_t last = next;
      // A packet of at least the chunk size is sent from its own storage without a copy. This also
      // guarantees that the loop below takes at least one packet and `next` moves on.
      if (packets[next].size() >= kStreamChunk) {
        data = packets[next];
        last = next + 1;
      } else {
        buffer.clear();
        // With packets of 100 KiB, two are joined and the third waits, as 300 KiB would exceed the
        // 256 KiB chunk.
        while (last < packets.size() && buffer.size() + packets[last].size() <= kStreamChunk) {
          buffer += packets[last];
          ++last;
        }
        data = buffer;
      }
      size_t written = 0;
      r = conn->WriteAll(data, deadline, stopped, &written, &calls);
      if (r) {
        next = last;
      } else {
        // What went whole is written; the packet cut by the failure goes again in full.
        size_t end = 0;
        // With three packets of 100 bytes and 250 written, two count as sent and the third is sent
        // again from its first byte on the next connection.
        while (next < last && end + packets[next].size() <= written) {
          end += packets[next].size();
          ++next;
        }
      }
    }
    {
      std::lock_guard l(done_mu_);
      write_calls_ += calls;
      written_packets_ += next - before;
    }
    if (next > before) {
      if (observer != nullptr) {
        uint64_t bytes = 0;
        for (size_t i = before; i < next; ++i) bytes += packets[i].size();
        // The last argument counts attempts: one per packet plus the earlier failures of the
        // first. Five packets delivered after two failures give 7.
        observer->Delivered(next - before, bytes, (next - before) + head_failures);
      }
      head_failures = 0;
    }
    if (r) continue;
    // A write interrupted by the stop is not a failed attempt; the rest is reported as left.
    if (stopChan.IsClosed()) return packets.size() - next;
    if (refused) {
      // No new connection makes this datagram fit: it is given up, and the rest go on.
      if (observer != nullptr) {
        observer->AttemptFailed();
        observer->Refused(packets[next].size(), head_failures + 1);
      }
      head_failures = 0;
      lf.WithError(r.error()).Warn("Sending log line failed");
      Offer(r.error());
      ++next;
      continue;
    }
    // Charged to the packet now at `next`; if some packets went out in this write, the count was
    // reset above and starts at 1.
    ++head_failures;
    if (observer != nullptr) observer->AttemptFailed();
    lf.WithError(r.error()).Warn("Failed to send log line");
    // A failed stream write may have ended in mid-packet, so the connection can't be continued.
    // Closing it makes Failed() true, and the next turn dials.
    conn->Close();
    Offer(r.error());
    if (draining_.IsClosed() || !Pause(bg)) return packets.size() - next;
  }
  return 0;
}

// The flag doesn't gate sending: the thread has been running since NewLogger.
void Logger::Start() {
  mu_.Lock();
  started_ = true;
  mu_.Unlock();
}

// The first call does the work; a later or concurrent one returns without waiting for it. Errors
// met while draining are logged but no longer offered, as errorsCh is closed first.
Result<void> Logger::Close() {
  const pkg::log::Entry lf = log_f_.With("function", "Close");
  lf.Debug("Stopping rsyslog logger...");
  mu_.Lock();
  const bool first = !closed_;
  closed_ = true;
  started_ = false;
  if (first) errorsCh.Close();
  mu_.Unlock();
  if (first) {
    // What is queued goes out while the connection holds, for a while; then every wait ends.
    draining_.Close();
    queue_.Close();
    // Gives the sender up to drain_timeout to finish. stopChan must close only after this wait,
    // since WriteBatch drops what is left as soon as it sees it closed.
    if (sender_.joinable()) {
      std::unique_lock l(done_mu_);
      done_cv_.wait_for(l, params_.drain_timeout, [&] { return sender_ended_; });
    }
    stopChan.Close();
    if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
    Replace(nullptr);
    uint64_t dropped = 0;
    {
      // Datagrams refused for their size are not in this figure, because WriteBatch counts them as
      // dealt with.
      std::lock_guard l(done_mu_);
      if (first_dropped_ != std::numeric_limits<uint64_t>::max()) dropped = done_ - first_dropped_;
    }
    if (dropped > 0) {
      lf.With("lines", static_cast<int64_t>(dropped))
          .Warn("Log lines dropped: the sender stopped before they were written");
    }
  }
  lf.Debug("Rsyslog logger has been stopped");
  return {};
}

}  // namespace zelk::plugins::logs::syslogsender
