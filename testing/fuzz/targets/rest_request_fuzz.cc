// The REST server's request handling, driven in memory: the input is what a client sends on one
// connection (one request or several in a row). The server's connection code parses it, the
// middleware checks the password and the origin, the router picks a route among the API's route
// patterns, and a handler reads the path parameters, the query and the body (as JSON) and answers
// through the API v2 writer; watch routes answer in flushed chunks. The connection never waits:
// reads hand out the input in pieces and end with it. Every answer is an HTTP status line, and no
// request makes the server recover from a fault.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgmt/rest/api/api.h"
#include "mgmt/rest/api/http.h"
#include "mgmt/rest/server/http_conn.h"
#include "mgmt/rest/server/middleware.h"
#include "mgmt/rest/server/router.h"
#include "mgmt/rest/server/v2/write.h"
#include "pkg/json/json.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/memory_conn.h"

namespace api = zelk::mgmt::rest::api;
namespace server = zelk::mgmt::rest::server;

namespace {

// The password of the seeds' "Authorization: Basic dXNlcjpzZWNyZXQ=" (user:secret).
constexpr std::string_view kPassword = "secret";

// What a handler saw, answered as a v2 error body: every text goes through the JSON writer.
void Answer(api::ResponseWriter& w, api::Request& r, const api::Params& ps, bool streams) {
  zelk::mgmt::rest::server::v2::Error echo;
  for (const auto& [k, v] : ps.All()) echo.Fields["param:" + k] = v;
  const api::Values query = r.Query();
  for (const auto& [k, v] : query.Entries()) echo.Fields["query:" + k] = v;
  if (auto basic = r.BasicAuth()) echo.Fields["user"] = basic->first;
  echo.Fields["host"] = std::string(r.Host());
  auto body = r.ReadAllBody();
  if (!body) {
    echo.ErrorMessage = body.error().Text();
    zelk::mgmt::rest::server::v2::Write(body.error().Is(api::BodyTooLarge()) ? 413 : 400, echo, w);
    return;
  }
  if (!body->empty()) {
    auto doc = zelk::pkg::json::Parse(*body);
    echo.ErrorMessage = doc ? doc->dump() : doc.error().Text();
  }
  if (streams) {
    w.LiftWriteLimit();
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (int i = 0; i < 2; ++i) {
      (void)w.Write("data: {}\n\n");
      (void)w.Flush();
    }
    return;
  }
  zelk::mgmt::rest::server::v2::Write(r.Method() == "POST" ? 201 : 200, echo, w);
}

std::shared_ptr<const server::Router> Routes() {
  auto router = std::make_shared<server::Router>();
  struct Pattern {
    const char* method;
    const char* path;
    int64_t max_body;
  };
  static constexpr Pattern kPatterns[] = {
      {"GET", "/v1/plugins", 0},
      {"GET", "/v1/plugins/:type", 0},
      {"GET", "/v1/plugins/:type/:name", 0},
      {"GET", "/v1/plugins/:type/:name/:version", 0},
      {"POST", "/v1/plugins", 64},
      {"DELETE", "/v1/plugins/:type/:name/:version", 0},
      {"GET", "/v1/plugins/:type/:name/:version/config", 0},
      {"PUT", "/v1/plugins/:type/:name/:version/config", 0},
      {"DELETE", "/v1/plugins/:type/:name/:version/config", 0},
      {"GET", "/v1/metrics", 0},
      {"GET", "/v1/metrics/*namespace", 0},
      {"POST", "/v1/tasks", 0},
      {"GET", "/v1/tasks", 0},
      {"GET", "/v1/tasks/:id", 0},
      {"GET", "/v1/tasks/:id/watch", 0},
      {"PUT", "/v1/tasks/:id/start", 0},
      {"PUT", "/v1/tasks/:id/stop", 0},
      {"PUT", "/v1/tasks/:id/enable", 0},
      {"DELETE", "/v1/tasks/:id", 0},
      {"GET", "/v2/plugins", 0},
      {"GET", "/v2/plugins/:type/:name/:version", 0},
      {"POST", "/v2/plugins", -1},
      {"DELETE", "/v2/plugins/:type/:name/:version", 0},
      {"GET", "/v2/plugins/:type/:name/:version/config", 0},
      {"PUT", "/v2/plugins/:type/:name/:version/config", 0},
      {"DELETE", "/v2/plugins/:type/:name/:version/config", 0},
      {"GET", "/v2/metrics", 0},
      {"POST", "/v2/tasks", 0},
      {"GET", "/v2/tasks", 0},
      {"GET", "/v2/tasks/:id", 0},
      {"GET", "/v2/tasks/:id/watch", 0},
      {"PUT", "/v2/tasks/:id", 0},
      {"DELETE", "/v2/tasks/:id", 0},
      {"GET", "/v3/plugins", 0},
      {"POST", "/v3/plugins", 128},
      {"DELETE", "/v3/plugins/:type/:name/:version", 0},
      {"GET", "/v3/plugins/:type/:name/:version/config", 0},
      {"GET", "/v3/metrics", 0},
      {"POST", "/v3/tasks", 0},
      {"GET", "/v3/tasks", 0},
      {"GET", "/v3/tasks/:id", 0},
      {"GET", "/v3/tasks/:id/watch", 0},
      {"PUT", "/v3/tasks/:id", 0},
      {"DELETE", "/v3/tasks/:id", 0},
  };
  for (const auto& p : kPatterns) {
    const bool streams = std::string_view(p.path).ends_with("/watch");
    auto added =
        router->Add({.Method = p.method,
                     .Path = p.path,
                     .Handle = [streams](api::ResponseWriter& w, api::Request& r,
                                         const api::Params& ps) { Answer(w, r, ps, streams); },
                     .MaxBodyBytes = p.max_body});
    ZELK_FUZZ_CHECK(added.has_value(), "every route pattern is taken");
  }
  return router;
}

const server::Chain& TheChain() {
  static const auto chain = [] {
    const zelk::pkg::log::Entry lg(zelk::pkg::log::Default());
    auto origins = server::getAllowedOrigins("http://a.example, https://b.example:8443", lg);
    ZELK_FUZZ_CHECK(origins.has_value(), "the origins read");
    return std::make_shared<server::Chain>(
        server::ChainConfig{
            .auth = true, .password = std::string(kPassword), .origins = std::move(*origins)},
        Routes(), lg);
  }();
  return *chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  auto& chain = const_cast<server::Chain&>(TheChain());

  std::string out;
  const server::ServeSettings settings{
      .read_limit = std::chrono::seconds(60),
      .write_limit = std::chrono::seconds(60),
      .idle_limit = std::chrono::nanoseconds(0),
      .handle = [&chain](server::Response& w, server::ServerRequest& r) { chain.Serve(w, r); },
  };
  server::ServeConn(std::make_unique<zelk::testing::fuzz::MemoryConn>(text, 1 + size % 61, out),
                    settings);
  ZELK_FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1."), "every answer has a status line");
  ZELK_FUZZ_CHECK(out.find("\r\n\r\nPANIC: ") == std::string::npos,
                  "no request makes the server recover from a fault");
  return 0;
}
