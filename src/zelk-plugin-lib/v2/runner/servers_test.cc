/*
 * Tests both servers over real loopback connections, with a small hand-written HTTP client, so
 * status lines and bodies are checked as a client sees them. Listeners are opened on port "0",
 * which lets the system pick a free port that the client then asks the server for. A real
 * controller covers the normal answer, and a stub that stays silent covers the time-out. Log
 * entries are captured to check the start, stop and time-out messages.
 */
#include "zelk-plugin-lib/v2/runner/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/controller.h"

namespace zelk::plugin_lib::v2::runner {
namespace {

using namespace std::chrono_literals;
namespace stats = internal::plugins::common::stats;

// One request to 127.0.0.1:`port`; the whole answer.
std::string Get(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each receive to 30 seconds: a server that stays silent makes recv return -1, the loop
  // ends and the test fails on the text instead of hanging.
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A failed connection leaves the result empty, so the caller's check of the status line fails.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // Asking the server to close the connection is what ends the read loop, since recv then
    // returns 0. Without it the loop would wait for the time-out on a connection kept open.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

std::string Body(const std::string& answer) {
  // The blank line that ends the headers is four characters long, hence the 4. An answer without
  // one yields an empty body.
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A controller that never hands out a document.
class StalledController final : public stats::Controller {
 public:
  void Close() override {}
  // Nothing is ever put into this slot, so a receive on it can end only through the time-out.
  stats::ReplySlot RequestStat() override { return slot_; }
  void UpdateExecutionStat(std::string_view, int64_t, bool, internal::TimePoint,
                           internal::TimePoint) override {}
  void UpdateLoadStat(std::string_view, std::string, std::vector<std::string>) override {}
  void UpdateStreamingStat(std::string_view, int64_t, internal::TimePoint,
                           internal::TimePoint) override {}
  void UpdateUnloadStat(std::string_view) override {}

 private:
  stats::ReplySlot slot_{1};
};

TEST(StatsServerTest, TheDocumentOnStatsOnly) {
  auto sink = pkg::log::CaptureForTest();
  Options o;
  o.EnableStats = true;
  auto controller = stats::NewStatsController(pkg::sync::Context(), "cpu", "1.0.0",
                                              internal::PluginType::kCollector, o,
                                              {.clock = nullptr, .args = {}});
  ASSERT_TRUE(controller) << controller.error().Text();
  auto server = pkg::httpserver::HttpServer::Listen("127.0.0.1", "0");
  ASSERT_TRUE(server);
  startStatsServer(pkg::sync::Context(), **server, *controller);
  EXPECT_TRUE(sink->Contains("Running stats server on address " + (*server)->Address()));

  std::string ok = Get((*server)->Port(), "/stats");
  ASSERT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  const std::string body = Body(ok);
  // Pins the indentation at four blanks per level: four before "Plugin info" and eight before
  // "Name".
  EXPECT_TRUE(body.starts_with("{\n    \"Plugin info\": {\n        \"Name\": \"cpu\",\n")) << body;
  // The path must match exactly, so a trailing slash is enough to miss the document.
  EXPECT_TRUE(Get((*server)->Port(), "/stats/").starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(Get((*server)->Port(), "/").starts_with("HTTP/1.1 404 Not Found\r\n"));

  // The listener is given away here, so no request can reach the server any more. That is why the
  // check on the closed controller below calls statsHandler directly. There the 408 comes from the
  // missing document, not from waiting out the five seconds.
  stopServer(pkg::sync::Context(), std::move(*server), "Stats server stopped");
  auto stopped = sink->WithMessage("Stats server stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, pkg::log::Level::kWarning);
  (*controller)->Close();
  // A closed controller gives no document.
  EXPECT_EQ(statsHandler(pkg::sync::Context(),
                         {.method = "GET", .target = "/stats", .path = "/stats", .query = ""},
                         **controller, 5s)
                .status,
            408);
}

TEST(StatsServerTest, AStalledControllerAnswers408) {
  auto sink = pkg::log::CaptureForTest();
  auto server = pkg::httpserver::HttpServer::Listen("127.0.0.1", "0");
  ASSERT_TRUE(server);
  // The short time-out replaces the default of ten seconds, and it has to reappear as "200ms" in
  // the warning's field.
  startStatsServer(pkg::sync::Context(), **server, std::make_shared<StalledController>(), 200ms);
  std::string answer = Get((*server)->Port(), "/stats");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  EXPECT_EQ(Body(answer), "");
  auto warned = sink->WithMessage("timeout occurred when serving statistics request");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(warned[0].fields.at("timeout")), "200ms");
}

TEST(PprofServerTest, ProfilingPagesOnly) {
  auto sink = pkg::log::CaptureForTest();
  auto server = pkg::httpserver::HttpServer::Listen("127.0.0.1", "0");
  ASSERT_TRUE(server);
  startPprofServer(pkg::sync::Context(), **server);
  EXPECT_TRUE(sink->Contains("Running profiling server on address " + (*server)->Address()));
  EXPECT_TRUE(Get((*server)->Port(), "/debug/pprof/").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(Get((*server)->Port(), "/debug/pprof/cmdline").starts_with("HTTP/1.1 200 OK\r\n"));
  // The statistics path is unknown on this listener, because the two servers do not share their
  // pages.
  EXPECT_TRUE(Get((*server)->Port(), "/stats").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::runner
