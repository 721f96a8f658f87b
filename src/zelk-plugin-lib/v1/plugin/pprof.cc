#include "zelk-plugin-lib/v1/plugin/pprof.h"

namespace zelk::plugin_lib::v1::plugin {

Result<std::unique_ptr<ProfilingServer>> ProfilingServer::Start() {
  auto http = HttpServer::Listen("127.0.0.1", "0");
  if (!http) return Unexpected(http.error());
  (*http)->Serve(ProfilingPages);
  return std::unique_ptr<ProfilingServer>(new ProfilingServer(std::move(*http)));
}

std::string ProfilingServer::Port() const { return std::to_string(http_->Port()); }

}  // namespace zelk::plugin_lib::v1::plugin
