#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/config/config.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::haproxy::config {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;
using namespace std::chrono_literals;

std::shared_ptr<pkg::log::MemorySink> CaptureLog() {
  auto sink = std::make_shared<pkg::log::MemorySink>();
  pkg::log::Default()->SetSink(sink);
  pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
  return sink;
}

client::Config One(const std::string& endpoint_json) {
  auto eps = Parse(R"({"endpoints": [)" + endpoint_json + "]}");
  EXPECT_TRUE(eps) << endpoint_json << ": " << eps.error().Text();
  if (!eps || eps->size() != 1) return {};
  return eps->front();
}

std::string Fetched(const client::Config& ep) {
  auto stream = ep.Factory->Create(ep)->Fetch();
  if (!stream) return "error: " + stream.error().Text();
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof(buf));
    if (!n) return "error: " + n.error().Text();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (*stream)->Close();
  return out;
}

TEST(ParseTest, SchemesTimeoutsAndDecoding) {
  auto sink = CaptureLog();
  auto none = Parse(R"({})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const client::Config caps = One(R"({"URL": "HTTP://h/stats;csv", "Timeout": 2000000000})");
  EXPECT_EQ(caps.Endpoint.scheme, "http");
  EXPECT_EQ(caps.timeout(), 2s);
  ASSERT_NE(caps.Factory, nullptr);

  const client::Config dflt = One(R"({"url": "unix:///var/run/haproxy.sock"})");
  EXPECT_EQ(dflt.timeout(), 5s);
  const auto fallback = sink->WithMessage("Invalid timeout, falling back to using default value");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(fallback[0].fields.at("timeout")), "0s");
  EXPECT_EQ(pkg::value::Sprint(fallback[0].fields.at("default-timeout")), "5s");

  struct Refusal {
    std::string config, error;
  };
  for (const Refusal& r : {
           Refusal{R"({"endpoints": [{"url": "ftp://admin:pw@h/x"}]})",
                   "unsupported endpoint scheme: 'ftp'"},
           Refusal{R"({"endpoints": [{"url": "just-a-host"}]})", "unsupported endpoint scheme: ''"},
           Refusal{R"({"endpoints": [{"url": "mock://v1.7", "timeout": "5s"}]})",
                   "json: cannot unmarshal string"},
       }) {
    sink->Clear();
    auto eps = Parse(r.config);
    ASSERT_FALSE(eps) << r.config;
    EXPECT_NE(eps.error().Text().find(r.error), std::string::npos) << eps.error().Text();
  }
  // The refused url is logged without its credentials.
  auto ftp = Parse(R"({"endpoints": [{"url": "ftp://admin:pw@h/x"}]})");
  const auto invalid = sink->WithMessage("Invalid endpoint");
  ASSERT_FALSE(invalid.empty());
  EXPECT_EQ(pkg::value::Sprint(invalid.back().fields.at("endpoint")), "ftp://h/x");
}

TEST(ParseTest, SafeEndpointForms) {
  CaptureLog();
  struct Case {
    std::string endpoint, safe, ns;
  };
  for (const Case& c : {
           Case{R"({"url": "http://127.0.0.1:8404/stats;csv", "username": "u", "password": "p"})",
                "http://127.0.0.1:8404/stats;csv", "http_127.0.0.1_8404_stats_csv"},
           Case{R"({"url": "http://admin:secret@127.0.0.1:9/stats;csv"})",
                "http://127.0.0.1:9/stats;csv", "http_127.0.0.1_9_stats_csv"},
           Case{R"({"url": "http://h/stats;csv", "username": "u"})", "http://h/stats;csv",
                "http_h_stats_csv"},
           Case{R"({"url": "http://h/stats;csv", "password": "p"})", "http://h/stats;csv",
                "http_h_stats_csv"},
           // An "@" of the path or the query stays where it was written.
           Case{R"({"url": "http://h/a@b;csv?x=@"})", "http://h/a@b;csv?x=@", "http_h_a_b_csv_x_"},
           Case{R"({"url": "unix:///var/run/haproxy.sock"})", "unix:///var/run/haproxy.sock",
                "unix_var_run_haproxy.sock"},
           Case{R"({"url": "mock://v1.7"})", "mock://v1.7", "mock_v1.7"},
       }) {
    const client::Config ep = One(c.endpoint);
    EXPECT_EQ(ep.SafeEndpoint(), c.safe) << c.endpoint;
    EXPECT_EQ(ep.SafeEndpointForNamespace(), c.ns) << c.endpoint;
  }
}

// The statistics page: credentials only as basic authentication, the status checked.
TEST(SourcesTest, HTTP) {
  CaptureLog();
  auto server = fakehttp::Server::Start([](const fakehttp::Request& r) -> fakehttp::Response {
    if (r.path == "/denied;csv") return {.status = 401, .body = "no"};
    return {.status = 200, .body = "# pxname,svname,\n", .content_type = "text/plain"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  const std::string base = (*server)->URL();

  EXPECT_EQ(Fetched(One(R"({"url": ")" + base + R"(/stats;csv", "username": "admin",
                         "password": "secret"})")),
            "# pxname,svname,\n");
  const std::string in_url = base;
  EXPECT_EQ(Fetched(One(R"({"url": "http://admin:secret@)" + in_url.substr(7) + R"(/s;csv"})")),
            "# pxname,svname,\n");
  EXPECT_EQ(Fetched(One(R"({"url": ")" + base + R"(/e;csv", "username": "u"})")),
            "# pxname,svname,\n");
  EXPECT_EQ(Fetched(One(R"({"url": ")" + base + R"(/n;csv", "password": "p"})")),
            "# pxname,svname,\n");
  EXPECT_EQ(Fetched(One(R"({"url": ")" + base + R"(/denied;csv"})")), "error: HTTP status 401");

  const auto requests = (*server)->Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/stats;csv");
  EXPECT_EQ(requests[0].Header("authorization"), "Basic YWRtaW46c2VjcmV0");
  EXPECT_EQ(requests[1].Header("authorization"), "Basic YWRtaW46c2VjcmV0");
  EXPECT_EQ(requests[2].Header("authorization"), "Basic dTo=");
  EXPECT_EQ(requests[3].Header("authorization"), "");
}

// The stats socket: "show stat\n" is sent, and a socket that never answers ends at the deadline.
TEST(SourcesTest, SocketAndSamples) {
  CaptureLog();
  ::zelk::testing::support::TempDir dir;
  const std::string path = dir.path() + "/stats.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  auto silent = One(R"({"url": "unix://)" + path + R"(", "timeout": 200000000})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetched(silent), "error: read unix " + path + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  const int peer = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char got[16] = {0};
  EXPECT_EQ(::read(peer, got, sizeof(got)), 10);
  EXPECT_STREQ(got, "show stat\n");
  ::close(peer);
  ::close(fd);
  auto gone = One(R"({"url": "unix://)" + dir.path() + R"(/missing.sock"})");
  EXPECT_NE(Fetched(gone).find("error: dial unix"), std::string::npos);

  EXPECT_TRUE(Fetched(One(R"({"url": "mock://v1.7"})")).starts_with("# pxname,svname,"));
  for (const std::string url : {"mock://v1.9", "mock://v9.9", "mock://u:p@v1.7"}) {
    EXPECT_EQ(Fetched(One(R"({"url": ")" + url + R"("})")), "error: no data") << url;
  }
}

}  // namespace
}  // namespace zelk::plugins::haproxy::config
