// A small HTTP/1.1 server for a plugin's own pages (the stand-alone handshake, the profiling
// pages, the statistics document). One thread does the I/O; each request's handler runs on a
// thread of its own, so a page that measures over a time window holds up nothing else.
//
//   auto server = HttpServer::Listen("127.0.0.1", "0");   // bound and listening
//   if (!server) return Unexpected(server.error());
//   (*server)->Serve([](const HttpRequest& r, std::stop_token) { return HttpResponse{...}; });
//   announce((*server)->Address());
//   server->reset();                                      // stops; running handlers are joined
//
// Requests are bounded: headers to 16 KiB, bodies to 64 KiB, every wait on a peer to 30 s, and at
// most 16 handlers run at once (more are answered 503).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::httpserver {

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // "/debug/pprof/symbol?0x4a"
  std::string path;    // "/debug/pprof/symbol"
  std::string query;   // "0x4a"
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Computes the answer; `stop` is asked when the server stops.
using HttpHandler = std::function<HttpResponse(const HttpRequest&, std::stop_token stop)>;

class HttpServer {
 public:
  // Binds "<host>:<port>" ("0": a free port). Errors read "listen tcp <host>:<port>: <reason>".
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& host,
                                                    const std::string& port);
  // Stops serving and waits for the running handlers.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving with `handler`; once.
  void Serve(HttpHandler handler);
  // The bound address ("127.0.0.1:8182", "[::1]:8182"), its IP text ("::1") and port.
  std::string Address() const;
  std::string Host() const;
  uint16_t Port() const;

  // The server's state; defined in the .cc file only.
  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::pkg::httpserver
