// Serving HTTP/1.1 on one accepted connection, request after request, on the calling thread:
// the only part of the REST server that includes the HTTP library.
//
// Limits: a request (header and body) must arrive within the read limit from its first byte
// (from the accept, for the first request, TLS handshake included); its answer must be written
// within the write limit from the end of its header unless the handler lifts it; a keep-alive
// connection waiting longer than the idle limit for its next request is closed, and so is one
// waiting when the server stops. While it waits for a request (its first one too) the
// connection is listed in `idle`, so that the server can give it up when it runs out of
// descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "mgmt/rest/server/middleware.h"
#include "mgmt/rest/server/response.h"
#include "mgmt/rest/server/transport.h"

namespace zelk::mgmt::rest::server {

struct ServeSettings {
  std::chrono::nanoseconds read_limit{std::chrono::seconds(5)};
  std::chrono::nanoseconds write_limit{std::chrono::seconds(10)};
  std::chrono::nanoseconds idle_limit{std::chrono::seconds(30)};
  // Readable once the server stops; `stopping` is set at the same time.
  int wake_fd = -1;
  const std::atomic<bool>* stopping = nullptr;
  DisconnectWatcher* watcher = nullptr;
  // Where the connection is listed while it waits for a request; none when null.
  IdleConnections* idle = nullptr;
  // Null for plain connections.
  SSL_CTX* tls = nullptr;
  std::function<void(Response&, ServerRequest&)> handle;
};

// Serves `conn` until it closes, fails, idles out or the server stops between two requests.
void ServeConn(std::unique_ptr<Conn> conn, const ServeSettings& settings);

}  // namespace zelk::mgmt::rest::server
