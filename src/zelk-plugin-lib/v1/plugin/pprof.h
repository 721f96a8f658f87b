// The profiling pages of a plugin process under "/debug/pprof/": an index, the command line,
// memory, threads (all of them, those blocked, and how many were created), the CPU time used over
// a window, symbol names of addresses, and per-thread CPU time over a window.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/http_server.h"

namespace zelk::plugin_lib::v1::plugin {

// Answers a request for the profiling pages like a small router: GET only (405 otherwise, with
// OPTIONS answered by the router itself), a path that differs from a page's only by a trailing
// slash or that cleans up to one is redirected, anything else is 404.
HttpResponse ProfilingPages(const HttpRequest& request, std::stop_token stop);

// Whether `path` is "/debug/pprof" or below it.
bool IsProfilingPath(std::string_view path);

// The profiling server: the pages on a port of the loopback address that the system chooses.
class ProfilingServer {
 public:
  static Result<std::unique_ptr<ProfilingServer>> Start();
  // The port, in decimal.
  std::string Port() const;

 private:
  explicit ProfilingServer(std::unique_ptr<HttpServer> http) : http_(std::move(http)) {}
  std::unique_ptr<HttpServer> http_;
};

}  // namespace zelk::plugin_lib::v1::plugin
