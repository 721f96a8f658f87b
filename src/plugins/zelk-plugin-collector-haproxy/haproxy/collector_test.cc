/*
 * Drives Collector end to end against canned mock pages, a mute unix socket, recording HTTP peers
 * and a real haproxy process, and checks both the metrics returned and the records logged.
 * Requests builds the input, with the endpoint configuration inside each metric; Index folds the
 * answers into maps by endpoint and row; Rows and Endpoints cut metrics and records down to sets,
 * so order does not matter. Tests that look at log records install the capture before they
 * collect, because a failing endpoint does not fail the call: it shows as missing metrics and a
 * logged record.
 */
#include "plugins/zelk-plugin-collector-haproxy/haproxy/collector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/parser/parser.h"
#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/haproxy/haproxy.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::haproxy::haproxy {
namespace {

using namespace std::chrono_literals;
using pkg::value::Sprint;
using testing::support::Eventually;

// The endpoint argument is the configuration text that says what to fetch, while asked_endpoint is
// the namespace element the answers are matched against. The two are independent, so a test can
// ask for a name that no configured endpoint has.
std::vector<plugin::Metric> Requests(const std::string& endpoint,
                                     const std::vector<std::string>& columns,
                                     const std::string& timeout = "",
                                     const std::string& asked_endpoint = "*") {
  plugin::Config cfg;
  cfg["endpoint"] = pkg::value::Value(endpoint);
  // An empty text leaves the key out, so the endpoints get the configuration's 5s default.
  if (!timeout.empty()) cfg["timeout"] = pkg::value::Value(timeout);
  std::vector<plugin::Metric> out;
  for (const std::string& column : columns) {
    plugin::Metric m;
    m.Namespace = plugin::NewNamespace({"haproxy", asked_endpoint, "*", "*", column});
    m.Config = cfg;
    out.push_back(std::move(m));
  }
  return out;
}

// Metrics by endpoint, then "proxy/service/column".
using ByEndpoint = std::map<std::string, std::map<std::string, plugin::Data>>;

// Two metrics with the same five names overwrite each other, so the sizes compared in the tests
// count distinct names and not metrics returned.
ByEndpoint Index(const std::vector<plugin::Metric>& metrics) {
  ByEndpoint out;
  for (const auto& m : metrics) {
    EXPECT_EQ(m.Namespace.size(), 5u);
    out[m.Namespace[1].Value]
       [m.Namespace[2].Value + "/" + m.Namespace[3].Value + "/" + m.Namespace[4].Value] = m.Data;
  }
  return out;
}

// Cuts at the last slash, so "web/FRONTEND/scur" and "web/FRONTEND/status" both become the row
// "web/FRONTEND".
std::set<std::string> Rows(const std::map<std::string, plugin::Data>& metrics) {
  std::set<std::string> out;
  for (const auto& [name, v] : metrics) out.insert(name.substr(0, name.rfind('/')));
  return out;
}

// A set hides repeated failures of one endpoint, so a caller that cares about their number has to
// check the size of the records too. A record without an "endpoint" field makes at() throw and
// fails the test.
std::set<std::string> Endpoints(const std::vector<pkg::log::Record>& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(Sprint(r.fields.at("endpoint")));
  return out;
}

TEST(HaproxyCollector, CatalogueVersionAndPolicy) {
  Collector c;
  auto types = c.GetMetricTypes({});
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), 74u);
  EXPECT_EQ(types->front().Namespace.String(), "/haproxy/*/*/*/qcur");
  EXPECT_EQ(types->back().Namespace.String(), "/haproxy/*/*/*/wrew");
  for (const auto& t : *types) {
    // Fatal on purpose: the checks below index up to element 4 and would read past the end of a
    // shorter namespace.
    ASSERT_EQ(t.Namespace.size(), 5u);
    EXPECT_FALSE(parser::textualColumns().contains(t.Namespace[4].Value)) << t.Namespace.String();
    EXPECT_EQ(t.Namespace[1].Name, "endpoint");
    EXPECT_EQ(t.Namespace[2].Name, "pxname");
    EXPECT_EQ(t.Namespace[3].Name, "svname");
    // The catalogue describes metrics without collecting, so no value may be present.
    EXPECT_TRUE(t.Data.IsNone());
  }
  EXPECT_EQ((*types)[0].Namespace[2].Description, "A proxy name");
  EXPECT_EQ(pluginVersion("v13.0.4"), 13);
  EXPECT_EQ(pluginVersion("v0.9"), 1);
  EXPECT_EQ(pluginVersion("not a version"), 1);
  auto policy = c.GetConfigPolicy();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->string_rules().at("haproxy").rules.size(), 2u);
}

TEST(HaproxyCollector, FailingCallsAndEmptyOnes) {
  auto sink = pkg::log::CaptureForTest();
  Collector c;
  EXPECT_EQ(c.CollectMetrics({}).error().Text(), "no metrics requested");
  // The mock page itself is good; the unreadable time-out alone fails the whole call, since the
  // configuration is refused before there is an endpoint to fetch.
  auto bad = c.CollectMetrics(Requests("mock://v1.7", {"scur"}, "abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "time: invalid duration \"abc\"");
  EXPECT_EQ(sink->WithMessage("Config parsing failed").size(), 1u);
  // An empty list is a valid document with no endpoints. The call therefore succeeds with no
  // metrics, unlike the empty request above, which is an error.
  auto none = c.CollectMetrics(Requests("list: []", {"scur"}));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST(HaproxyCollector, EveryEndpointAnswersForItself) {
  auto sink = pkg::log::CaptureForTest();
  testing::support::TempDir dir;
  // Nothing creates this file, so the connection fails at once because the path does not exist.
  const std::string missing = "unix://" + dir.File("nobody.sock");
  Collector c;
  // Two of the five endpoints have a page and three fail, in one call. The failures must not take
  // metrics away from the other two.
  auto got = c.CollectMetrics(Requests(
      "mock://v1.7\nmock://v1.5.19\nmock://v1.8\nmock://me@v1.7\n" + missing, {"scur", "status"}));
  ASSERT_TRUE(got) << got.error().Text();
  const ByEndpoint by = Index(*got);
  EXPECT_EQ(by.size(), 2u);
  // Two columns were asked for, so a row gives at most two names and 200 names mean at least 100
  // rows.
  EXPECT_EQ(by.at("mock://v1.7").size(), 200u);
  // haproxy writes the status as a word, but the metric is an integer code: 4 for this frontend
  // here, 5 and 1 for a server that is up or down in RealHaproxy below.
  EXPECT_EQ(by.at("mock://v1.7").at("fe_0/FRONTEND/status"), plugin::Data(int64_t{4}));
  EXPECT_EQ(Rows(by.at("mock://v1.5.19")).size(), 54u);
  const auto failed = sink->WithMessage("Fetching data failed");
  // The canned page with user information is another endpoint, which has no page.
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_EQ(Endpoints(failed), (std::set<std::string>{"mock://v1.8", "mock://v1.7", missing}));
  for (const auto& r : failed) {
    if (Sprint(r.fields.at("endpoint")) == missing) {
      EXPECT_NE(Sprint(r.fields.at("error")).find("no such file or directory"), std::string::npos);
    }
    EXPECT_EQ(Sprint(r.fields.at("function")), "CollectMetrics");
  }

  // A named endpoint is answered by the endpoints whose text holds it, and keeps its name.
  auto named = c.CollectMetrics(Requests("mock://v1.7\nmock://v1.5.19", {"scur"}, "", "v1.5"));
  ASSERT_TRUE(named);
  const ByEndpoint by_name = Index(*named);
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_TRUE(by_name.contains("v1.5"));
  // A name that matches no endpoint is no error; the call succeeds and returns nothing.
  auto unmatched = c.CollectMetrics(Requests("mock://v1.7", {"scur"}, "", "elsewhere"));
  ASSERT_TRUE(unmatched);
  EXPECT_TRUE(unmatched->empty());
}

// A stats socket that takes the connection and the command and never answers: the reading ends
// at the endpoint's time-out.
TEST(HaproxyCollector, SilentSocketEndsAtItsTimeout) {
  auto sink = pkg::log::CaptureForTest();
  testing::support::TempDir dir;
  const std::string path = dir.File("silent.sock");
  // The socket listens but the test does not call accept. The kernel completes the connection from
  // the backlog and buffers what the client writes, so the client gets as far as waiting for an
  // answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and addr starts zeroed, so the path stays
  // terminated.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  Collector c;
  const auto start = std::chrono::steady_clock::now();
  // The mock page beside the mute socket shows that an endpoint which times out leaves the other's
  // metrics in place.
  auto got = c.CollectMetrics(Requests("unix://" + path + "\nmock://v1.7", {"scur"}, "300ms"));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Index(*got).size(), 1u);  // the canned page's
  // The lower bound shows that the reading waited out its 300ms and did not fail early for some
  // other reason.
  EXPECT_GE(took, 300ms);
  // This message differs from the "Fetching data failed" of the missing socket above: here the
  // connection succeeded and the reading broke off afterwards.
  const auto failed = sink->WithMessage("Reading data failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Sprint(failed[0].fields.at("error")), "read unix " + path + ": i/o timeout");
}

// A page of one server row, served by a recording peer of the test's own.
std::string OnePage() {
  // The header names five columns, far fewer than the catalogue has. With a single row, a request
  // for scur alone must give exactly one metric.
  std::string page = "# pxname,svname,qcur,qmax,scur\n";
  page += "app,s1,0,0,3\n";
  return page;
}

TEST(HaproxyCollector, CredentialsStayWithTheirEndpoint) {
  auto sink = pkg::log::CaptureForTest();
  // The second peer listens on another loopback address, so the redirect leads to a different host
  // and not merely to a different port.
  auto elsewhere = testing::fakehttp::Server::Start(
      [](const testing::fakehttp::Request&) {
        return testing::fakehttp::Response{.body = OnePage(), .content_type = "text/csv"};
      },
      "127.0.0.2");
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  // Declared before the page server, whose handler holds it by reference, so it outlives that
  // server.
  const std::string moved = (*elsewhere)->URL() + "/stats;csv";
  auto page = testing::fakehttp::Server::Start([&](const testing::fakehttp::Request& r) {
    if (r.path == "/moved") {
      return testing::fakehttp::Response{.status = 302, .headers = {{"Location", moved}}};
    }
    if (r.path == "/silent") return testing::fakehttp::Response{.silent = true};
    return testing::fakehttp::Response{.body = OnePage(), .content_type = "text/csv"};
  });
  ASSERT_TRUE(page) << page.error().Text();
  // The scheme is cut off so that user information can be put between it and the host.
  const std::string host = (*page)->URL().substr(std::string("http://").size());
  Collector c;
  // Two tasks on the same page, one user each, then a redirect to another host.
  for (const std::string user : {"alice:one", "bob:two"}) {
    // Both tasks go through the same Collector and have the same safe text. If kept clients were
    // told apart by that text, bob's request would go out with alice's credentials.
    auto got = c.CollectMetrics(Requests("http://" + user + "@" + host + "/stats;csv", {"scur"}));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Namespace[1].Value, "http://" + host + "/stats;csv");
  }
  auto redirected = c.CollectMetrics(Requests("http://carol:three@" + host + "/moved", {"scur"}));
  ASSERT_TRUE(redirected) << redirected.error().Text();
  EXPECT_EQ(redirected->size(), 1u);
  const auto seen = (*page)->Requests();
  // One request each for alice, bob and carol. The calls ran one after another, so their order is
  // fixed; the silent request comes later and is not in this copy.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("authorization"), "Basic YWxpY2U6b25l");
  EXPECT_EQ(seen[1].Header("authorization"), "Basic Ym9iOnR3bw==");
  // The semicolon belongs to haproxy's path and has to reach the server unescaped.
  EXPECT_EQ(seen[0].target, "/stats;csv");
  const auto other = (*elsewhere)->Requests();
  ASSERT_EQ(other.size(), 1u);
  // The redirect was followed, yet carol's credentials did not travel to the other host.
  EXPECT_EQ(other[0].Header("authorization"), "");

  // A peer that never answers costs its own time-out only.
  auto slow = c.CollectMetrics(Requests("http://" + host + "/silent", {"scur"}, "300ms"));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->empty());
  // A single record also shows that the four collects before this one logged no such failure.
  EXPECT_EQ(sink->WithMessage("Fetching data failed").size(), 1u);
  for (const auto& r : sink->WithMessage("")) {
    for (const auto& [k, v] : r.fields) {
      for (const char* secret : {"one", "two", "three"}) {
        // The colon in front ties the match to a password's place in a URL; a bare "one" would
        // also be found inside words such as "none".
        EXPECT_EQ(Sprint(v).find(std::string(":") + secret), std::string::npos) << k;
      }
    }
  }
}

// A real haproxy 2.6: the stats socket, the page with the right and a wrong password, and the
// page over HTTPS with a certificate the system does not trust; a checked server whose listener
// goes away; a restart.
TEST(HaproxyCollector, RealHaproxy) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // Stands for the backend server that haproxy checks; it is destroyed further down to make the
  // check fail.
  auto watched = testing::fakehttp::Server::Start(
      [](const testing::fakehttp::Request&) { return testing::fakehttp::Response{}; });
  ASSERT_TRUE(watched) << watched.error().Text();
  auto hp = testing::haproxy::Haproxy::Start({.tls_cert = certs->server.cert,
                                              .tls_key = certs->server.key,
                                              .watched_port = (*watched)->port()});
  // Skips only where haproxy is not installed. If the binary exists but does not start, the
  // assertion below fails the test.
  if (!hp && !std::filesystem::exists("/usr/sbin/haproxy")) GTEST_SKIP() << hp.error().Text();
  ASSERT_TRUE(hp) << hp.error().Text();
  const std::string plain = (*hp)->StatsURL();
  const std::string tls = (*hp)->TLSStatsURL();
  const std::string sock = "unix://" + (*hp)->Socket();
  const std::string endpoints =
      "list:\n"
      "  - endpoint: " +
      sock +
      "\n"
      "  - endpoint: " +
      plain +
      "\n"
      "    username: admin\n    password: secret\n"
      "  - endpoint: " +
      plain.substr(0, 7) + "admin:wrong@" + plain.substr(7) +
      "\n"
      "  - endpoint: " +
      tls +
      "\n"
      "    username: admin\n    password: secret\n";
  const std::string plain_wrong = plain;  // the safe text drops the credentials
  ::unsetenv("SSL_CERT_FILE");

  auto sink = pkg::log::CaptureForTest();
  Collector c;
  auto got = c.CollectMetrics(Requests(endpoints, {"scur", "status"}, "3s"));
  ASSERT_TRUE(got) << got.error().Text();
  ByEndpoint by = Index(*got);
  ASSERT_TRUE(by.contains(sock) && by.contains(plain)) << by.size();
  EXPECT_FALSE(by.contains(tls));
  // Every proxy and service, read the same over the socket and the page.
  const std::set<std::string> rows = Rows(by.at(sock));
  for (const char* row : {"stats/FRONTEND", "web/FRONTEND", "app/BACKEND", "app/up", "app/down",
                          "watched/w", "stats_tls/FRONTEND"}) {
    EXPECT_TRUE(rows.contains(row)) << row;
  }
  EXPECT_EQ(Rows(by.at(plain)), rows);
  EXPECT_EQ(by.at(sock).at("web/FRONTEND/status"), plugin::Data(int64_t{4}));
  // The real haproxy sends more columns than the collector knows. That is logged, and the known
  // columns are read all the same.
  EXPECT_FALSE(sink->WithMessage("Too many CSV fields (newer HAProxy version?)").empty());
  std::map<std::string, std::string> failures;
  for (const auto& r : sink->WithMessage("Fetching data failed")) {
    // Errors are appended, so a second failure under the same name would lengthen the text and
    // break the exact comparison below.
    failures[Sprint(r.fields.at("endpoint"))] += Sprint(r.fields.at("error"));
  }
  ASSERT_EQ(failures.size(), 2u);  // the wrong password and the untrusted certificate
  // The right and the wrong password share this name. Exactly one error text here means that the
  // page with the right password did not fail.
  EXPECT_EQ(failures.at(plain_wrong), "HTTP status 401");
  EXPECT_TRUE(failures.contains(tls));
  for (const auto& r : sink->WithMessage("")) {
    for (const auto& [k, v] : r.fields) EXPECT_EQ(Sprint(v).find("wrong@"), std::string::npos);
  }

  // Trusted through SSL_CERT_FILE, the HTTPS page reads as the others.
  ::setenv("SSL_CERT_FILE", certs->ca.cert.c_str(), 1);
  // The first collect already made the client of the HTTPS page, and it is kept. The page can be
  // read now only if the trusted certificates are looked up again after that.
  got = c.CollectMetrics(Requests(endpoints, {"scur"}, "3s"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(got);
  by = Index(*got);
  ASSERT_TRUE(by.contains(tls));
  EXPECT_EQ(Rows(by.at(tls)), rows);

  // The watched server is checked UP, then DOWN once its listener is gone.
  const auto status_of_w = [&] {
    // Any failure gives an empty value, which equals neither status code, so the polling below
    // goes on until its deadline.
    auto s = c.CollectMetrics(Requests(sock, {"status"}, "3s"));
    if (!s) return plugin::Data();
    const ByEndpoint b = Index(*s);
    const auto it = b.find(sock);
    if (it == b.end() || !it->second.contains("watched/w/status")) return plugin::Data();
    return it->second.at("watched/w/status");
  };
  // Up has to be seen first; otherwise a server that was down from the start would satisfy the
  // second wait.
  EXPECT_TRUE(Eventually([&] { return status_of_w() == plugin::Data(int64_t{5}); }, 30s));
  // The arrow reaches the smart pointer inside the result, so reset destroys the peer and closes
  // its port.
  watched->reset();
  EXPECT_TRUE(Eventually([&] { return status_of_w() == plugin::Data(int64_t{1}); }, 30s));

  // After a restart the next collect is complete again.
  ASSERT_TRUE((*hp)->Restart());
  // The same Collector and socket path are used again, so the client kept from before the restart
  // has to connect anew.
  got = c.CollectMetrics(Requests(sock, {"scur"}, "3s"));
  ASSERT_TRUE(got);
  by = Index(*got);
  ASSERT_TRUE(by.contains(sock));
  EXPECT_EQ(Rows(by.at(sock)), rows);
}

}  // namespace
}  // namespace zelk::plugins::haproxy::haproxy
