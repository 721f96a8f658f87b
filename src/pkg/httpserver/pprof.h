// The profiling pages of a process under "/debug/pprof/": an index, the command line, memory,
// threads (all of them, those blocked, and how many were created), the CPU time used over a
// window, symbol names of addresses, and per-thread CPU time over a window.
//
//   server->Serve([](const HttpRequest& r, std::stop_token stop) {
//     if (IsProfilingPath(r.path)) return ProfilingPages(r, std::move(stop));
//     return HttpResponse{.status = 404, .headers = {}, .body = "404 page not found\n"};
//   });
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "pkg/httpserver/http_server.h"

namespace zelk::pkg::httpserver {

// Answers a request for the profiling pages like a small router: GET only (405 otherwise, with
// OPTIONS answered by the router itself), a path that differs from a page's only by a trailing
// slash or that cleans up to one is redirected, anything else is 404.
HttpResponse ProfilingPages(const HttpRequest& request, std::stop_token stop);

// What the heap page shows of the allocator the program runs on, in bytes.
struct HeapFigures {
  size_t arena = 0;   // bytes the allocator holds in use or free for reuse
  size_t in_use = 0;  // bytes of live allocations
  size_t free = 0;    // arena bytes not in use
  size_t mmap = 0;    // bytes mapped apart from the arena
};

// The figures of jemalloc when the program runs on it (the build's ZELK_MALLOC), else of the C
// library's allocator (tests and sanitizer builds).
HeapFigures ReadHeapFigures();

// Whether `path` is "/debug/pprof" or below it.
bool IsProfilingPath(std::string_view path);

}  // namespace zelk::pkg::httpserver
