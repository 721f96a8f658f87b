/*
 * Tests the builders, the status errors, the configuration checks and whole publishers against a
 * local log service. The first tests call the builders and functions directly with a fixed time,
 * so their results are exact. The Service tests share one running service, reset its status before
 * each test, and look only at posts made after their own start.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk-cache/cache.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"
#include "plugins/zelk-plugin-logs/http/brodclient.h"
#include "plugins/zelk-plugin-logs/http/builders.h"
#include "plugins/zelk-plugin-logs/http/tol-logs-http-bulk/config.h"
#include "plugins/zelk-plugin-logs/http/tol-logs-http/config.h"
#include "plugins/zelk-plugin-logs/http/travik-http-bulk/config.h"
#include "plugins/zelk-plugin-logs/http/travik-http/config.h"
#include "testing/logservice/logservice.h"
#include "testing/support/eventually.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugins::logs::http {
namespace {

using namespace std::chrono_literals;
using testing::logservice::LogService;
using testing::support::Eventually;

// Has the shape of a UUID, which the configurations' token check accepts. The Service tests also
// search error texts for it, to show that no part of the URL holding it leaks.
constexpr std::string_view kToken = "123e4567-e89b-12d3-a456-426614174000";

// Fills the library's internal metric directly, so a test can also set a value that is not a
// string. The time is fixed at 2024-05-02T10:00:00Z.
std::shared_ptr<plugin_lib::v2::internal::Metric> Line(plugin::MetricValue value,
                                                       plugin::TagMap tags = {}) {
  auto m = std::make_shared<plugin_lib::v2::internal::Metric>();
  m->Value_ = std::move(value);
  m->Timestamp_ = pkg::timefmt::TimePoint(std::chrono::seconds(1714644000));
  // Without tags AddTags is not called at all, which covers a metric that never had any.
  if (!tags.empty()) m->AddTags(tags);
  return m;
}

std::map<std::string, std::string> ByRoute(const std::vector<BatchContent>& units) {
  std::map<std::string, std::string> out;
  // Units with the same route would overwrite each other here, so the test checks the number of
  // units first.
  for (const auto& u : units) out[u.Route] = u.Data;
  return out;
}

TEST(TextBuilder, GroupsByTagsRoutesAndPrefixes) {
  struct Case {
    bool prefix, route;
    std::map<std::string, std::string> want;
  };
  // `want` is compared only when routes are on; the second case carries a filler and is checked by
  // its bodies instead.
  for (const Case& c : std::vector<Case>{
           {false,
            true,
            {{"tag/file.varlogapp.log", "x\ny"}, {"tag/", "z"}, {"tag/a-b.2,a.1", "w"}}},
           {true, false, {{"", ""}}},  // checked below: prefixes, no routes
       }) {
    messageBuilderText b(c.prefix, c.route);
    // x and y differ only in the collector's tag, so they must fall into one group once it is
    // dropped. z has no other tag and lands in the group with the empty key.
    ASSERT_TRUE(b.WriteMetric(
        *Line("x", {{"file", "/var/log/app.log"}, {"collector_plugin", "log-files"}})));
    ASSERT_TRUE(b.WriteMetric(*Line("y", {{"file", "/var/log/app.log"}})));
    ASSERT_TRUE(b.WriteMetric(*Line("z", {{"collector_plugin", "log-files"}})));
    ASSERT_TRUE(b.WriteMetric(*Line("w", {{"a", "1"}, {"a-b", "2"}})));
    // Four lines in three groups, yet 2: Len reports the largest group.
    EXPECT_EQ(b.Len(), 2u);
    auto units = b.Done();
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 3u);
    if (c.route) {
      EXPECT_EQ(ByRoute(*units), c.want);
    } else {
      std::vector<std::string> bodies;
      for (const auto& u : *units) {
        EXPECT_EQ(u.Route, "");
        bodies.push_back(u.Data);
      }
      // Sorted so that the check does not depend on the order of the units.
      std::sort(bodies.begin(), bodies.end());
      EXPECT_EQ(bodies, (std::vector<std::string>{"[a-b.2,a.1] w",
                                                  "[file./var/log/app.log] x\n"
                                                  "[file./var/log/app.log] y",
                                                  "z"}));
    }
  }
  messageBuilderText b(false, false);
  // A number is not a log line; the refusal must leave the builder empty, which Len shows below.
  auto r = b.WriteMetric(*Line(int64_t{1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid metric type");
  EXPECT_EQ(b.Len(), 0u);
}

// Five lines have four line feeds, and the cut falls at the third, so the first half gets the odd
// line.
TEST(TextBuilder, SplitsAUnitAtItsMiddleLine) {
  MessageBuilderTextFactory f(true, true);
  BatchContent unit{.Route = "tag/a.1", .Headers = {{"X-A", "1"}}, .Data = "l1\nl2\nl3\nl4\nl5"};
  auto parts = f.Split(unit);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Data, "l1\nl2\nl3");
  EXPECT_EQ(parts[1].Data, "l4\nl5");
  for (const auto& p : parts) {
    EXPECT_EQ(p.Route, unit.Route);
    EXPECT_EQ(p.Headers, unit.Headers);
  }
  // The smallest unit that can be cut: one line feed, one line on each side.
  EXPECT_EQ(f.Split({.Data = "a\nb"})[1].Data, "b");
  // One line, however long, stays whole; the JSON wrapper's arrays are never cut.
  EXPECT_TRUE(f.Split({.Data = std::string(1000, 'x')}).empty());
  EXPECT_TRUE(MessageBuilderJSONWrapperFactory(false).Split({.Data = "[1,\n2]"}).empty());
}

// `now` is fixed so that waits taken from dates come out exact: 10:01:30 is 90 s later, and
// 09:00:00 is past and gives 0. The 500 case has a Retry-After of 5 and expects no wait, since the
// header counts only for 429 and 503.
TEST(StatusError, TellsTheCacheWhatAResendCanDo) {
  const auto now = std::chrono::system_clock::from_time_t(1714644000);  // 2024-05-02 10:00:00Z
  struct Case {
    long status;
    std::string retry_after;
    bool refused, slow_down;
    std::optional<std::chrono::nanoseconds> wait;
  };
  for (const Case& c : std::vector<Case>{
           {400, "", true, false, {}},
           {404, "", true, false, {}},
           {413, "", true, false, {}},
           {422, "", true, false, {}},
           // The token or the proxy's credentials, not the unit: fixed, a resend goes through.
           {401, "", false, false, {}},
           {403, "", false, false, {}},
           {407, "", false, false, {}},
           {408, "", false, false, {}},
           {429, "", false, true, {}},
           {429, " 7 ", false, true, 7s},
           {503, "0", false, true, 0s},
           {503, "Thu, 02 May 2024 10:01:30 GMT", false, true, 90s},
           {503, "Thu, 02 May 2024 09:00:00 GMT", false, true, 0s},
           {503, "soon", false, true, {}},
           {429, "99999999999999999999999", false, true, std::chrono::hours(24 * 365 * 100)},
           {500, "5", false, false, {}},
           {502, "", false, false, {}},
           {201, "", false, false, {}},
       }) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.retry_after);
    const Error e = StatusError(c.status, c.retry_after, now);
    // The marks and the wait must not change the message, which is the same for every status but
    // for the number.
    EXPECT_EQ(e.Text(), "received non-OK status from POST: " + std::to_string(c.status));
    EXPECT_EQ(e.Is(diskcache::Refused()), c.refused);
    EXPECT_EQ(e.Is(diskcache::SlowDown()), c.slow_down);
    // An empty `wait` expects no asked wait at all, which differs from the 0 s of the "0" case.
    EXPECT_EQ(diskcache::AskedWait(e), c.wait);
  }
}

TEST(JSONWrapper, PutsOnlyWholeJSONValuesRawAndDropsTheCollectorTag) {
  messageBuilderJSONWrapper b(false);
  ASSERT_TRUE(b.WriteMetric(*Line(R"({"k":1})", {{"app", "web"}, {"collector_plugin", "x"}})));
  // Begins and ends with a quote, so pasted in raw after "message": it would close the string
  // early and add a "forged" member. It is not one JSON value, so it has to arrive as a quoted
  // string.
  ASSERT_TRUE(b.WriteMetric(*Line(R"("a", "forged":"yes")", {{"app", "web"}})));
  ASSERT_TRUE(b.WriteMetric(*Line("plain \"text\"", {{"app", "web"}})));
  auto units = b.Done();
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].Route, "");
  // parse throws on invalid JSON, so a broken body fails the test here.
  auto body = nlohmann::json::parse((*units)[0].Data);  // always a valid array
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0]["message"], nlohmann::json::parse(R"({"k":1})"));
  EXPECT_EQ(body[0]["tags"], nlohmann::json::parse(R"({"app":"web"})"));
  // The builder writes local time, so the instant is compared and not the text, which changes with
  // the zone of the machine.
  auto ts = pkg::timefmt::ParseRFC3339(body[0]["timestamp"].get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_EQ(*ts, pkg::timefmt::TimePoint(std::chrono::seconds(1714644000)));
  EXPECT_EQ(body[1]["message"], R"("a", "forged":"yes")");
  EXPECT_FALSE(body[1].contains("forged"));
  EXPECT_EQ(body[2]["message"], "plain \"text\"");
  EXPECT_EQ((*units)[0].Data.find("collector_plugin"), std::string::npos);
  // Pins the exact spacing and member order. The pattern starts at the quote that closes the
  // timestamp, which keeps the zone out of it.
  EXPECT_NE((*units)[0].Data.find(R"(", "tags":{"app":"web"}, "message":{"k":1}})"),
            std::string::npos);
}

TEST(Headers, CanonicalNames) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"content-type", "Content-Type"},
                                                        {"QuorvelToken", "Quorveltoken"},
                                                        {"x-FOO-bar", "X-Foo-Bar"},
                                                        {"content-encoding", "Content-Encoding"}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

// Parses into a fresh configuration with the publisher's defaults and returns the error text; an
// empty result means the settings were accepted.
template <typename M>
std::string ParseError(std::string_view raw) {
  M m;
  auto r = m.Parse(raw);
  return r ? "" : r.error().Text();
}

TEST(Parse, ChecksInOrder) {
  // Starts with a comma and ends with the closing brace, so each test text opens the object, gives
  // one key and leaves the rest to this.
  const std::string tok = std::string(",\"token\":\"") + std::string(kToken) + "\"}";
  EXPECT_EQ(ParseError<travikhttpbulk::configManager>("{\"bulk_size\":0" + tok),
            "invalid bulk size 0");
  EXPECT_EQ(ParseError<tollogshttpbulk::configManager>("{\"bulk_size\":-3" + tok),
            "invalid bulk size -3");
  // The two services word the same refusal differently, one with a colon and one without.
  EXPECT_EQ(ParseError<travikhttp::configManager>("{\"content_type\":\"JSON\"" + tok),
            "invalid content type: JSON");
  EXPECT_EQ(ParseError<tollogshttp::configManager>("{\"content_type\":\"JSON\"" + tok),
            "invalid content type JSON");
  EXPECT_EQ(ParseError<tollogshttp::configManager>("{\"content_type\":\"json\"" + tok), "");
  // The cache check's own reason follows the prefix that ParseConfig puts before it.
  EXPECT_EQ(ParseError<travikhttp::configManager>("{\"cache\":{\"name\":\"x\"}" + tok),
            "validation error: dir_path can't be empty");
  // A cache name that climbs out of its directory must be refused; the wording is left open.
  EXPECT_NE(ParseError<travikhttp::configManager>(
                "{\"cache\":{\"dir_path\":\"/tmp\",\"name\":\"../x\"}" + tok),
            "");
  // Each earlier check passes on the defaults, so an empty object gets as far as the token check,
  // the last one.
  EXPECT_EQ(ParseError<travikhttpbulk::configManager>("{}"),
            "invalid token: [invalid UUID length: 0 invalid token length: 0 != 28 token not "
            "provided]");
  EXPECT_NE(ParseError<travikhttpbulk::configManager>("{\"timeout\":\"ten\"" + tok), "");
  // Bulk keys are not read by the single-line publishers.
  EXPECT_EQ(ParseError<travikhttp::configManager>("{\"bulk_size\":0" + tok), "");

  // A duration may be a string with a unit or a bare number, which counts as seconds.
  for (std::string t : {"\"10s\"", "10"}) {
    tollogshttpbulk::configManager m;
    ASSERT_TRUE(m.Parse("{\"timeout\":" + t + ",\"bulk_max_time\":" + t + tok));
    EXPECT_EQ(m.config().Timeout.chrono(), 10s);
    EXPECT_EQ(m.config().BulkMaxTime.chrono(), 10s);
    // No endpoint was given, so the publisher's default must have survived the decoding.
    EXPECT_EQ(m.config().Endpoint, tollogshttpbulk::kDefaultEndpoint);
  }
  EXPECT_EQ(travikhttpbulk::NewPublisher()->Version(), "17.4.8");
  EXPECT_EQ(tollogshttp::NewPublisher()->Name(), "tol-logs-http");
}

// Runs one log service for the whole suite. Posts pile up in it from test to test, so each test
// notes the count at its start and reads from there.
class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = LogService::Start();
    ASSERT_TRUE(s) << s.error().Text();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    svc_ = s->release();
    // Must be set before a test makes its first client, so that the service's own certificate
    // verifies. It stays set after the suite.
    setenv("SSL_CERT_FILE", svc_->CAFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // One test leaves the service down and others change its status; without this reset the next
  // test would inherit that.
  void SetUp() override {
    svc_->SetStatus(200);
    svc_->SetDown(false);
  }
  static LogService* svc_;
  pkg::log::Entry log_;
};
LogService* Service::svc_ = nullptr;

// Takes a publisher from raw settings to a started processor. It uses EXPECT because ASSERT needs
// a function that returns void. The configuration object is gone on return, while the processor
// lives on.
template <typename M>
std::shared_ptr<batchprocessor::BatchProcessor> Make(const std::string& raw) {
  M m;
  auto parsed = m.Parse(raw);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  auto p = m.NewBatchProcessor(pkg::log::Entry());
  EXPECT_TRUE(p) << p.error().Text();
  (*p)->Start();
  return *p;
}

TEST_F(Service, TravikBulkPostsEachGroupUnderTokenAndTagRoute) {
  size_t before = svc_->All().size();
  // The endpoint ends in a slash on purpose: the path is joined with one more, which is why
  // "/bulk//" is expected below.
  auto p = Make<travikhttpbulk::configManager>(R"({"endpoint":")" + svc_->URL() +
                                               R"(/bulk/","bulk_size":2,"token":")" +
                                               std::string(kToken) + "\"}");
  // Three lines in two groups make two posts; "/a" holds two lines, the bulk size, and the posts
  // are awaited before Close.
  p->Write({Line("one", {{"file", "/a"}, {"collector_plugin", "log-files"}}),
            Line("other", {{"file", "/b"}}), Line("two", {{"file", "/a"}})});
  ASSERT_TRUE(svc_->WaitForPosts(before + 2, 10s));
  p->Close();
  std::map<std::string, std::string> got;
  const auto all = svc_->All();
  for (size_t i = before; i < all.size(); ++i) {
    const auto& post = all[i];
    // Keyed by path, as the order in which the two groups arrive does not matter.
    got[post.path] = post.body;
    EXPECT_EQ(post.Header("Content-Type"), "text/plain");
    EXPECT_FALSE(post.gzipped);
  }
  // The route is cleaned, so the tag file=/a is posted to "file.a".
  const std::string base = "/bulk//" + std::string(kToken) + "/tag/";
  EXPECT_EQ(got, (std::map<std::string, std::string>{{base + "file.a", "one\ntwo"},
                                                     {base + "file.b", "other"}}));
}

TEST_F(Service, TolLogsPostsGzipWithTokenHeaderAndPrefixes) {
  size_t before = svc_->All().size();
  auto p = Make<tollogshttpbulk::configManager>(
      R"({"endpoint":")" + svc_->URL() +
      R"(/v1/logs","prefix_with_tags":true,"bulk_max_time":0,"token":")" + std::string(kToken) +
      "\"}");
  p->Write(
      {Line("hello", {{"source", "app.log"}, {"collector_plugin", "log-files"}}), Line("bare")});
  // Close comes right after Write and before the wait, so both lines must still be delivered
  // although the processor is shutting down.
  p->Close();
  ASSERT_TRUE(svc_->WaitForPosts(before + 2, 10s));
  std::map<std::string, std::string> bodies;
  const auto all = svc_->All();
  for (size_t i = before; i < all.size(); ++i) {
    const auto& post = all[i];
    // Routes are off for this publisher, but the slash before the empty route is still sent.
    EXPECT_EQ(post.path, "/v1/logs/");
    EXPECT_TRUE(post.gzipped);
    EXPECT_FALSE(post.gunzip_failed);
    // The client sends the canonical "Quorveltoken"; the lookup must find it under the configured
    // spelling.
    EXPECT_EQ(post.Header("QuorvelToken"), kToken);
    EXPECT_EQ(post.Header("Content-Encoding"), "gzip");
    bodies[post.body] = post.Header("Content-Type");
  }
  // "bare" has no tags and so gets no prefix, not even empty brackets. The bodies are compared
  // unzipped.
  EXPECT_EQ(bodies, (std::map<std::string, std::string>{{"[source.app.log] hello", "text/plain"},
                                                        {"bare", "text/plain"}}));
}

TEST_F(Service, TolLogsJSONPostsArrayOfWrappedLines) {
  size_t before = svc_->All().size();
  // The tag prefix is asked for as well, yet the body must still parse as JSON, so it has no
  // effect with this content type.
  auto p = Make<tollogshttp::configManager>(
      R"({"endpoint":")" + svc_->URL() +
      R"(/v1/log","content_type":"json","prefix_with_tags":true,"token":")" + std::string(kToken) +
      "\"}");
  p->Write({Line(R"({"level":"info"})", {{"app", "web"}, {"collector_plugin", "log-files"}})});
  ASSERT_TRUE(svc_->WaitForPosts(before + 1, 10s));
  p->Close();
  const auto post = svc_->All()[before];
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(post.body);
  ASSERT_EQ(body.size(), 1u);
  // Reaching "level" as a member shows that the line went in as an object and not as a quoted
  // string.
  EXPECT_EQ(body[0]["message"]["level"], "info");
  EXPECT_EQ(body[0]["tags"], nlohmann::json::parse(R"({"app":"web"})"));
  EXPECT_EQ(post.body.find("collector_plugin"), std::string::npos);
}

TEST_F(Service, StatusesOtherThan200And202FailAndErrorsCarryNoURL) {
  // The token sits in the endpoint's path, so an error that quoted the URL would show it.
  auto c = NewBrodClient(svc_->URL() + "/inputs/" + std::string(kToken), {}, 5s, false, log_);
  // 201 and 204 are successes in HTTP but failures here; just 200 and 202 count.
  for (int status : {201, 204, 500}) {
    svc_->SetStatus(status);
    auto r = c->Send({.Route = "tag/"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "received non-OK status from POST: " + std::to_string(status));
  }
  // The service's Retry-After reaches the cache.
  svc_->SetStatus(429, "3");
  auto slow = c->Send({.Route = "tag/"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(diskcache::SlowDown()));
  // Shows the whole way of the header: read from the answer by Send, turned into seconds and
  // carried in the error.
  EXPECT_EQ(diskcache::AskedWait(slow.error()), std::chrono::nanoseconds(3s));
  svc_->SetStatus(400);
  auto refused_for_good = c->Send({.Route = "tag/"});
  ASSERT_FALSE(refused_for_good);
  EXPECT_TRUE(refused_for_good.error().Is(diskcache::Refused()));
  svc_->SetStatus(202);
  EXPECT_TRUE(c->Send({.Route = "tag/"}));
  // From here on no status comes back, so the error text is the HTTP client's own, the one Send
  // strips of the URL.
  svc_->SetDown(true);
  auto r = c->Send({.Route = "tag/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find(std::string(kToken)), std::string::npos) << r.error().Text();
  // A second failure without an answer, on a port where no service is expected. "refused" means
  // the connection here, not the mark checked above.
  auto refused =
      NewBrodClient("https://127.0.0.1:1/" + std::string(kToken), {}, 2s, false, log_)->Send({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().find(std::string(kToken)), std::string::npos)
      << refused.error().Text();
}

// SSL_CERT_FILE names the authority of the shared service, so the second service's certificate
// must not verify. The empty list of posts shows that the failure came before any data was
// delivered.
TEST_F(Service, CertificateOfAnotherAuthorityFailsTheSend) {
  auto foreign = LogService::Start(true);
  ASSERT_TRUE(foreign) << foreign.error().Text();
  auto c = NewBrodClient((*foreign)->URL(), {}, 5s, false, log_);
  EXPECT_FALSE(c->Send({.Data = "x"}));
  EXPECT_TRUE((*foreign)->All().empty());
}

}  // namespace
}  // namespace zelk::plugins::logs::http
