// A bound TCP listener that the runner opens before anything is served, so that the address in
// the handshake line is reachable as soon as the line is read; the plugin server accepts on it
// later.
//
//   auto l = Listener::Listen("127.0.0.1", 0);          // port 0: the system chooses
//   if (!l) return Fail("can't create tcp connection for GRPC server (...)");
//   ListenerAddr a = (*l)->Addr();                      // {"127.0.0.1", 40123, ""}
//   auto fd = (*l)->Accept();                           // waits; Close() from any thread ends it
//
// Descriptors are opened close-on-exec; accepted ones are also non-blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/errors/errors.h"

namespace zelk::plugin_lib::v2::internal::service {

// The bound address: the IP in its usual text form, the port and, for a link-local IPv6 address,
// the zone (interface name).
struct ListenerAddr {
  std::string IP;
  int Port = 0;
  std::string Zone;
};

class Listener {
 public:
  // Listens on `ip`:`port` (an IP address, not a name). Errors read "listen tcp <ip>:<port>:
  // <reason>".
  static Result<std::unique_ptr<Listener>> Listen(const std::string& ip, int64_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ListenerAddr Addr() const { return addr_; }
  // The listening descriptor (owned by the listener).
  int fd() const { return fd_; }
  // The next connection's descriptor. After Close (also one made while waiting): the error
  // "use of closed network connection".
  Result<int> Accept();
  // Stops listening and ends a waiting Accept; a second call does nothing.
  void Close();
  bool IsClosed() const;

 private:
  Listener(int fd, int wake_fd, ListenerAddr addr);

  const int fd_;
  const int wake_fd_;
  const ListenerAddr addr_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

}  // namespace zelk::plugin_lib::v2::internal::service
