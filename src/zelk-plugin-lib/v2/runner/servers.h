// The two optional HTTP servers of a v2 plugin, on listeners the runner opened: the profiling
// pages under "/debug/pprof/" and the statistics document under "/stats".
//
//   startPprofServer(ctx, *res.pprofListener);              // returns at once
//   startStatsServer(ctx, *res.statsListener, stats);        // returns at once
//   ...
//   stopServer(ctx, std::move(res.statsListener), "Stats server stopped");
//
// "/stats" (that path only, any method) answers 200 with the document as JSON indented by four
// blanks, 408 when the statistics controller gives no document within the time-out (10 s), 500
// when it cannot be written; every other path is not found.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "pkg/httpserver/http_server.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/controller.h"

namespace zelk::plugin_lib::v2::runner {

inline constexpr std::chrono::nanoseconds kStatsRequestTimeout = std::chrono::seconds(10);

// Logs "Running profiling server on address <address>" and serves the profiling pages.
void startPprofServer(const pkg::sync::Context& ctx, pkg::httpserver::HttpServer& listener);

// Logs "Running stats server on address <address>" and serves "/stats".
void startStatsServer(const pkg::sync::Context& ctx, pkg::httpserver::HttpServer& listener,
                      std::shared_ptr<internal::plugins::common::stats::Controller> controller,
                      std::chrono::nanoseconds timeout = kStatsRequestTimeout);

// Answers one statistics request.
pkg::httpserver::HttpResponse statsHandler(const pkg::sync::Context& ctx,
                                           const pkg::httpserver::HttpRequest& request,
                                           internal::plugins::common::stats::Controller& controller,
                                           std::chrono::nanoseconds timeout = kStatsRequestTimeout);

// Closes a server's listener at the end of the run (waiting for its running requests) and logs
// `message` ("Pprof server stopped", "Stats server stopped") at warning level.
void stopServer(const pkg::sync::Context& ctx,
                std::unique_ptr<pkg::httpserver::HttpServer> listener, std::string_view message);

}  // namespace zelk::plugin_lib::v2::runner
