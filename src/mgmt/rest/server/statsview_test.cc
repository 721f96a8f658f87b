// The live statistics page of the REST server, fetched over a temporary Unix socket, and its
// sample feed read with a WebSocket client.
#include "mgmt/rest/server/statsview.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "mgmt/rest/server/server.h"
#include "pkg/log/log.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::mgmt::rest::server {
namespace {

using namespace std::chrono_literals;
using testing::resthttp::Fetch;
using testing::resthttp::FetchOptions;
using testing::resthttp::FetchResult;
using testing::support::Eventually;
using testing::support::TempDir;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using UnixSocket = net::local::stream_protocol::socket;

// Each test gets its own folder and socket path, so servers of different tests do not meet. Tests
// call StartWith themselves, as they differ in whether the pprof routes are on.
class StatsviewTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }
  void TearDown() override {
    // server_ is null when a test did not get as far as starting one. The feed test has already
    // stopped its server by now, so Stop must accept a second call.
    if (server_) server_->Stop();
    server_.reset();
  }

  void StartWith(bool pprof) {
    Config c = GetDefaultConfig();
    c.Addr = "unix://" + socket_;
    c.Pprof = pprof;
    auto s = Server::New(c, nullptr, Limits{.read = 1s, .write = 1s, .idle = 1s});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    ASSERT_TRUE(server_->Start());
  }

  // The host in the URL only fills the Host header; the connection goes to the Unix socket. A
  // failed fetch is recorded and yields an empty result, so the caller's checks fail instead of
  // dereferencing an error.
  FetchResult Get(const std::string& path) {
    auto r = Fetch(FetchOptions{.url = "http://localhost" + path, .unix_socket = socket_});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : FetchResult{};
  }

  // A WebSocket client connected to the feed; every read gives up after 10 s.
  std::unique_ptr<websocket::stream<UnixSocket>> OpenFeed() {
    // The calls on this stream are blocking, so io_ needs no running loop; it only has to outlive
    // the stream, which it does as a member while tests hold streams as locals.
    auto ws = std::make_unique<websocket::stream<UnixSocket>>(io_);
    ws->next_layer().connect(net::local::stream_protocol::endpoint(socket_));
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Holds the HTTP answer, so that a refused upgrade shows the server's status and text in the
    // failure message.
    websocket::response_type res;
    beast::error_code ec;
    ws->handshake(res, "localhost", std::string(kStatsviewRoot) + "ws", ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << res;
    return ws;
  }

  // Must stay above socket_, whose initializer uses it: members are built in the order of
  // declaration.
  TempDir dir_;
  std::string socket_ = dir_.File("rest.sock");
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<Server> server_;
  net::io_context io_;
};

TEST_F(StatsviewTest, EveryEntryIsServedWithItsContentTypeOnlyWithPprof) {
  // 5 folders and 14 files. The count keeps the loop below from passing on an empty or shortened
  // list, and has to change along with the tables.
  ASSERT_EQ(StatsviewEntries().size(), 19u);
  StartWith(true);
  for (const std::string& entry : StatsviewEntries()) {
    SCOPED_TRACE(entry);
    FetchResult r = Get(std::string(kStatsviewRoot) + entry);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.empty());
    const std::string_view type = r.headers.Get("Content-Type");
    // Folders are answered with HTML, the page for "" and a list of links for the others. What
    // reaches the last branch is SVG: the icon, the pictures and the fonts.
    if (entry.empty() || entry.ends_with("/") || entry.ends_with(".html")) {
      EXPECT_EQ(type, "text/html; charset=utf-8");
    } else if (entry.ends_with(".js")) {
      EXPECT_EQ(type, "text/javascript; charset=utf-8");
    } else if (entry.ends_with(".css")) {
      EXPECT_EQ(type, "text/css; charset=utf-8");
    } else {
      EXPECT_EQ(type, "image/svg+xml");
    }
  }
  // The page loads its own files, and a folder lists what it holds.
  const std::string page = Get(std::string(kStatsviewRoot)).body;
  for (const char* file : {"js/statsview.js", "js/socket.js", "css/statsview.css", "favicon.svg"}) {
    EXPECT_NE(page.find(file), std::string::npos) << file;
  }
  // The links in a list are relative to the folder, so they carry no "js/" prefix, and nothing of
  // a neighbouring folder may show up.
  const std::string js = Get(std::string(kStatsviewRoot) + "js/").body;
  EXPECT_NE(js.find("href=\"statsview.js\""), std::string::npos) << js;
  EXPECT_EQ(js.find("css"), std::string::npos) << js;
  const std::string top = Get(std::string(kStatsviewRoot) + "index.html").body;
  EXPECT_EQ(top, page);

  EXPECT_EQ(Get("/debug/pprof/statsview/nothing.js").status, 404);
  // Without the final slash the page's relative links would resolve one level too high, hence a
  // redirect rather than the page.
  EXPECT_EQ(Get("/debug/pprof/statsview").status, 301);
  // The feed is for WebSocket clients only.
  FetchResult plain = Get("/debug/pprof/statsview/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("WebSocket"), std::string::npos);
  // The second server listens on the same socket path, so the first one has to be gone before it
  // starts.
  server_->Stop();
  server_.reset();

  // With pprof off, even the feed gives the plain 404 instead of the 400 seen above, so its answer
  // does not reveal that such a route exists.
  StartWith(false);
  for (const char* path : {"/debug/pprof/statsview/", "/debug/pprof/statsview/js/statsview.js",
                           "/debug/pprof/statsview/ws"}) {
    FetchResult r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(StatsviewTest, FeedPushesSamplesUntilTheServerStops) {
  StartWith(true);
  auto ws = OpenFeed();
  // Two samples are the fewest that show the spacing checked below, where 900 ms leaves a tenth of
  // the period for timer jitter.
  std::vector<nlohmann::json> samples;
  for (int i = 0; i < 2; ++i) {
    // A new buffer per message, since read appends to what the buffer already holds and two
    // objects in a row would not parse.
    beast::flat_buffer buf;
    ws->read(buf);
    // The page hands the message to JSON.parse as a string, which needs a text frame.
    EXPECT_TRUE(ws->got_text());
    samples.push_back(nlohmann::json::parse(beast::buffers_to_string(buf.data())));
  }
  for (const auto& s : samples) {
    for (const char* key : {"time", "rss_bytes", "vm_bytes", "threads", "open_fds",
                            "cpu_user_seconds", "cpu_system_seconds"}) {
      EXPECT_TRUE(s.contains(key)) << key << " in " << s.dump();
    }
    // StatsviewSample reports 0 for a figure it could not read, so a value above 0 shows that
    // /proc was really read.
    EXPECT_GT(s["rss_bytes"].get<uint64_t>(), 0u);
    EXPECT_GE(s["vm_bytes"].get<uint64_t>(), s["rss_bytes"].get<uint64_t>());
    EXPECT_GT(s["threads"].get<uint64_t>(), 0u);
    EXPECT_GT(s["open_fds"].get<uint64_t>(), 0u);
  }
  // A fixed rate: the second sample comes a period after the first.
  EXPECT_GE(samples[1]["time"].get<int64_t>() - samples[0]["time"].get<int64_t>(), 900);

  // Stop does not wait for the feed, and the feed ends with a close frame.
  server_->Stop();
  // Samples sent before the stop may still be waiting, so the loop reads past them until an error
  // comes. `closed` means that a close frame was received; a connection that was merely cut would
  // give another error.
  beast::flat_buffer buf;
  beast::error_code ec;
  while (!ec) ws->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws->reason().code, websocket::close_code::going_away);
  // The server may drop its count a little after the client sees the close, hence the polling.
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }, 10s));
}

TEST_F(StatsviewTest, FeedEndsWhenTheClientLeaves) {
  StartWith(true);
  auto ws = OpenFeed();
  beast::flat_buffer buf;
  ws->read(buf);
  // This test makes no plain requests, so the one open connection is the feed.
  EXPECT_EQ(server_->OpenConnections(), 1u);
  ws->close(websocket::close_code::normal);
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }, 10s));

  // A client that just drops the connection ends its feed too.
  auto dropped = OpenFeed();
  // Waiting for a sample makes sure that the feed is running before the socket is cut. What the
  // reused buffer holds does not matter here.
  dropped->read(buf);
  // Closes the socket below the WebSocket layer, so no close frame is sent and the server has to
  // notice the loss by itself.
  dropped->next_layer().close();
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }, 10s));
}

TEST(StatsviewSampleTest, IsOneJsonObjectOfTheProcess) {
  const nlohmann::json s = nlohmann::json::parse(StatsviewSample());
  ASSERT_TRUE(s.is_object());
  // Exactly the seven documented fields, so that an added one has to be entered here as well.
  EXPECT_EQ(s.size(), 7u);
  EXPECT_GT(s["threads"].get<uint64_t>(), 0u);
  // A process that has just started may have used no measurable CPU time, so 0 is allowed.
  EXPECT_GE(s["cpu_user_seconds"].get<double>(), 0.0);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A minute of tolerance is wide, yet it still catches a wrong unit: a time in seconds would be
  // off by a factor of 1000.
  EXPECT_LE(std::abs(s["time"].get<int64_t>() - now), 60'000);
}

}  // namespace
}  // namespace zelk::mgmt::rest::server
