// The HTTP server of the plugin's own pages (the stand-alone handshake, the profiling pages) is
// the shared one (pkg/httpserver).
#pragma once

#include "pkg/httpserver/http_server.h"

namespace zelk::plugin_lib::v1::plugin {

using pkg::httpserver::HttpHandler;
using pkg::httpserver::HttpRequest;
using pkg::httpserver::HttpResponse;
using pkg::httpserver::HttpServer;

}  // namespace zelk::plugin_lib::v1::plugin
