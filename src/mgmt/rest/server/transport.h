// The REST server's transport: listeners on a Unix socket or TCP, accepted connections (plain or
// with one TLS layer) whose every read and write waits at most until a deadline, and the watcher
// that tells when clients hang up.
//
//   auto l = Listener::Listen("unix", "/run/x.sock");      // stale socket file replaced, 0660
//   while (auto a = (*l)->Accept()) {                       // until Close
//     auto conn = NewPlainConn(a->fd, a->remote);
//     conn->Read(buf, n, Clock::now() + 5s);                // "i/o timeout" past the deadline
//   }
//
// Descriptors are opened close-on-exec; every read and write that waits does so in a poll with a
// deadline, except a plain connection's wait for its next request (Conn::ReadNext), one blocking
// read with a receive time-out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "pkg/errors/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zelk::mgmt::rest::server {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The error of a read or write past its deadline: "i/o timeout".
const Error& ErrTimeout();

class Conn {
 public:
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to `n` bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n, Deadline deadline) = 0;
  // Writes some of `data`; at least one byte unless it fails.
  virtual Result<size_t> Write(std::string_view data, Deadline deadline) = 0;
  // The TLS handshake; nothing to do on a plain connection.
  virtual Result<void> Handshake(Deadline) { return {}; }
  // Bytes already read from the socket but not yet handed out (TLS records).
  virtual bool Buffered() const { return false; }

  Result<void> WriteAll(std::string_view data, Deadline deadline);
  // Writes `first` and then `second` as WriteAll would write them joined; a plain connection
  // hands both to one system call.
  virtual Result<void> WriteBoth(std::string_view first, std::string_view second,
                                 Deadline deadline);
  // Waits until the connection has bytes to read (true), or until `wake_fd` is readable or the
  // deadline passes (false).
  bool WaitReadable(Deadline deadline, int wake_fd);
  // Waits up to `wait` for the peer's next bytes and reads up to `n` of them (a record that has
  // begun arriving gets `read_limit` more); 0 at the end of the stream, ErrTimeout() when the
  // wait passed or `wake_fd` became readable. A plain connection blocks in one read with `wait`
  // as the socket's receive time-out and never looks at `wake_fd`: whoever would wake it shuts
  // the socket down instead (IdleConnections::ShutAll).
  virtual Result<size_t> ReadNext(char* buf, size_t n, Clock::duration wait,
                                  Clock::duration read_limit, int wake_fd);

  int fd() const { return fd_; }
  const std::string& remote() const { return remote_; }
  virtual bool IsTLS() const { return false; }

 protected:
  Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  // Waits for `events` on the socket until the deadline; false when it passed.
  bool WaitFor(short events, Deadline deadline) const;

 private:
  int fd_;
  std::string remote_;
};

// Takes ownership of the accepted descriptor.
std::unique_ptr<Conn> NewPlainConn(int fd, std::string remote);
// A TLS server connection over `fd` with the settings of `ctx` (which must outlive it).
std::unique_ptr<Conn> NewTLSConn(int fd, std::string remote, SSL_CTX* ctx);

// The descriptor a listener keeps in reserve for the moment the process runs out of them: its
// slot takes the connection that waits, so that the server can still answer.
class DescriptorReserve {
 public:
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Frees the reserved slot; false when none is held.
  bool Release();
  // Takes a slot again when none is held (nothing when the process has none free).
  void Refill();
  bool Held() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
};

struct Accepted {
  int fd = -1;
  std::string remote;
  // The connection took the reserved descriptor's slot: refill the reserve once it is closed.
  bool on_reserve = false;
};

// Connections waiting for a request (the first one, or the next on a kept-alive connection):
// the first ones given up when the process runs out of descriptors. Each connection is listed
// once, from its start to its close; marking it waiting or busy between requests takes no lock.
class IdleConnections {
 public:
  class Entry {
   public:
    // The connection waits for a request from now on; `next` marks a kept-alive connection
    // waiting for its next one. False once the server stops (ShutAll): a `next` wait must then
    // not begin.
    bool Begin(bool next);
    // The connection is busy with a request.
    void End() { state_.store(kBusy, std::memory_order_relaxed); }

   private:
    friend class IdleConnections;
    static constexpr int64_t kBusy = -1;
    // Shut down by the server; its thread sees the end of the stream.
    static constexpr int64_t kShut = -2;
    // kBusy, kShut, or the start of the wait in steady-clock ticks times two, plus one for a
    // `next` wait.
    std::atomic<int64_t> state_{kBusy};
    int fd_ = -1;
    IdleConnections* set_ = nullptr;
    std::list<Entry>::iterator self_;
  };

  // Lists the connection on `fd`, busy; the descriptor stays open at least until Remove.
  Entry* Add(int fd);
  void Remove(Entry* entry);
  // Shuts down every connection waiting longer than `min_wait` (its thread then sees the end of
  // the stream and closes it); returns how many.
  size_t ShedOlderThan(Clock::duration min_wait);
  // Shuts down every kept-alive connection waiting for its next request now, however short its
  // wait, and makes every later such wait fail to begin: the server stops.
  void ShutAll();

 private:
  // Shuts `e` down when `pass` accepts its waiting state; true when it did.
  template <class Pass>
  bool ShutIf(Entry& e, Pass pass);

  std::mutex mu_;
  std::list<Entry> entries_;
  std::atomic<bool> shut_{false};
};

// Fails when a running process answers on the Unix socket at `path` ("listen unix <path>: socket
// in use by a running process (pid <n>)"), or when that cannot be told (a socket that refuses
// this process for lack of permission). A missing file, a file that is no socket and a socket
// nobody listens on any more (left by a process that ended) are free.
Result<void> CheckSocketFree(std::string_view path);

class Listener {
 public:
  // "unix": fails as CheckSocketFree when a running process answers on `address`; otherwise the
  // file there is deleted first (a missing one is fine), the socket listens and the file gets
  // mode 0660; the folder must exist. "tcp": `address` is host:port (an empty
  // host listens on every interface); accepted connections get TCP keep-alive every 3 minutes.
  // Any other network fails ("npipe": "listen npipe <address>: unknown network npipe"). Errors
  // read "listen unix <path>: bind: <reason>", "listen tcp <addr>: bind: <reason>".
  static Result<std::unique_ptr<Listener>> Listen(std::string_view network,
                                                  std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; fails with ErrListenerClosed() once Close was called. When the
  // process runs out of descriptors, `on_exhausted` (OnExhausted) is called first; the waiting
  // connection then takes the reserved descriptor's slot, or, with none held, the failure is
  // waited out with a pause growing from 5 ms to 1 s. These failures are logged at most once a
  // second, with the count of those not logged.
  Result<Accepted> Accept();
  // Called on the accepting thread whenever accept fails for lack of descriptors (the server
  // gives up idle connections there). Set before the first Accept.
  void OnExhausted(std::function<void()> on_exhausted) { on_exhausted_ = std::move(on_exhausted); }
  // The reserve that Accept draws on (none when null); it must outlive the listener and the
  // connections that took its slot. Set before the first Accept.
  void UseReserve(DescriptorReserve* reserve) { reserve_ = reserve; }
  // Stops Accept (from any thread); removes the socket file of a Unix listener while it is still
  // the one this listener made.
  void Close();

  const std::string& Network() const { return network_; }
  // The bound address ("127.0.0.1:21413", "[::]:8080", or the socket path).
  const std::string& Addr() const { return addr_; }
  // The bound port of a TCP listener; -1 otherwise.
  int Port() const { return port_; }

 private:
  Listener() = default;
  // Logs a failure for lack of descriptors unless one was logged less than a second ago.
  void ReportExhausted(int err, std::string_view outcome);
  int fd_ = -1;
  int wake_fd_ = -1;
  std::string network_;
  std::string addr_;
  int port_ = -1;
  // The socket file a Unix listener made.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::mutex mu_;
  bool closed_ = false;
  DescriptorReserve* reserve_ = nullptr;
  std::function<void()> on_exhausted_;
  // Failures for lack of descriptors: when the last was logged and how many were not since.
  Clock::time_point last_report_{};
  uint64_t unreported_ = 0;
};

// "use of closed network connection"
const Error& ErrListenerClosed();

// Tells when clients hang up: one thread waits on every watched connection at once.
class DisconnectWatcher {
 public:
  DisconnectWatcher();
  // Stops and joins the thread.
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Calls `on_gone` once, on the watcher's thread, when the peer of `fd` closes its side or the
  // connection fails; until Unwatch. The descriptor must stay open until then. 0 when watching
  // cannot start (on_gone is then never called).
  uint64_t Watch(int fd, std::function<void()> on_gone);
  void Unwatch(uint64_t id);

 private:
  void Run();

  std::mutex mu_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::pair<int, std::function<void()>>> watched_;
  std::jthread thread_;
};

}  // namespace zelk::mgmt::rest::server
