#include <gtest/gtest.h>

#include <stdlib.h>
#include <cctype>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/client.h"
#include "plugins/zelk-plugin-publisher-nuvalto/internal/internal.h"
#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/proxies/proxies.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::nuvalto::client {
namespace {

using namespace std::chrono_literals;
namespace fakehttp = ::zelk::testing::fakehttp;
namespace proxies = ::zelk::testing::proxies;

constexpr char kToken[] = "tok-3f9a";
constexpr char kProxyPassword[] = "proxy-pw-77";

MeasurementsBatch Batch(size_t n, int64_t time = 1714644000) {
  MeasurementsBatch b{.Time = time, .Period = 60};
  for (size_t i = 0; i < n; ++i) {
    b.Measurements.push_back({.Name = "m" + std::to_string(i), .Value = static_cast<int64_t>(i)});
  }
  return b;
}

size_t MeasurementsIn(const fakehttp::Request& r) {
  auto j = nlohmann::json::parse(r.body);
  return j.contains("measurements") ? j["measurements"].size() : 0;
}

// The test CA is trusted through SSL_CERT_FILE, as the daemon's environment would name it; the
// scripted server serves HTTPS with the CA's server certificate.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = ::zelk::testing::certs::Certs::Make();
    ASSERT_TRUE(made) << made.error().Text();
    certs_ = new ::zelk::testing::certs::Certs(std::move(*made));
    setenv("SSL_CERT_FILE", certs_->ca.cert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }
  void TearDown() override {
    // No secret reaches a log line.
    for (const auto& line : sink_->Lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kProxyPassword), std::string::npos) << line;
      EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
    }
  }

  // A TLS server answering with `handler`.
  std::unique_ptr<fakehttp::Server> Serve(fakehttp::Handler handler) {
    auto s =
        fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, std::move(handler));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Client> Make(ClientConfig config) {
    auto c = ConfigClientFactory{}.FromConfig(config);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  ClientConfig Config(const fakehttp::Server& s) {
    return {.Timeout = 5s,
            .Url = s.URL() + "/v1/measurements",
            .Token = kToken,
            .GlobalTags = "env:prod\nteam:core\n",
            .OverrideHost = "alias-1",
            .AgentVersion = "4.14.10"};
  }

  static ::zelk::testing::certs::Certs* certs_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
};
::zelk::testing::certs::Certs* ClientTest::certs_ = nullptr;

fakehttp::Handler Status(int status) {
  return [status](const fakehttp::Request&) {
    return fakehttp::Response{.status = status, .body = "answer " + std::to_string(status)};
  };
}

// The request: POST, JSON, the user agent made of the version file's agent version and 49,
// basic authentication with "token" and the token (an empty one too), and the host metadata
// from the host record, the alias and the global tags.
TEST_F(ClientTest, RequestForm) {
  ::zelk::testing::support::TempDir dir;
  const std::string version_file =
      dir.Write("VERSION", "Build: 9\nPackage: quorvel-zelk-agent Version:4.14.10\n");
  auto version = internal::GetAgentPackageVersion(version_file);
  ASSERT_TRUE(version) << version.error().Text();

  auto server = Serve(Status(202));
  ClientConfig config = Config(*server);
  config.AgentVersion = *version;
  auto c = Make(config);
  hostinfo::InfoHost info{.HostName = "web-1", .UnameSysName = "linux"};
  HTTPError e = c->Post(Batch(2), &info);
  EXPECT_FALSE(e.PlainErr()) << e.Error();
  EXPECT_EQ(e.StatusCode(), 200);  // 202 reads as 200

  config.Token = "";
  HTTPError e2 = Make(config)->Post(Batch(1), nullptr);
  EXPECT_FALSE(e2.PlainErr()) << e2.Error();
  EXPECT_TRUE(sink_->Contains("Error retrieving host information"));

  const auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/measurements");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "nuvalto-zelkctl-host-agent/4.14.10-49");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic dG9rZW46dG9rLTNmOWE=");  // token:tok-3f9a
  EXPECT_EQ(seen[0].Header("Content-Encoding"), "");
  EXPECT_EQ(seen[1].Header("Authorization"), "Basic dG9rZW46");  // token:
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["time"], 1714644000);
  EXPECT_EQ(body["period"], 60);
  EXPECT_EQ(body["measurements"].size(), 2u);
  EXPECT_EQ(body["host_metadata"]["host_hostname"], "web-1");
  EXPECT_EQ(body["host_metadata"]["host_configured_hostname"], "alias-1");
  EXPECT_EQ(body["host_metadata"]["global_tags"],
            (nlohmann::json{{"env", "prod"}, {"team", "core"}}));
  auto only_tags = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(only_tags["host_metadata"]["global_tags"]["env"], "prod");

  auto posting = sink_->WithMessage("POSTing measurements to Nuvalto");
  ASSERT_FALSE(posting.empty());
  EXPECT_EQ(pkg::value::Sprint(posting[0].fields["num"]), "2");
  EXPECT_EQ(pkg::value::Sprint(posting[0].fields["_module"]), "host_info");
  EXPECT_EQ(pkg::value::Sprint(posting[0].fields["block"]), "Post");
  EXPECT_TRUE(sink_->Contains("Finished uploading Nuvalto measurements"));
}

// The answers a post tells apart.
TEST_F(ClientTest, Answers) {
  struct Case {
    std::string name;
    int answer;
    size_t measurements;
    int status;
    std::string error;  // empty: success
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"200", 200, 3, 200, "", "Finished uploading Nuvalto measurements"},
      {"202 reads as 200", 202, 3, 200, "", "Finished uploading Nuvalto measurements"},
      {"400 to host information only", 400, 0, 400, "",
       "Finished uploading Nuvalto host information"},
      {"400 to measurements", 400, 3, 400, "[HTTP 400] received non-OK status from POST",
       "Error POSTing measurements to Nuvalto"},
      {"500", 500, 0, 500, "[HTTP 500] received non-OK status from POST",
       "Error POSTing measurements to Nuvalto"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_->Clear();
    auto server = Serve(Status(tc.answer));
    HTTPError e = Make(Config(*server))->Post(Batch(tc.measurements), nullptr);
    EXPECT_EQ(e.StatusCode(), tc.status);
    if (tc.error.empty()) {
      EXPECT_FALSE(e.PlainErr()) << e.Error();
    } else {
      ASSERT_TRUE(e.PlainErr());
      EXPECT_EQ(e.Error(), tc.error);
      auto logged = sink_->WithMessage(tc.logged);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(pkg::value::Sprint(logged[0].fields["respBody"]),
                "answer " + std::to_string(tc.answer));
      EXPECT_EQ(pkg::value::Sprint(logged[0].fields["statusCode"]), std::to_string(tc.answer));
    }
    EXPECT_TRUE(sink_->Contains(tc.logged));
  }
}

// An error answer's body is read up to 1 MiB only.
TEST_F(ClientTest, AnswerBodyCap) {
  auto server = Serve([](const fakehttp::Request&) {
    return fakehttp::Response{.status = 503, .body = std::string(3 << 20, 'x')};
  });
  HTTPError e = Make(Config(*server))->Post(Batch(1), nullptr);
  EXPECT_EQ(e.Error(), "[HTTP 503] received non-OK status from POST");
  auto logged = sink_->WithMessage("Error POSTing measurements to Nuvalto");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields["respBody"]).size(), size_t{1} << 20);
}

// 1000 measurements go in one request, 1001 in two (1000 and 1), 2000 in two of 1000; several
// batches of one call are all sent.
TEST_F(ClientTest, Chunking) {
  struct Case {
    std::vector<size_t> batches;
    std::multiset<size_t> requests;
  };
  const std::vector<Case> cases = {
      {{1000}, {1000}},
      {{1001}, {1000, 1}},
      {{2000}, {1000, 1000}},
      {{5, 0, 2500}, {5, 0, 1000, 1000, 500}},
  };
  for (const auto& tc : cases) {
    auto server = Serve(Status(202));
    TimeBatches batches;
    for (size_t i = 0; i < tc.batches.size(); ++i) {
      const int64_t t = 1714644000 + 60 * static_cast<int64_t>(i);
      batches[t] = Batch(tc.batches[i], t);
    }
    auto errors = Make(Config(*server))->PostTimeBatches(std::move(batches), nullptr);
    EXPECT_TRUE(errors.empty());
    std::multiset<size_t> got;
    for (const auto& r : server->Requests()) got.insert(MeasurementsIn(r));
    EXPECT_EQ(got, tc.requests);
  }
  // Chunks keep their batch's time and period.
  auto server = Serve(Status(200));
  TimeBatches one;
  one[1714644060] = Batch(1001, 1714644060);
  EXPECT_TRUE(Make(Config(*server))->PostTimeBatches(std::move(one), nullptr).empty());
  for (const auto& r : server->Requests()) {
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["time"], 1714644060);
    EXPECT_EQ(j["period"], 60);
  }
  EXPECT_TRUE(sink_->Contains("calling client.Post for multiple batches completed"));
}

// Three tries a request, one entry a failed try; a 400 is not tried again.
TEST_F(ClientTest, Tries) {
  auto fails = Serve(Status(500));
  TimeBatches batches;
  batches[1] = Batch(10, 1);
  auto errors = Make(Config(*fails))->PostTimeBatches(std::move(batches), nullptr);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_EQ(e.Text(), "[HTTP 500] received non-OK status from POST");
  EXPECT_EQ(fails->Requests().size(), 3u);
  EXPECT_EQ(sink_->WithMessage("client.Post error").size(), 3u);

  auto refuses = Serve(Status(400));
  TimeBatches again;
  again[1] = Batch(10, 1);
  auto one = Make(Config(*refuses))->PostTimeBatches(std::move(again), nullptr);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Text(), "[HTTP 400] received non-OK status from POST");
  EXPECT_EQ(refuses->Requests().size(), 1u);

  // A host-only batch answered 400 is a success and is not tried again.
  TimeBatches host_only;
  host_only[2] = Batch(0, 2);
  EXPECT_TRUE(Make(Config(*refuses))->PostTimeBatches(std::move(host_only), nullptr).empty());
  EXPECT_EQ(refuses->Requests().size(), 2u);

  // Chunks fail one by one too: 2 chunks, 3 tries each.
  auto fails_again = Serve(Status(500));
  TimeBatches large;
  large[3] = Batch(1500, 3);
  auto chunk_errors = Make(Config(*fails_again))->PostTimeBatches(std::move(large), nullptr);
  EXPECT_EQ(chunk_errors.size(), 6u);
  EXPECT_EQ(fails_again->Requests().size(), 6u);
  EXPECT_EQ(sink_->WithMessage("client.Post batch error").size(), 6u);
}

// The chunks of a large batch are posted in parallel, never more than 16 at once, and all of
// them are sent.
TEST_F(ClientTest, ChunksInParallelAtMostSixteen) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int most = 0;
  auto server = Serve([&](const fakehttp::Request&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // Hold each answer until 16 are in flight (or a moment passes), so that a client sending more
    // at once would be seen doing so.
    cv.wait_for(lock, 200ms, [&] { return in_flight >= 16; });
    --in_flight;
    return fakehttp::Response{.status = 202};
  });
  TimeBatches batches;
  batches[1] = Batch(40'000, 1);
  auto errors = Make(Config(*server))->PostTimeBatches(std::move(batches), nullptr);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(server->Requests().size(), 40u);
  EXPECT_LE(most, 16);
  EXPECT_GT(most, 1);
}

// `text` with the number of every "after <n> ms" taken out.
std::string WithoutWaits(std::string text) {
  for (size_t at = 0; (at = text.find("after ", at)) != std::string::npos;) {
    size_t end = at + 6;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 6 && text.compare(end, 3, " ms") == 0) text.erase(at + 6, end - at - 6);
    at += 6;
  }
  return text;
}

// No answer: status -1 and the transport's text, for a closed port, a certificate that has
// expired and one issued for another name; the last two reach nothing of the server.
TEST_F(ClientTest, NoAnswer) {
  const auto expired = fakehttp::IssueCertificate({.dir = certs_->dir(),
                                                   .name = "expired",
                                                   .ca_cert = certs_->ca.cert,
                                                   .ca_key = certs_->ca.key,
                                                   .expired = true});
  ASSERT_TRUE(expired) << expired.error().Text();
  const auto other_name = fakehttp::IssueCertificate({.dir = certs_->dir(),
                                                      .name = "other",
                                                      .ca_cert = certs_->ca.cert,
                                                      .ca_key = certs_->ca.key,
                                                      .subject_alt_names = "DNS:elsewhere.test"});
  ASSERT_TRUE(other_name) << other_name.error().Text();
  struct Case {
    std::string name;
    std::optional<fakehttp::IssuedCertificate> pair;
    std::string text;  // held by the error text
  };
  const std::vector<Case> cases = {
      {"closed port", std::nullopt, "Failed to connect to 127.0.0.1 port"},
      {"expired", *expired, "certificate is not valid at this time"},
      {"other name", *other_name,
       "hostname: [127.0.0.1] verification failed: certificate is valid for elsewhere.test, not "
       "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_->Clear();
    std::unique_ptr<fakehttp::Server> server;
    std::string url;
    if (tc.pair) {
      auto s = fakehttp::Server::StartTLS(tc.pair->cert, tc.pair->key, Status(202));
      ASSERT_TRUE(s) << s.error().Text();
      server = std::move(*s);
      url = server->URL() + "/v1/measurements";
    } else {
      auto s = fakehttp::Server::Start(Status(202));
      ASSERT_TRUE(s) << s.error().Text();
      url = "https://127.0.0.1:" + std::to_string((*s)->port()) + "/v1/measurements";
    }
    auto c = Make({.Timeout = 5s, .Url = url, .Token = kToken, .AgentVersion = "1.0.0"});
    HTTPError e = c->Post(Batch(3), nullptr);
    EXPECT_EQ(e.StatusCode(), -1);
    ASSERT_TRUE(e.PlainErr());
    EXPECT_NE(e.Error().find(tc.text), std::string::npos) << e.Error();
    EXPECT_EQ(e.Error(), e.PlainErr()->Text());
    EXPECT_TRUE(sink_->Contains("Error reading response to Nuvalto measurements request"));
    TimeBatches batches;
    batches[1] = Batch(3, 1);
    auto errors = c->PostTimeBatches(std::move(batches), nullptr);
    ASSERT_EQ(errors.size(), 3u);
    // Each try's text is the first's, but for the milliseconds libcurl says it waited.
    for (const auto& err : errors) EXPECT_EQ(WithoutWaits(err.Text()), WithoutWaits(e.Error()));
    if (server) {
      EXPECT_TRUE(server->Requests().empty());
      EXPECT_EQ(server->Handshakes(), 0);
    }
  }
}

// proxy_url http: through tinyproxy, whose log shows the CONNECT; socks5 with a user and
// password through microsocks (a wrong password fails); socks4 fails FromConfig; the proxy
// variables of the environment are never read.
TEST_F(ClientTest, Proxies) {
  auto server = Serve(Status(202));
  auto tiny = proxies::SharedTinyproxy();
  ASSERT_TRUE(tiny) << tiny.error().Text();
  ClientConfig config = Config(*server);
  config.UrlProxy = (*tiny)->URL();
  EXPECT_FALSE(Make(config)->Post(Batch(1), nullptr).PlainErr());
  EXPECT_TRUE((*tiny)->WaitForLog("CONNECT 127.0.0.1:" + std::to_string(server->port()), 5s))
      << (*tiny)->Log();
  EXPECT_TRUE(sink_->Contains("using a HTTP proxy"));

  auto socks = proxies::Microsocks::Start("zelk", kProxyPassword);
  ASSERT_TRUE(socks) << socks.error().Text();
  sink_->Clear();
  config.UrlProxy = "socks5://someone:" + std::string(kProxyPassword) +
                    "@127.0.0.1:" + std::to_string((*socks)->port());
  config.UserProxy = "zelk";
  config.PasswordProxy = kProxyPassword;
  EXPECT_FALSE(Make(config)->Post(Batch(1), nullptr).PlainErr());
  auto using_proxy = sink_->WithMessage("using a proxy");
  ASSERT_EQ(using_proxy.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(using_proxy[0].fields["proxy"]), (*socks)->URL());
  EXPECT_TRUE(sink_->Contains("using a SOCKS proxy"));
  EXPECT_TRUE(sink_->Contains("use proxy_password from configuration file"));

  config.PasswordProxy = "not-the-password";
  HTTPError wrong = Make(config)->Post(Batch(1), nullptr);
  EXPECT_EQ(wrong.StatusCode(), -1);
  EXPECT_EQ(wrong.Error().find("not-the-password"), std::string::npos);
  EXPECT_EQ(server->Requests().size(), 2u);

  // Once the proxy is gone nothing gets through, and no environment variable opens another way.
  (*socks)->Stop();
  setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  config.PasswordProxy = kProxyPassword;
  EXPECT_EQ(Make(config)->Post(Batch(1), nullptr).StatusCode(), -1);
  config.UrlProxy = "";
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(Make(config)->Post(Batch(1), nullptr).PlainErr());
  for (const char* name : {"ALL_PROXY", "NO_PROXY", "HTTPS_PROXY", "https_proxy"}) unsetenv(name);
  EXPECT_TRUE(sink_->Contains("not using a proxy"));

  for (const char* scheme : {"socks4", "socks4a"}) {
    SCOPED_TRACE(scheme);
    sink_->Clear();
    config.UrlProxy = std::string(scheme) + "://127.0.0.1:1080";
    auto c = ConfigClientFactory{}.FromConfig(config);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "proxy: unknown scheme: " + std::string(scheme));
    EXPECT_TRUE(sink_->Contains("create dialer for SOCKS proxy"));
  }
  config.UrlProxy = "http://u:" + std::string(kProxyPassword) + "@127.0.0.1:port";
  auto bad = ConfigClientFactory{}.FromConfig(config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            R"(parse "http://u:xxxxx@127.0.0.1:port": invalid port ":port" after host)");
  EXPECT_TRUE(sink_->Contains("Error parsing proxy URL"));
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::client
