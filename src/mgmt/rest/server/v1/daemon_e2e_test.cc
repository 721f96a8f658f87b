// REST API v1 and v2 in the built daemon: plugins uploaded through v1, a task made, shown and
// watched through v1 and v2 (the answers' and streams' bytes as they go on the wire), and SIGTERM
// while the stream is open ends the stream and the daemon with status 0.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mgmt/rest/server/v1/response.h"
#include "testing/controlv1/manager_fixtures.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"

namespace zelk::mgmt::rest::server::v1 {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::process::Process;

constexpr std::string_view kBoundary = "zelk-daemon-test";

std::string Upload(const std::string& name, const std::string& bytes) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" +
         bytes + "\r\n--" + std::string(kBoundary) + "--\r\n";
}

TEST(DaemonTest, V1UploadsWatchesAndEndsOnSigterm) {
  ::zelk::testing::support::TempDir dir;
  const std::string sock = dir.path() + "/z.sock";
  // Uploaded plugins are kept in the test's folder, not the system's.
  std::ofstream(dir.File("zelk.yaml"))
      << "control:\n  plugin_upload_path: " << dir.File("uploaded") << "\n";
  auto daemon =
      Process::Spawn({ZELK_TOLZELKD_PATH, "--log-path", "", "--log-level", "info", "--plugin-trust",
                      "0", "--control-listen-port", "0", "--api-addr", "unix://" + sock,
                      "--pid-file", dir.path() + "/z.pid", "--auto-discover", "", "--temp_dir_path",
                      dir.path(), "--config", dir.File("zelk.yaml")},
                     {.env = {"ZELK_CONFIG_PATH", "ZELK_LOG_PATH", "ZELK_ADDR", "ZELK_PORT",
                              "HOLTC_PORT", "ZELK_TASKS_AUTOLOAD_PATH"},
                      .stderr_mode = ::zelk::testing::process::StderrMode::kMerge});
  ASSERT_TRUE(daemon) << daemon.error().Text();
  bool started = false;
  for (std::optional<std::string> line; !started && (line = daemon->ReadLine(60s));) {
    started = line->find("service started") != std::string::npos;
  }
  ASSERT_TRUE(started);

  auto call = [&](const std::string& method, const std::string& path,
                  std::optional<std::string> body = std::nullopt,
                  std::vector<std::string> headers = {}) {
    auto r = ::zelk::testing::resthttp::Fetch({.method = method,
                                               .url = "http://localhost" + path,
                                               .unix_socket = sock,
                                               .headers = std::move(headers),
                                               .body = std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : ::zelk::testing::resthttp::FetchResult{};
  };
  auto envelope = [](const std::string& body) {
    APIResponse r;
    EXPECT_TRUE(r.UnmarshalJSON(body)) << body;
    return r;
  };
  const std::string multipart =
      "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary);
  ::zelk::testing::controlv1::WriteLauncher(
      dir.path(), "mock", ::zelk::testing::plugins::MockCollectorPath(), "ZELK_MOCK_COLLECTOR={}");
  ::zelk::testing::controlv1::WriteLauncher(
      dir.path(), "file", ::zelk::testing::plugins::FilePublisherPath(), "ZELK_FILE_PUBLISHER={}");
  auto mock =
      call("POST", "/v1/plugins",
           Upload("mock", ::zelk::testing::support::ReadAll(dir.File("mock"))), {multipart});
  ASSERT_EQ(mock.status, 201) << mock.body;
  EXPECT_EQ(mock.headers.Get("Deprecated"), "true");
  EXPECT_EQ(envelope(mock.body).Meta.Message, "Plugins loaded: mock(collector v1.0.0)");
  ASSERT_EQ(call("POST", "/v1/plugins",
                 Upload("file", ::zelk::testing::support::ReadAll(dir.File("file"))), {multipart})
                .status,
            201);
  auto listed = call("GET", "/v2/plugins");
  EXPECT_EQ(listed.headers.Get("Version"), "beta");
  EXPECT_NE(listed.body.find("\"name\": \"mock-file\""), std::string::npos) << listed.body;

  auto made = call("POST", "/v1/tasks",
                   R"({"version":1,"schedule":{"type":"simple","interval":"200ms"},)"
                   R"("workflow":{"collect":{"metrics":{"/zelk/mock/foo":{}},)"
                   R"("publish":[{"plugin_name":"mock-file","config":{"file":")" +
                       dir.File("out.json") + R"("}}]}}})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto task = std::dynamic_pointer_cast<AddScheduledTask>(envelope(made.body).Body);
  ASSERT_NE(task, nullptr);

  // The bytes on the wire, read until `enough` holds for them or the daemon closes. A shown
  // task's answer is indented as a whole, its workflow map too: laid out again by another
  // writer, it comes out byte for byte the same.
  auto raw = [&](const std::string& request, const std::function<bool(std::string_view)>& enough) {
    auto got = ::zelk::testing::resthttp::RawExchange(sock, request, enough, 30s);
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    return got ? *got : std::string();
  };
  auto body_of = [](const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  };
  for (const std::string api : {"v1", "v2"}) {
    const std::string body =
        body_of(raw("GET /" + api + "/tasks/" + task->ID +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                    [](std::string_view) { return false; }));
    EXPECT_NE(body.find("  \"workflow\": {\n"), std::string::npos) << api << ": " << body;
    const auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << api << ": " << body;
    // v1 ends without a line feed, v2 with one.
    EXPECT_EQ(body, doc.dump(2) + (api == "v2" ? "\n" : "")) << api;
  }
  // Both event streams announce that their connection stays open.
  for (const std::string api : {"v1", "v2"}) {
    const std::string head = raw(
        "GET /" + api + "/tasks/" + task->ID + "/watch HTTP/1.1\r\nHost: localhost\r\n\r\n",
        [](std::string_view got) { return got.find("Stream opened") != std::string_view::npos; });
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << api << ": " << head;
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos)
        << api << ": " << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << head;
  }

  auto stream = Process::Spawn(
      {"curl", "-sN", "--unix-socket", sock, "http://localhost/v1/tasks/" + task->ID + "/watch"});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->ReadLine(30s), R"(data: {"type":"stream-open","message":"Stream opened"})");
  ASSERT_EQ(call("PUT", "/v1/tasks/" + task->ID + "/start").status, 200);
  bool metrics = false;
  for (std::optional<std::string> line; !metrics && (line = stream->ReadLine(30s));) {
    metrics = line->starts_with(R"(data: {"type":"metric-event")");
  }
  ASSERT_TRUE(metrics);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(stream->Wait(60s), 0) << "the stream ends with the daemon's REST module";
  EXPECT_EQ(daemon->Wait(60s), 0);
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v1
