#include "plugins/zelk-plugin-publisher-nuvalto/internal/internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/proxies/proxies.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::nuvalto::internal {
namespace {

using namespace std::chrono_literals;
namespace fakehttp = ::zelk::testing::fakehttp;
namespace proxies = ::zelk::testing::proxies;

TEST(GetAgentPackageVersion, ReadsTheAgentPackage) {
  ::zelk::testing::support::TempDir dir;
  struct Case {
    std::string content;
    std::string version;  // empty: an error is wanted
    std::string error;
  };
  const std::string path = dir.File("VERSION");
  const std::vector<Case> cases = {
      {"Build: 77\nPackage: quorvel-zelk-agent Version:4.14.10\n", "4.14.10", ""},
      {"Package: quorvel-zelk-agent Version: 4.14.10-rc.1\r\n", "4.14.10-rc.1", ""},
      {"Package: other Version:1.0.0\n", "",
       "version file " + path + " does not contain quorvel-zelk-agent version, parse errors []"},
      {"Package: quorvel-zelk-agent Version:four\nBuild:\n", "",
       "version file " + path +
           " does not contain quorvel-zelk-agent version, parse errors [could not parse agent "
           "semver four, Malformed version: four could not parse build line Build:, "
           "unexpected EOF]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content);
    dir.Write("VERSION", tc.content);
    auto v = GetAgentPackageVersion(path);
    if (tc.version.empty()) {
      ASSERT_FALSE(v) << *v;
      EXPECT_EQ(v.error().Text(), tc.error);
    } else {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(*v, tc.version);
    }
  }
  auto missing = GetAgentPackageVersion(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("none") + ": no such file or directory");
}

// Sets environment variables for one test and puts back what was there.
class Env {
 public:
  void Set(const std::string& name, const std::string& value) {
    Keep(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Keep(name);
    unsetenv(name.c_str());
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void Keep(const std::string& name) {
    const char* v = getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    env_.Unset("ALL_PROXY");
    env_.Unset("NO_PROXY");
  }
  void TearDown() override {
    for (const auto& line : sink_->Lines()) {
      for (const char* secret : {"s3cret", "url-password", "proxy-s3cret"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
  // The fields of the entry with `message`, or an empty table.
  pkg::log::Fields FieldsOf(const std::string& message) {
    auto found = sink_->WithMessage(message);
    return found.empty() ? pkg::log::Fields{} : found.front().fields;
  }
  std::string Field(const std::string& message, const std::string& key) {
    auto f = FieldsOf(message);
    auto it = f.find(key);
    return it == f.end() ? "<none>" : pkg::value::Sprint(it->second);
  }
  std::shared_ptr<pkg::log::MemorySink> sink_;
  Env env_;
};

fakehttp::Handler Answer(std::string body) {
  return
      [body](const fakehttp::Request&) { return fakehttp::Response{.status = 200, .body = body}; };
}

TEST_F(HTTPClientTest, NoProxy) {
  // NO_PROXY alone is not read: only ALL_PROXY makes it count.
  env_.Set("NO_PROXY", "127.0.0.1");
  auto server = fakehttp::Server::Start(Answer("direct"));
  ASSERT_TRUE(server) << server.error().Text();
  auto c = HTTPClient(5s, "", "", "");
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->Do({.url = (*server)->URL() + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(Field("not using a proxy", "proxy"), "");
  EXPECT_EQ(Field("not using a proxy", "_module"), "internal");
  EXPECT_EQ(Field("not using a proxy", "block"), "HTTPClient");
  EXPECT_FALSE(
      sink_->Contains("read list with proxy exceptions from NO_PROXY environment variable"));
}

// ALL_PROXY names tinyproxy: an HTTPS request is tunnelled through it; a configured proxy wins
// over ALL_PROXY.
TEST_F(HTTPClientTest, AllProxyAndConfiguredProxy) {
  auto proxy = proxies::SharedTinyproxy();
  ASSERT_TRUE(proxy) << proxy.error().Text();
  auto certs = ::zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto server = fakehttp::Server::StartTLS(certs->server.cert, certs->server.key, Answer("tls"));
  ASSERT_TRUE(server) << server.error().Text();
  env_.Set("SSL_CERT_FILE", certs->ca.cert);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string((*server)->port());

  // User information in ALL_PROXY is never logged.
  const std::string all_proxy =
      "http://someone:url-password@127.0.0.1:" + std::to_string((*proxy)->port());
  env_.Set("ALL_PROXY", all_proxy);
  auto c = HTTPClient(5s, "", "", "");
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->Do({.url = (*server)->URL() + "/first"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "tls");
  EXPECT_TRUE((*proxy)->WaitForLog(connect, 5s)) << (*proxy)->Log();
  EXPECT_EQ(Field("read proxy url from ALL_PROXY environment variable", "allproxy"),
            (*proxy)->URL());
  EXPECT_EQ(Field("using a proxy", "proxy"), (*proxy)->URL());
  EXPECT_TRUE(sink_->Contains("using a HTTP proxy"));

  // ALL_PROXY now leads nowhere; the configured proxy is used.
  env_.Set("ALL_PROXY", "http://127.0.0.1:1");
  sink_->Clear();
  auto configured = HTTPClient(5s, (*proxy)->URL(), "", "");
  ASSERT_TRUE(configured) << configured.error().Text();
  auto r2 = (*configured)->Do({.url = (*server)->URL() + "/second"});
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(Field("use proxy_url from configuration file", "proxy"), (*proxy)->URL());
  EXPECT_EQ((*server)->Requests().size(), 2u);
}

// ALL_PROXY names a SOCKS5 proxy, with the configured user and password replacing the URL's;
// NO_PROXY's host is dialled directly, even with the proxy gone, and the others only through it.
TEST_F(HTTPClientTest, SocksWithNoProxy) {
  auto socks = proxies::Microsocks::Start("zelk", "s3cret");
  ASSERT_TRUE(socks) << socks.error().Text();
  auto first = fakehttp::Server::Start(Answer("via socks"));
  ASSERT_TRUE(first) << first.error().Text();
  auto second = fakehttp::Server::Start(Answer("direct"), "127.0.0.2");
  ASSERT_TRUE(second) << second.error().Text();
  env_.Set("ALL_PROXY",
           "socks5://wrong:url-password@127.0.0.1:" + std::to_string((*socks)->port()));
  env_.Set("NO_PROXY", "127.0.0.2");
  auto c = HTTPClient(5s, "", "zelk", "s3cret");
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->Do({.url = (*first)->URL() + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "via socks");
  EXPECT_EQ(Field("read list with proxy exceptions from NO_PROXY environment variable", "noproxy"),
            "127.0.0.2");
  EXPECT_TRUE(sink_->Contains("using a SOCKS proxy"));
  EXPECT_TRUE(sink_->Contains("add proxy exceptions to dialer"));
  EXPECT_EQ(Field("use proxy_password from configuration file", "user"), "zelk");

  (*socks)->Stop();
  auto direct = (*c)->Do({.url = (*second)->URL() + "/"});
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_FALSE((*c)->Do({.url = (*first)->URL() + "/"}));
}

// A configured user without a password gives the proxy URL a user name only: the scripted server
// stands in for an HTTP proxy and shows what the client sent it.
TEST_F(HTTPClientTest, UserWithoutPassword) {
  auto proxy = fakehttp::Server::Start(Answer("from the proxy"));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  auto c = HTTPClient(5s, "http://old:url-password@127.0.0.1:" + std::to_string((*proxy)->port()),
                      "zelk", "");
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->Do({.url = "http://metrics.invalid/v1/processes"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "from the proxy");
  const auto seen = (*proxy)->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://metrics.invalid/v1/processes");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic emVsazo=");  // zelk:
  EXPECT_FALSE(sink_->Contains("use proxy_password from configuration file"));
}

TEST_F(HTTPClientTest, Refusals) {
  struct Case {
    std::string proxy;
    std::string error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"socks4://127.0.0.1:1080", "proxy: unknown scheme: socks4", "create dialer for SOCKS proxy"},
      {"socks4a://127.0.0.1:1080", "proxy: unknown scheme: socks4a",
       "create dialer for SOCKS proxy"},
      {"http://u:url-password@127.0.0.1:port",
       R"(parse "http://u:xxxxx@127.0.0.1:port": invalid port ":port" after host)",
       "Error parsing proxy URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.proxy);
    sink_->Clear();
    auto c = HTTPClient(5s, tc.proxy, "", "");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.error);
    EXPECT_EQ(Field(tc.logged, "error"), tc.error);
    EXPECT_EQ(FieldsOf(tc.logged).count("proxy"), 1u);
  }
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::internal
