/*
 * Puts request handlers on HTTP listeners that are already open, and turns a bounded wait for the
 * statistics controller into an HTTP status. Both servers filter by path and share one answer for
 * unknown pages. A statistics request travels from the listener through the path check to
 * statsHandler, which waits for a document and writes it as JSON. Destroying the listener ends a
 * server.
 */
#include "zelk-plugin-lib/v2/runner/servers.h"

#include <string>
#include <utility>

#include "pkg/chrono/clock.h"
#include "pkg/httpserver/pprof.h"
#include "pkg/sync/select.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/statistics.h"

namespace zelk::plugin_lib::v2::runner {
namespace {

using pkg::httpserver::HttpRequest;
using pkg::httpserver::HttpResponse;
namespace stats = internal::plugins::common::stats;

pkg::log::Entry Logger(const pkg::sync::Context& ctx) {
  return internal::plugins::common::WithCtx(ctx)
      .With("layer", "lib")
      .With("module", "plugin-runner");
}

HttpResponse NotFound() {
  return HttpResponse{.status = 404, .headers = {}, .body = "404 page not found\n"};
}

}  // namespace

void startPprofServer(const pkg::sync::Context& ctx, pkg::httpserver::HttpServer& listener) {
  Logger(ctx).Infof("Running profiling server on address {}", listener.Address());
  listener.Serve([](const HttpRequest& r, std::stop_token stop) {
    if (pkg::httpserver::IsProfilingPath(r.path)) {
      // The stop token is passed on so that a page which takes a while can notice that the server
      // is stopping.
      return pkg::httpserver::ProfilingPages(r, std::move(stop));
    }
    return NotFound();
  });
}

void startStatsServer(const pkg::sync::Context& ctx, pkg::httpserver::HttpServer& listener,
                      std::shared_ptr<stats::Controller> controller,
                      std::chrono::nanoseconds timeout) {
  Logger(ctx).Infof("Running stats server on address {}", listener.Address());
  // The handler outlives this call, so it holds its own copy of the context and a shared reference
  // that keeps the controller alive.
  listener.Serve([ctx, controller, timeout](const HttpRequest& r, std::stop_token) {
    if (r.path != "/stats") return NotFound();
    return statsHandler(ctx, r, *controller, timeout);
  });
}

HttpResponse statsHandler(const pkg::sync::Context& ctx, const HttpRequest& request,
                          stats::Controller& controller, std::chrono::nanoseconds timeout) {
  pkg::log::Entry lg = Logger(ctx);
  lg.With("URI", request.target).Trace("Handling statistics request");
  std::optional<std::shared_ptr<const stats::Statistics>> doc;
  // The result is 0 when the receive came first and another number when the time ran out. A
  // receive can also succeed without a document, so the optional and the pointer inside it are
  // checked too.
  const int got = pkg::sync::Select().Recv(controller.RequestStat(), &doc).After(timeout).Run();
  if (got != 0 || !doc || !*doc) {
    // A controller that has ended gives no document either.
    if (got != 0) {
      lg.With("timeout", timeout).Warn("timeout occurred when serving statistics request");
    }
    return HttpResponse{.status = 408, .headers = {}, .body = ""};
  }
  auto text =
      stats::MarshalStatistics(**doc, pkg::chrono::SystemClock().Now(),
                               pkg::json::WriterOptions{.escape_html = true, .indent = "    "});
  if (!text) {
    lg.With("stats", "Statistics document")
        .WithError(text.error())
        .Error("error when marshaling statistics struct");
    return HttpResponse{.status = 500, .headers = {}, .body = ""};
  }
  return HttpResponse{.status = 200, .headers = {}, .body = std::move(*text)};
}

void stopServer(const pkg::sync::Context& ctx,
                std::unique_ptr<pkg::httpserver::HttpServer> listener, std::string_view message) {
  // A server that was not started is passed as null, and then nothing is logged.
  if (!listener) return;
  // Closing waits for running requests, so the message below is written after the last answer. The
  // error text in that entry is fixed and does not come from the close.
  listener.reset();
  Logger(ctx).With("error", "use of closed network connection").Warn(message);
}

}  // namespace zelk::plugin_lib::v2::runner
