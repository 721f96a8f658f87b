#include "pkg/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/proxies/proxies.h"

namespace zelk::pkg::httpclient {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::certs::Certs;
namespace fakehttp = ::zelk::testing::fakehttp;

std::string HeaderOf(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

std::unique_ptr<Client> NewClient(Options o = {}) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Redirects are followed up to the bound; basic credentials go along on the same host and are
// dropped for another one; without redirects allowed the 302 is the answer.
TEST(HttpClientTest, RedirectsKeepCredentialsOnTheirHost) {
  auto other = fakehttp::Server::Start(
      [](const fakehttp::Request&) { return fakehttp::Response{.status = 200, .body = "away"}; });
  ASSERT_TRUE(other) << other.error().Text();
  const std::string away = "http://localhost:" + std::to_string((*other)->port()) + "/target";
  auto server = fakehttp::Server::Start([&](const fakehttp::Request& r) -> fakehttp::Response {
    if (r.path == "/same") return {.status = 302, .headers = {{"Location", "/target"}}};
    if (r.path == "/away") return {.status = 307, .headers = {{"Location", away}}};
    if (r.path == "/loop") return {.status = 302, .headers = {{"Location", "/loop"}}};
    return {.status = 200, .body = "here"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  const std::string base = (*server)->URL();
  const BasicAuth auth{"admin", "secret"};

  auto follow = NewClient({.max_redirects = 3});
  auto r = follow->Do({.url = base + "/same", .basic_auth = auth});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "here");
  r = follow->Do({.url = base + "/away", .basic_auth = auth});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "away");
  auto loop = follow->Do({.url = base + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Text().find("redirects"), std::string::npos) << loop.error().Text();

  auto requests = (*server)->Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[1].Header("authorization"), "") << requests[1].target;
  auto away_requests = (*other)->Requests();
  ASSERT_EQ(away_requests.size(), 1u);
  EXPECT_EQ(away_requests[0].Header("authorization"), "");

  auto stay = NewClient();
  r = stay->Do({.url = base + "/same"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
}

// The request goes out as asked (method, headers, body, basic auth with and without a
// password) and any status comes back as an answer with its headers and body.
TEST(HttpClientTest, RequestAndAnswer) {
  auto server = fakehttp::Server::Start([](const fakehttp::Request& r) -> fakehttp::Response {
    if (r.path == "/missing") return {.status = 404, .body = "nope"};
    return {.status = 202, .body = r.method + " " + r.body, .headers = {{"X-Answer", "yes"}}};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto c = NewClient();
  const std::string base = (*server)->URL();

  auto r = c->Do({.method = "POST",
                  .url = base + "/v1/measurements",
                  .headers = {{"Content-Type", "application/json"}, {"User-Agent", "agent/1"}},
                  .body = R"({"a":1})",
                  .basic_auth = BasicAuth{"token", "s3cret"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, R"(POST {"a":1})");
  EXPECT_EQ(HeaderOf(*r, "X-Answer"), "yes");
  EXPECT_FALSE(r->truncated);

  auto empty_password =
      c->Do({.method = "GET", .url = base + "/missing", .basic_auth = BasicAuth{"token", ""}});
  ASSERT_TRUE(empty_password) << empty_password.error().Text();
  EXPECT_EQ(empty_password->status, 404);
  EXPECT_EQ(empty_password->body, "nope");

  auto put = c->Do({.method = "PUT", .url = base + "/x", .body = "b"});
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(put->body, "PUT b");

  const auto seen = (*server)->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/measurements");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "agent/1");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic dG9rZW46czNjcmV0");  // token:s3cret
  EXPECT_EQ(seen[0].Header("Expect"), "");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].Header("Authorization"), "Basic dG9rZW46");  // token:
  EXPECT_EQ(seen[2].Header("Authorization"), "");
  // One client, one kept-alive connection.
  EXPECT_EQ((*server)->Connections(), 1);
}

// The answer body is read up to the cap and the rest cut; a silent server and a closed port are
// transport failures with libcurl's words.
TEST(HttpClientTest, BodyCapTimeOutAndRefusal) {
  auto server = fakehttp::Server::Start([](const fakehttp::Request& r) -> fakehttp::Response {
    if (r.path == "/big") return {.status = 500, .body = std::string(5000, 'x')};
    if (r.path == "/exact") return {.status = 200, .body = std::string(1000, 'y')};
    return {.silent = true};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto c = NewClient({.timeout = 300ms, .max_body = 1000});
  const std::string base = (*server)->URL();

  auto big = c->Do({.url = base + "/big"});
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status, 500);
  EXPECT_EQ(big->body, std::string(1000, 'x'));
  EXPECT_TRUE(big->truncated);

  auto exact = c->Do({.url = base + "/exact"});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->truncated);

  const auto start = std::chrono::steady_clock::now();
  auto silent = c->Do({.url = base + "/silent"});
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().Text().find("timed out"), std::string::npos) << silent.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A port nobody listens on: the server's, once it is gone.
  const int port = (*server)->port();
  server->reset();
  auto refused = c->Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("Failed to connect to 127.0.0.1 port"), std::string::npos)
      << refused.error().Text();

  EXPECT_FALSE(Client::New({.timeout = 0ms}));
}

// A Unix socket carries the exchange; the URL's host is only the Host header.
TEST(HttpClientTest, UnixSocket) {
  char dir_template[] = "/tmp/httpclient-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/engine.sock";
  auto server = fakehttp::Server::StartUnix(path, [](const fakehttp::Request& r) {
    return fakehttp::Response{.status = 200, .body = "[" + r.Header("Host") + " " + r.path + "]"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto c = NewClient({.unix_socket = path});
  for (int i = 0; i < 2; ++i) {
    auto r = c->Do({.url = "http://localhost/v1.41/containers/json"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "[localhost /v1.41/containers/json]");
  }
  EXPECT_EQ((*server)->Connections(), 1);
  server->reset();
  std::filesystem::remove_all(dir);
}

// Many threads share one client: every request is answered, and connections are reused rather
// than opened per request.
TEST(HttpClientTest, ManyThreadsOneClient) {
  auto server = fakehttp::Server::Start(
      [](const fakehttp::Request& r) { return fakehttp::Response{.status = 200, .body = r.body}; });
  ASSERT_TRUE(server) << server.error().Text();
  auto c = NewClient();
  const std::string url = (*server)->URL() + "/echo";
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string body = std::to_string(t) + "-" + std::to_string(i);
          auto r = c->Do({.method = "POST", .url = url, .body = body});
          if (r && r->status == 200 && r->body == body) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, kThreads * kEach);
  EXPECT_LE((*server)->Connections(), kThreads);
  EXPECT_EQ((*server)->Requests().size(), static_cast<size_t>(kThreads * kEach));
}

// libcurl's own reading of the proxy variables is off: a client without a proxy dials directly
// whatever the environment says.
TEST(HttpClientTest, EnvironmentProxiesAreIgnored) {
  auto server = fakehttp::Server::Start(
      [](const fakehttp::Request&) { return fakehttp::Response{.status = 200, .body = "direct"}; });
  ASSERT_TRUE(server) << server.error().Text();
  // Port 1 on loopback refuses: a request that went through it would fail.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, "http://127.0.0.1:1", 1);
  }
  setenv("NO_PROXY", "", 1);
  auto c = NewClient();
  auto r = c->Do({.url = (*server)->URL() + "/"});
  for (const char* name :
       {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
}

class HttpClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Certs::Make();
    ASSERT_TRUE(made) << made.error().Text();
    certs_.emplace(std::move(*made));
  }
  fakehttp::IssuedCertificate Issue(const std::string& name, const std::string& sans,
                                    bool expired) {
    auto c = fakehttp::IssueCertificate({.dir = certs_->dir(),
                                         .name = name,
                                         .ca_cert = certs_->ca.cert,
                                         .ca_key = certs_->ca.key,
                                         .subject_alt_names = sans,
                                         .expired = expired});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : fakehttp::IssuedCertificate{};
  }
  std::optional<Certs> certs_;
};

fakehttp::Handler Answer202() {
  return [](const fakehttp::Request&) { return fakehttp::Response{.status = 202, .body = "ok"}; };
}

// insecure_skip_verify accepts a certificate no trusted root signed, and says so in the log; a
// client certificate needs its key.
TEST_F(HttpClientTLSTest, InsecureSkipVerifyAndClientPair) {
  auto server = fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, Answer202());
  ASSERT_TRUE(server) << server.error().Text();
  auto sink = log::CaptureForTest();
  auto strict = NewClient({.ca_file = certs_->other_ca.cert});
  EXPECT_FALSE(strict->Do({.url = (*server)->URL() + "/"}));
  EXPECT_FALSE(
      sink->Contains("TLS server certificates are not verified (insecure_skip_verify is on)"));
  auto lax = NewClient({.ca_file = certs_->other_ca.cert, .insecure_skip_verify = true});
  auto r = lax->Do({.url = (*server)->URL() + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(
      sink->Contains("TLS server certificates are not verified (insecure_skip_verify is on)"));

  auto half = Client::New({.cert_file = certs_->client.cert});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text(),
            "httpclient: a client certificate needs both its certificate and its key file");
  auto pair = NewClient({.ca_file = certs_->ca.cert,
                         .cert_file = certs_->client.cert,
                         .key_file = certs_->client.key});
  auto with_pair = pair->Do({.url = (*server)->URL() + "/"});
  ASSERT_TRUE(with_pair) << with_pair.error().Text();
  auto missing = NewClient({.ca_file = certs_->ca.cert,
                            .cert_file = certs_->dir() + "/absent.crt",
                            .key_file = certs_->dir() + "/absent.key"});
  EXPECT_FALSE(missing->Do({.url = (*server)->URL() + "/"}));
}

// HTTPS against the test CA: trusted through the CA option, refused against the system's roots
// or another CA; one TLS connection serves many requests.
TEST_F(HttpClientTLSTest, VerifiesAgainstTheChosenRoots) {
  auto server = fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, Answer202());
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url = (*server)->URL() + "/v1/measurements";
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:"));

  auto trusted = NewClient({.ca_file = certs_->ca.cert});
  for (int i = 0; i < 3; ++i) {
    auto r = trusted->Do({.method = "POST", .url = url, .body = "{}"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 202);
  }
  EXPECT_EQ((*server)->Handshakes(), 1);
  EXPECT_EQ((*server)->Connections(), 1);

  auto system_roots = NewClient();
  auto refused = system_roots->Do({.url = url});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos)
      << refused.error().Text();

  auto other = NewClient({.ca_file = certs_->other_ca.cert});
  EXPECT_FALSE(other->Do({.url = url}));
  EXPECT_EQ((*server)->Requests().size(), 3u);
}

// Extra roots are trusted beside the system's, which stay trusted; a file without a certificate
// fails the client's creation.
TEST_F(HttpClientTLSTest, ExtraRootsJoinTheSystemRoots) {
  auto server = fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, Answer202());
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url = (*server)->URL() + "/";

  auto extra = NewClient({.extra_ca_file = certs_->ca.cert});
  auto r = extra->Do({.url = url});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 202);

  // The test CA as the "system" roots, an unrelated CA as the extra one.
  setenv("SSL_CERT_FILE", certs_->ca.cert.c_str(), 1);
  auto both = NewClient({.extra_ca_file = certs_->other_ca.cert});
  unsetenv("SSL_CERT_FILE");
  r = both->Do({.url = url});
  ASSERT_TRUE(r) << r.error().Text();

  EXPECT_FALSE(NewClient({.extra_ca_file = certs_->other_ca.cert})->Do({.url = url}));

  const std::string empty = certs_->dir() + "/empty.pem";
  { std::ofstream(empty) << "not a certificate\n"; }
  for (const std::string& file : {empty, certs_->dir() + "/missing.pem"}) {
    auto c = Client::New({.extra_ca_file = file});
    ASSERT_FALSE(c) << file;
    EXPECT_NE(c.error().Text().find(file), std::string::npos) << c.error().Text();
  }
}

// SSL_CERT_FILE names the roots of a client made while it is set, as for the daemon's REST
// client.
TEST_F(HttpClientTLSTest, TrustsSSLCertFile) {
  auto server = fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, Answer202());
  ASSERT_TRUE(server) << server.error().Text();
  setenv("SSL_CERT_FILE", certs_->ca.cert.c_str(), 1);
  auto c = NewClient();
  unsetenv("SSL_CERT_FILE");
  auto r = c->Do({.url = (*server)->URL() + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 202);
}

// The leaf check fails a certificate issued for another name, or not valid now, with its own
// words and before any request reaches the server; without it TLS still refuses both.
TEST_F(HttpClientTLSTest, LeafCheck) {
  const auto wrong_name = Issue("elsewhere", "DNS:metrics.example.com", false);
  const auto expired = Issue("expired", "IP:127.0.0.1, DNS:localhost", true);
  struct Case {
    std::string name;
    fakehttp::IssuedCertificate pair;
    std::string leaf_text;
  };
  const std::vector<Case> cases = {
      {"wrong name", wrong_name,
       "hostname: [127.0.0.1] verification failed: certificate is valid for metrics.example.com, "
       "not 127.0.0.1"},
      {"expired", expired, "certificate is not valid at this time"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = fakehttp::Server::StartTLS(tc.pair.cert, tc.pair.key, Answer202());
    ASSERT_TRUE(server) << server.error().Text();
    const std::string url = (*server)->URL() + "/v1/measurements";
    auto checked = NewClient({.check_leaf = true, .ca_file = certs_->ca.cert});
    auto r = checked->Do({.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.leaf_text);
    // The handshake itself failed.
    EXPECT_EQ((*server)->Handshakes(), 0);
    auto plain = NewClient({.ca_file = certs_->ca.cert});
    auto r2 = plain->Do({.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().Text(), tc.leaf_text);
    EXPECT_TRUE((*server)->Requests().empty());
  }
  // A good certificate passes the check.
  auto server = fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, Answer202());
  ASSERT_TRUE(server) << server.error().Text();
  auto checked = NewClient({.check_leaf = true, .ca_file = certs_->ca.cert});
  auto ok = checked->Do({.url = (*server)->URL() + "/"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 202);
}

// Through Debian's tinyproxy: an HTTPS request is tunnelled with CONNECT and still verifies the
// server's certificate end to end.
TEST_F(HttpClientTLSTest, ThroughHTTPProxy) {
  auto proxy = ::zelk::testing::proxies::SharedTinyproxy();
  ASSERT_TRUE(proxy) << proxy.error().Text();
  auto server = fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, Answer202());
  ASSERT_TRUE(server) << server.error().Text();
  auto p = ParseProxy((*proxy)->URL());
  ASSERT_TRUE(p) << p.error().Text();
  auto c = NewClient({.proxy = *p, .ca_file = certs_->ca.cert});
  auto r = c->Do({.method = "POST", .url = (*server)->URL() + "/v1/measurements", .body = "{}"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE((*proxy)->WaitForLog(
      "CONNECT 127.0.0.1:" + std::to_string((*server)->port()) + " HTTP/1.1", 5s))
      << (*proxy)->Log();
}

// Through microsocks with a user and password: the right ones pass, a wrong password fails with
// a text that does not hold it; the no-proxy list sends a listed host around the proxy, even
// when the proxy is gone.
TEST(HttpClientProxyTest, ThroughSOCKS5) {
  auto socks = ::zelk::testing::proxies::Microsocks::Start("zelk", "right-password");
  ASSERT_TRUE(socks) << socks.error().Text();
  auto server = fakehttp::Server::Start(
      [](const fakehttp::Request&) { return fakehttp::Response{.status = 200, .body = "one"}; });
  ASSERT_TRUE(server) << server.error().Text();
  auto second = fakehttp::Server::Start(
      [](const fakehttp::Request&) { return fakehttp::Response{.status = 200, .body = "two"}; },
      "127.0.0.2");
  ASSERT_TRUE(second) << second.error().Text();

  auto good = ParseProxy(
      "socks5://zelk:right-password@127.0.0.1:" + std::to_string((*socks)->port()), "127.0.0.2");
  ASSERT_TRUE(good) << good.error().Text();
  auto c = NewClient({.timeout = 5s, .proxy = *good});
  auto r = c->Do({.url = (*server)->URL() + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "one");

  Proxy wrong = *good;
  wrong.password = "wrong-password";
  auto refused = NewClient({.timeout = 5s, .proxy = wrong})->Do({.url = (*server)->URL() + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().find("wrong-password"), std::string::npos);
  EXPECT_EQ((*server)->Requests().size(), 1u);

  (*socks)->Stop();
  auto direct = c->Do({.url = (*second)->URL() + "/"});
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->body, "two");
  EXPECT_FALSE(c->Do({.url = (*server)->URL() + "/"}));
}

TEST(ParseProxyTest, Forms) {
  struct Case {
    std::string url;
    Proxy::Kind kind;
    std::string host_port;
    std::string user;
    std::string password;
    bool remote_dns = false;
    bool tls = false;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8888", Proxy::Kind::kHTTP, "127.0.0.1:8888", "", ""},
      {"http://proxy.local", Proxy::Kind::kHTTP, "proxy.local:80", "", ""},
      {"https://proxy.local", Proxy::Kind::kHTTP, "proxy.local:443", "", "", false, true},
      {"socks5://u:p%40ss@127.0.0.1:1081", Proxy::Kind::kSOCKS5, "127.0.0.1:1081", "u", "p@ss"},
      {"socks5h://10.0.0.1", Proxy::Kind::kSOCKS5, "10.0.0.1:1080", "", "", true},
      {"SOCKS5://[::1]:9050", Proxy::Kind::kSOCKS5, "[::1]:9050", "", ""},
      {"http://only-user@h:3128", Proxy::Kind::kHTTP, "h:3128", "only-user", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto p = ParseProxy(tc.url, "10.0.0.0/8");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->kind, tc.kind);
    EXPECT_EQ(p->host_port, tc.host_port);
    EXPECT_EQ(p->user, tc.user);
    EXPECT_EQ(p->password, tc.password);
    EXPECT_EQ(p->remote_dns, tc.remote_dns);
    EXPECT_EQ(p->tls, tc.tls);
    EXPECT_EQ(p->no_proxy, tc.kind == Proxy::Kind::kSOCKS5 ? "10.0.0.0/8" : "");
  }
}

TEST(ParseProxyTest, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"socks4://127.0.0.1:1080", "proxy: unknown scheme: socks4"},
      {"socks4a://127.0.0.1:1080", "proxy: unknown scheme: socks4a"},
      {"ftp://h:21", "proxy: unknown scheme: ftp"},
      {"http://user:hunter2@h:port",
       R"(parse "http://user:xxxxx@h:port": invalid port ":port" after host)"},
      {"://user:hunter2@h", R"(parse "://user:xxxxx@h": missing protocol scheme)"},
      {"http://u:hunter2@h:1/%zz", R"(parse "http://u:xxxxx@h:1/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    auto p = ParseProxy(url);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), text);
    EXPECT_EQ(p.error().Text().find("hunter2"), std::string::npos);
  }
}

TEST(WithoutUserInfoTest, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h:1/x", "http://h:1/x"},
      {"socks5://user@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"http://h:1", "http://h:1"},
      {"http://u:p@h:port", "http://h:port"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithoutUserInfo(in), out) << in;
}

TEST(ProxyFromEnvironmentTest, SchemeLoopbackAndNoProxy) {
  const char* const names[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                               "https_proxy", "NO_PROXY",   "no_proxy"};
  for (const char* n : names) unsetenv(n);
  setenv("http_proxy", "proxy.test:3128", 1);
  setenv("HTTPS_PROXY", "http://u:secret@tls-proxy.test:8443", 1);
  setenv("no_proxy", ".internal", 1);
  const struct {
    const char* scheme;
    const char* host;
    Proxy::Kind kind;
    const char* host_port;
  } cases[] = {
      {"http", "db.example", Proxy::Kind::kHTTP, "proxy.test:3128"},
      {"https", "db.example", Proxy::Kind::kHTTP, "tls-proxy.test:8443"},
      {"http", "localhost", Proxy::Kind::kNone, ""},
      {"http", "127.0.0.2", Proxy::Kind::kNone, ""},
      {"https", "::1", Proxy::Kind::kNone, ""},
      {"http", "a.internal", Proxy::Kind::kNone, ""},
  };
  for (const auto& c : cases) {
    auto p = ProxyFromEnvironment(c.scheme, c.host);
    ASSERT_TRUE(p) << c.scheme << "://" << c.host << ": " << p.error().Text();
    EXPECT_EQ(p->kind, c.kind) << c.scheme << "://" << c.host;
    EXPECT_EQ(p->host_port, c.host_port) << c.scheme << "://" << c.host;
  }
  EXPECT_EQ(ProxyFromEnvironment("https", "db.example")->user, "u");
  setenv("HTTP_PROXY", "socks4://old.test:1080", 1);
  auto bad = ProxyFromEnvironment("http", "db.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "proxy: unknown scheme: socks4");
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(ProxyFromEnvironment("http", "db.example")->kind, Proxy::Kind::kNone);
}

TEST(MatchesNoProxyTest, Entries) {
  const std::string list =
      "localhost, .example.com,corp.internal,*.wild.test,10.0.0.0/8,"
      "192.168.1.7,fd00::/8,::1";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"example.com", true},
      {"a.example.com", true},
      {"badexample.com", false},
      {"corp.internal", true},
      {"x.corp.internal", true},
      {"wild.test", true},
      {"a.wild.test", true},
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"fd12::1", true},
      {"[fd12::1]", true},
      {"fe80::1", false},
      {"::1", true},
      {"::ffff:10.9.9.9", true},
      {"metrics.service", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(MatchesNoProxy(list, host), want) << host;
  EXPECT_TRUE(MatchesNoProxy("*", "anything"));
  EXPECT_FALSE(MatchesNoProxy("", "anything"));
  EXPECT_FALSE(MatchesNoProxy("10.0.0.0/33,10.0.0.0/x", "10.0.0.1"));
}

}  // namespace
}  // namespace zelk::pkg::httpclient
