// The profiling pages of a process under "/debug/pprof/": an index, the command line, memory,
// threads (all of them, those blocked, and how many were created), the CPU time used over a
// window, symbol names of addresses, and per-thread CPU time over a window.
//
//   server->Serve([](const HttpRequest& r, std::stop_token stop) {
//     if (IsProfilingPath(r.path)) return ProfilingPages(r, std::move(stop));
//     return HttpResponse{.status = 404, .headers = {}, .body = "404 page not found\n"};
//   });
#pragma once

#include <stop_token>
#include <string_view>

#include "pkg/httpserver/http_server.h"

namespace zelk::pkg::httpserver {

// Answers a request for the profiling pages like a small router: GET only (405 otherwise, with
// OPTIONS answered by the router itself), a path that differs from a page's only by a trailing
// slash or that cleans up to one is redirected, anything else is 404.
HttpResponse ProfilingPages(const HttpRequest& request, std::stop_token stop);

// Whether `path` is "/debug/pprof" or below it.
bool IsProfilingPath(std::string_view path);

}  // namespace zelk::pkg::httpserver
