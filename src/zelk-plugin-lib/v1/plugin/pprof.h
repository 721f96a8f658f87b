// The profiling pages of a plugin process under "/debug/pprof/" (the shared pages of
// pkg/httpserver), and the profiling server a v1 plugin runs them on.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/pprof.h"
#include "zelk-plugin-lib/v1/plugin/http_server.h"

namespace zelk::plugin_lib::v1::plugin {

using pkg::httpserver::IsProfilingPath;
using pkg::httpserver::ProfilingPages;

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
